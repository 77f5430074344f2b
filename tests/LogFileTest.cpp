#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <iomanip>
#include <memory>
#include <sstream>
#include <thread>

#include "TestSupport.h"
#include "TextPattern.h"
#include "base/Common.h"
#include "base/DriverException.h"
#include "base/Globals.h"
#include "base/Scoped.h"
#include "config/IniFile.h"
#include "log/AppController.h"
#include "log/LogFile.h"

using namespace zkr;

namespace {

int ErrorCodeOf(void (*call)(const std::string&), const std::string& arg,
                std::string* message) {
  try {
    call(arg);
  } catch (const DriverException& e) {
    *message = e.Message;
    return e.ErrorCode;
  }
  return 0;
}

}  // namespace

TEST(LogFileTest, FragmentsAreKeptOrCut) {
  struct Case {
    const char* name;
    bool existedBefore, keepOuter, keepInner;
    std::string expected;  // "" with !existedBefore: the file is gone
  } cases[] = {
      {"both kept", true, true, true, "old\nouter\ninner\nafter\n"},
      {"inner cut", true, true, false, "old\nouter\nafter\n"},
      {"outer cut takes the inner with it", true, false, true, "old\n"},
      {"new file cut", false, false, false, ""},
      {"new file kept", false, true, true, "outer\ninner\nafter\n"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    std::string path = dir.File("x.log");
    if (c.existedBefore) dir.Write("x.log", "old\n");
    {
      LogFile log(path);
      log.StartFragment();
      log.AddMessage("outer", false);
      log.StartFragment();
      log.AddMessage("inner", false);
      // Every line is in the file at once, before the fragment ends.
      EXPECT_EQ(ReadFileText(path),
                (c.existedBefore ? "old\n" : "") + std::string("outer\ninner\n"))
          << c.name;
      log.EndFragment(c.keepInner);
      log.AddMessage("after", false);
      log.EndFragment(c.keepOuter);
      log.EndFragment(false);  // no fragment left: nothing happens
    }
    if (!c.existedBefore && c.expected.empty())
      EXPECT_FALSE(PathExists(path)) << c.name;
    else
      EXPECT_EQ(ReadFileText(path), c.expected) << c.name;
  }
}

TEST(LogFileTest, LineLayoutAndTime) {
  TempDir dir;
  {
    LogFile log(dir.File("x.log"));
    log.AddMessage("", false);
    log.AddMessage("100% %s done", true);
  }
  std::string text = ReadFileText(dir.File("x.log"));
  EXPECT_TRUE(
      TextPattern(
          "\n\\d\\d\\.\\d\\d\\.\\d{4} \\d\\d:\\d\\d:\\d\\d\\.\\d{3}  100% %s done\n")
          .Matches(text))
      << text;
  EXPECT_TRUE(TextPattern("\\d\\d\\.\\d\\d\\.20\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3}")
                  .Matches(LogFile::GetCurTime()));
}

// The time stamp is the local time of the line, day first: read against the
// clock, so that a day and a month swapped (which a pattern takes for a
// date on most days) or another time zone shows.
TEST(LogFileTest, TheStampIsTheClocksLocalTime) {
  TempDir dir;
  const time_t before = time(nullptr);
  {
    LogFile log(dir.File("x.log"));
    log.AddMessage("now", true);
  }
  const std::string stamp = LogFile::GetCurTime();
  const time_t after = time(nullptr);
  const std::string line = ReadFileText(dir.File("x.log"));
  std::vector<std::string> clock;
  for (time_t t = before; t <= after; ++t) {
    tm local;
    localtime_r(&t, &local);
    char text[32];
    strftime(text, sizeof text, "%d.%m.%Y %H:%M:%S", &local);
    clock.push_back(text);
  }
  auto onTheClock = [&](const std::string& s) {
    return std::find(clock.begin(), clock.end(), s.substr(0, 19)) != clock.end();
  };
  EXPECT_TRUE(onTheClock(line))
      << line << " read between " << clock.front() << " and " << clock.back();
  EXPECT_TRUE(onTheClock(stamp)) << stamp;
}

TEST(LogFileTest, AddFileCopiesEachLineWholeOnce) {
  TempDir dir;
  std::string longLine(3000, 'L'), exact(1023, 'E');
  dir.Write("in.txt", "first  \t\r\n\n   \t\r\n" + longLine + " \n" + exact +
                          "\n\tindented\nlast  ");
  {
    LogFile log(dir.File("x.log"));
    log.AddFile(dir.File("in.txt"));
  }
  EXPECT_EQ(ReadFileText(dir.File("x.log")),
            "\tfirst\n\t" + longLine + "\n\t" + exact + "\n\t\tindented\n\tlast\n");
}

TEST(LogFileTest, Errors) {
  TempDir dir;
  std::string message;
  auto open = [](const std::string& path) { LogFile log(path); };
  EXPECT_EQ(ErrorCodeOf(open, "", &message), 99);
  EXPECT_EQ(message.rfind("Internal error (file: 'src/LogFile' line: ", 0), 0u)
      << message;
  EXPECT_EQ(ErrorCodeOf(open, dir.File("none/x.log"), &message), 50);
  EXPECT_EQ(message, "Can't open file '" + dir.File("none/x.log") +
                         "' - No such file or directory");

  static std::string logPath;
  logPath = dir.File("x.log");
  auto addFile = [](const std::string& path) {
    LogFile log(logPath);
    log.AddFile(path);
  };
  EXPECT_EQ(ErrorCodeOf(addFile, "", &message), 99);
  EXPECT_EQ(ErrorCodeOf(addFile, dir.File("missing.txt"), &message), 50);
  EXPECT_EQ(message, "Can't open file '" + dir.File("missing.txt") +
                         "' - No such file or directory");
  EXPECT_FALSE(PathExists(logPath)) << "the empty log is removed";
}

// A member of the log directory's group can plant anything at a log's name;
// the log is never opened through it, and nothing waits on it.
TEST(LogFileTest, OnlyARegularFileIsOpened) {
  TempDir dir;
  dir.Write("victim.txt", "precious");
  struct Case {
    const char* name;
    void (*plant)(const TempDir& dir, const std::string& path);
    std::string reason;
  } cases[] = {
      {"link to a file",
       [](const TempDir& d, const std::string& path) {
         ASSERT_EQ(symlink(d.File("victim.txt").c_str(), path.c_str()), 0);
       },
       "Too many levels of symbolic links"},
      {"dangling link",
       [](const TempDir& d, const std::string& path) {
         ASSERT_EQ(symlink(d.File("absent.txt").c_str(), path.c_str()), 0);
       },
       "Too many levels of symbolic links"},
      {"FIFO without a reader",
       [](const TempDir&, const std::string& path) {
         ASSERT_EQ(mkfifo(path.c_str(), 0666), 0);
       },
       "Not a regular file"},
      {"directory",
       [](const TempDir&, const std::string& path) {
         ASSERT_EQ(mkdir(path.c_str(), 0777), 0);
       },
       "Is a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.File(std::string(c.name) + ".log");
    c.plant(dir, path);
    for (bool exclusive : {false, true}) {
      try {
        LogFile log(path, exclusive);
        ADD_FAILURE() << "opened";
      } catch (const DriverException& e) {
        EXPECT_EQ(e.ErrorCode, 50);
        EXPECT_EQ(e.Message, "Can't open file '" + path + "' - " + c.reason);
      }
    }
    EXPECT_EQ(dir.Read("victim.txt"), "precious");
    EXPECT_FALSE(PathExists(dir.File("absent.txt")));
  }
  // A FIFO that someone reads is refused as well, without writing to it.
  const std::string fifo = dir.File("read.log");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0666), 0);
  int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  EXPECT_THROW(LogFile log(fifo), DriverException);
  char byte;
  EXPECT_EQ(read(reader, &byte, 1), 0) << "nothing was written into the FIFO";
  close(reader);
}

// The log directory is shared by the group: a log that one user creates must
// stay writable for the others, whatever umask the creator had. An existing
// log keeps the mode it has.
TEST(LogFileTest, NewLogIsGroupWritableWhateverTheUmask) {
  TempDir dir;
  mode_t previous = umask(077);
  {
    LogFile log(dir.File("new.log"));
    log.AddMessage("line", false);
  }
  dir.Write("old.log", "old\n");
  chmod(dir.File("old.log").c_str(), 0640);
  { LogFile log(dir.File("old.log")); }
  umask(previous);
  struct stat st;
  ASSERT_EQ(stat(dir.File("new.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0664u);
  ASSERT_EQ(stat(dir.File("old.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

// Two runs sharing a log: the second waits until the first has closed it, so
// the first one's cut can never take the second one's lines, and each run's
// lines stand together.
TEST(LogFileTest, ExclusiveLogIsTakenInTurns) {
  struct Case {
    const char* name;
    bool existedBefore;
    bool firstKept;
    std::string expected;
  } cases[] = {
      {"first cut", true, false, "old\nsecond 1\nsecond 2\n"},
      {"first kept", true, true, "old\nfirst\nsecond 1\nsecond 2\n"},
      // The first run removes the log it leaves empty; the second one,
      // waiting on the removed file, must write to the log at the name.
      {"first cut, new log", false, false, "second 1\nsecond 2\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.File("x.log");
    if (c.existedBefore) dir.Write("x.log", "old\n");
    auto first = std::make_unique<LogFile>(path, true);
    first->StartFragment();
    first->AddMessage("first", false);

    std::atomic<bool> secondOpened{false};
    std::thread second([&] {
      LogFile log(path, true);
      secondOpened = true;
      log.StartFragment();
      log.AddMessage("second 1", false);
      log.AddMessage("second 2", false);
      log.EndFragment(true);
    });
    // However long the first run takes, the second one waits for it.
    usleep(200 * 1000);
    EXPECT_FALSE(secondOpened);
    first->EndFragment(c.firstKept);
    first.reset();
    second.join();
    EXPECT_EQ(ReadFileText(path), c.expected);
  }
}

// A log rotated away while a run holds it: the run's log, left empty, goes
// with the run, but the new log at the name (another run may write to it
// already) stays as it is.
TEST(LogFileTest, EmptyLogRotatedAwayLeavesTheNewLogAlone) {
  TempDir dir;
  const std::string path = dir.File("x.log");
  {
    LogFile log(path, true);
    log.StartFragment();
    log.AddMessage("cut", false);
    ASSERT_EQ(rename(path.c_str(), (path + ".1").c_str()), 0);
    dir.Write("x.log", "another run\n");
    log.EndFragment(false);
  }
  EXPECT_EQ(ReadFileText(path), "another run\n");
}

namespace {

// True when some thread waits for the lock of the file `fd` has open.
bool SomeoneWaitsForLockOf(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0) return false;
  std::ostringstream key;
  key << std::hex << std::setfill('0') << std::setw(2) << major(st.st_dev) << ":"
      << std::setw(2) << minor(st.st_dev) << ":" << std::dec << st.st_ino << " ";
  std::istringstream locks(ReadFileText("/proc/locks"));
  for (std::string line; std::getline(locks, line);)
    if (line.find(" -> FLOCK ") != std::string::npos &&
        line.find(key.str()) != std::string::npos)
      return true;
  return false;
}

}  // namespace

// A log whose name is given to another file every time a run has waited for
// the lock of the one it opened (rotations racing the run, or a name that
// never names the opened file at all): the run gives up with an error after
// a bounded number of rounds instead of spinning on.
TEST(LogFileTest, ExclusiveLogWhoseNameNeverStaysGivesUp) {
  TempDir dir;
  const std::string path = dir.File("x.log");
  ScopedFd held(open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0664));
  ASSERT_GE(held.Get(), 0);
  ASSERT_EQ(flock(held.Get(), LOCK_EX), 0);
  if (ReadFileText("/proc/locks").find(" FLOCK ") == std::string::npos)
    GTEST_SKIP() << "/proc/locks does not show locks: a waiting run cannot be seen";

  std::atomic<bool> done{false};
  std::string message;
  std::thread run([&] {
    try {
      LogFile log(path, true);
    } catch (const DriverException& e) {
      message = e.Message;
    }
    done = true;
  });
  // Each round: once the run waits for the file it opened, a new locked file
  // takes the name and the old one is let go. A few rounds past the bound
  // the test stops, and a run without a bound would then open the log.
  // Each round has its own deadline: on a loaded machine every round waits
  // for both threads to be scheduled, so the rounds together take as long
  // as the load makes them; only a run that never comes to wait is stuck.
  bool stuck = false;
  int rounds = 0;
  for (; !done && rounds < LogFile::exclusiveOpenAttempts + 5; ++rounds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done && !stuck && !SomeoneWaitsForLockOf(held.Get())) {
      stuck = std::chrono::steady_clock::now() > deadline;
      usleep(200);
    }
    if (done || stuck) break;
    const std::string next = dir.File("next.log");
    ScopedFd newer(open(next.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0664));
    if (!newer.IsOpen() || flock(newer.Get(), LOCK_EX) != 0 ||
        rename(next.c_str(), path.c_str()) != 0) {
      ADD_FAILURE() << "could not put a new log at the name: " << strerror(errno);
      break;
    }
    held = std::move(newer);
  }
  held.Close();
  run.join();
  EXPECT_FALSE(stuck) << "the run never waited for the lock of the log";
  EXPECT_EQ(rounds, LogFile::exclusiveOpenAttempts);
  EXPECT_EQ(message, "Can't open file '" + path +
                         "' - Another file took its name on each of " +
                         std::to_string(LogFile::exclusiveOpenAttempts) + " attempts");
}

class AppControllerTest : public testing::Test {
 protected:
  void SetUp() override {}
  void TearDown() override { logs.Stop(false); }
  TempDir dir;
  ScopedEnv logDir{"ZKR_KASB_LOG_DIR", dir.LogDir()};
  AppController logs;
};

TEST_F(AppControllerTest, SaveLogFollowsTheLevels) {
  struct Case {
    int stdLevel, dbgLevel;
    bool noErrors, saveStd, saveDbg;
  } cases[] = {
      {0, 0, true, false, false}, {0, 0, false, false, false}, {1, 1, true, true, false},
      {1, 1, false, true, true},  {0, 2, true, false, true},   {-1, -1, true, true, true},
      {5, 1, false, true, true},
  };
  for (const Case& c : cases) {
    dir.WriteIni({"StandardLog=" + std::to_string(c.stdLevel),
                  "DbgErrorLog=" + std::to_string(c.dbgLevel)});
    logs.Start("N", "1", "D", "cmd", ReadConfig(dir.Ini()));
    EXPECT_EQ(logs.SaveLog(STD_LOG, !c.noErrors), c.saveStd)
        << c.stdLevel << "/" << c.dbgLevel;
    EXPECT_EQ(logs.SaveLog(DBG_LOG, !c.noErrors), c.saveDbg)
        << c.stdLevel << "/" << c.dbgLevel;
    logs.Stop(!c.noErrors);
  }
  try {
    logs.SaveLog(ALL_LOGS, false);
    ADD_FAILURE() << "SaveLog(ALL_LOGS) must fail";
  } catch (const DriverException& e) {
    EXPECT_EQ(e.ErrorCode, 99);
  }
}

TEST_F(AppControllerTest, LogsOnlyWhileStarted) {
  dir.WriteIni({"StandardLog=2", "DbgErrorLog=2"});
  logs.LogMessage(ALL_LOGS, "before", true);
  EXPECT_FALSE(PathExists(dir.StdLog()));
  logs.Start("ZKR_KASB", "2.5.0", "D", "\"prog\" a", ReadConfig(dir.Ini()));
  logs.LogMessage(DBG_LOG, "trace", false);
  logs.LogMessage(STD_LOG, "std only", false);
  dir.Write("in.txt", "line 1\n\nline 2  \n");
  logs.LogFileData(DBG_LOG, dir.File("in.txt"));
  logs.Stop(false);
  logs.LogMessage(ALL_LOGS, "after", false);

  const TextPattern start(
      "\n[0-9. :]{23}  ZKR_KASB v2\\.5\\.0 started\\. Command line : \"prog\" a\n");
  std::string dbg = ReadFileText(dir.DbgLog()), std = ReadFileText(dir.StdLog());
  EXPECT_TRUE(start.Search(dbg)) << dbg;
  EXPECT_EQ(dbg.substr(dbg.find(" a\n") + 3), "trace\n\tline 1\n\tline 2\n");
  EXPECT_TRUE(start.Search(std)) << std;
  EXPECT_TRUE(
      TextPattern(
          "a\nstd only\n[0-9. :]{23}  Debug information saved in dbgerror\\.log\n$")
          .Search(std))
      << std;
}

TEST_F(AppControllerTest, DebugFramesCutByLevelAndState) {
  struct Case {
    int dbgLevel;
    DriverState state;
    bool kept;
  } cases[] = {{0, STATE_EXECUTE, false},
               {1, STATE_READY, false},
               {1, STATE_SYNCHECK, true},
               {2, STATE_READY, true}};
  for (const Case& c : cases) {
    dir.WriteIni({"DbgErrorLog=" + std::to_string(c.dbgLevel)});
    logs.Start("N", "1", "D", "cmd", ReadConfig(dir.Ini()));
    logs.StartDebugFrame();
    logs.LogMessage(DBG_LOG, "framed", false);
    logs.EndDebugFrame(c.state);
    logs.EndDebugFrame(c.state);  // no frame open: nothing happens
    logs.LogMessage(DBG_LOG, "unframed", false);
    std::string text = ReadFileText(dir.DbgLog());
    EXPECT_EQ(text.find("\nframed\n") != std::string::npos, c.kept)
        << c.dbgLevel << "/" << c.state;
    EXPECT_NE(text.find("unframed\n"), std::string::npos);
    logs.Stop(false);
    DeleteFile(dir.DbgLog());
    DeleteFile(dir.StdLog());
  }
}

TEST_F(AppControllerTest, ShowMessageAndAppDir) {
  testing::internal::CaptureStdout();
  AppController::ShowMessage("no line end");
  AppController::ShowMessage("%s\n");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "no line end%s\n");
  try {
    AppController::ShowMessage("");
    ADD_FAILURE() << "an empty message must fail";
  } catch (const DriverException& e) {
    EXPECT_EQ(e.ErrorCode, 99);
  }
  // A failed run's one line on standard error, whatever the message holds.
  testing::internal::CaptureStderr();
  AppController::ShowError("Unknown command : X\r\nY (line: 1)");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "zkr_kasb: Unknown command : X  Y (line: 1)\n");
  // The test binary is built beside the driver.
  char* buildDir = realpath(Path::GetDirectoryName(ZKR_KASB_BIN).c_str(), nullptr);
  ASSERT_NE(buildDir, nullptr);
  EXPECT_EQ(logs.GetAppDir(), std::string(buildDir) + "/");
  free(buildDir);
}

TEST_F(AppControllerTest, MissingLogDirectoryFailsStart) {
  setenv("ZKR_KASB_LOG_DIR", dir.File("none").c_str(), 1);
  try {
    logs.Start("N", "1", "D", "cmd", ReadConfig(dir.Ini()));
    ADD_FAILURE() << "Start must fail";
  } catch (const DriverException& e) {
    EXPECT_EQ(e.ErrorCode, 50);
    EXPECT_EQ(e.Message, "Can't open file '" + dir.File("none") +
                             "/zkr_kasb.log' - No such file or directory");
  }
  logs.LogMessage(ALL_LOGS, "dropped", false);
}
