// End-to-end runs of the real driver binary: command line, usage, exit
// codes, log levels and the single-instance marker.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <thread>

#include "TestSupport.h"
#include "TextPattern.h"
#include "app/ServerMode.h"
#include "base/Scoped.h"
#include "base/Version.h"

using namespace zkr;

namespace {

const char* const marker = "zkr_kasb.started.tmp";
const std::string wrongCommandLine = "Wrong command line format (use /? for help)";
const std::string noResultFile = "Unable to start server mode. Result file not specified";
const std::string timeStamp = "\\d\\d\\.\\d\\d\\.\\d{4} \\d\\d:\\d\\d:\\d\\d\\.\\d{3}  ";

const std::string usageTail =
    "\n"
    "Usage:  ZKR_KASB.EXE cmdfile [option]\n"
    "\n"
    "  cmdfile - file with fiscal commands\n"
    "\n"
    "Posible options:\n"
    "  /S   - server mode\n"
    "  /S2  - server mode compatible with ZKR8800S and Omron RS2810\n";

const std::string serverModeLine = std::string("zkr_kasb: ") + serverModeNotice + "\n";

std::string Joined(const std::vector<std::string>& args) {
  std::string text;
  for (const std::string& arg : args) text += " " + arg;
  return text;
}

// The version line, line end included: the release this build belongs to.
bool IsVersionLine(const std::string& line) {
  const TextPattern versionLine("ZKR_KASB version " + PatternQuoted(ProjectVersion) +
                                " for Linux  \\(Compiled: [A-Z][a-z]{2} [ 1-3]\\d \\d{4} "
                                "[0-2]\\d:[0-5]\\d:[0-5]\\d\\)\n");
  return versionLine.Matches(line);
}

bool IsUsage(const std::string& out) {
  size_t firstLineEnd = out.find('\n');
  if (firstLineEnd == std::string::npos) return false;
  return IsVersionLine(out.substr(0, firstLineEnd + 1)) &&
         out.substr(firstLineEnd + 1) == usageTail;
}

// The lines one run leaves in a log: the empty line, the start line, then
// `lines` each with a time stamp.
TextPattern RunLines(const std::vector<std::string>& args,
                     const std::vector<std::string>& lines) {
  std::string pattern = "\n" + timeStamp + "ZKR_KASB v" + PatternQuoted(ProjectVersion) +
                        " started\\. Command line : \"" + PatternQuoted(ZKR_KASB_BIN) +
                        "\"" + PatternQuoted(Joined(args)) + "\n";
  for (const std::string& line : lines) pattern += timeStamp + PatternQuoted(line) + "\n";
  return TextPattern(pattern);
}

}  // namespace

// The usage, and --version with its first line alone, end the run at once
// wherever they stand.
TEST(EntryPointTest, UsageAndVersionAreShownWhateverFollows) {
  const struct {
    std::vector<std::string> args;
    bool version;  // else the usage
  } cases[] = {{{}, false},
               {{"/?"}, false},
               {{"-?"}, false},
               {{"cmd.txt", "/?"}, false},
               {{"/s", "/?", "/X"}, false},
               {{"cmd.txt", "-?", "b.txt"}, false},
               {{"-h"}, false},
               {{"--help"}, false},
               {{"/nonexistent/spool/pos/cmd.txt", "--help"}, false},
               {{"--version"}, true},
               {{"cmd.txt", "--version"}, true},
               {{"--version", "/?"}, true},
               {{"/S", "--version", "/X"}, true}};
  for (const auto& c : cases) {
    TempDir dir;
    RunResult run = RunDriver(dir, c.args);
    SCOPED_TRACE("args:" + Joined(c.args));
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_TRUE(c.version ? IsVersionLine(run.out) : IsUsage(run.out)) << run.out;
    EXPECT_EQ(run.err, "");
    EXPECT_FALSE(PathExists(dir.File(marker)));
  }
}

// -h, --help and --version are a health check: they answer without the
// logs, the configuration or the marker, so neither a receipt that holds
// the log's lock nor a user who may not write the logs (or read the
// configuration) keeps them from exit code 0 at once. /? stays a run that is
// logged.
TEST(EntryPointTest, HelpAndVersionAnswerWithoutTheLogs) {
  const struct {
    const char* what;
    std::function<void(const TempDir&)> arrange;
    bool logHeld;  // the standard log is locked as a running receipt holds it
  } setups[] = {
      {"the log directory is a file",
       [](const TempDir& d) { WriteFileText(d.LogDir(), "not a directory\n"); }, false},
      {"the configuration is a directory",
       [](const TempDir& d) { mkdir(d.Ini().c_str(), 0755); }, false},
      {"a receipt holds the log", [](const TempDir&) {}, true},
  };
  for (const auto& setup : setups) {
    for (const std::vector<std::string>& args : {std::vector<std::string>{"--version"},
                                                 {"--help"},
                                                 {"-h"},
                                                 {"cmd.txt", "--version"}}) {
      SCOPED_TRACE(std::string(setup.what) + ", args:" + Joined(args));
      TempDir dir;
      setup.arrange(dir);
      ScopedFd held;
      if (setup.logHeld) {
        held = ScopedFd(open(dir.StdLog().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0664));
        ASSERT_TRUE(held.IsOpen());
        ASSERT_EQ(flock(held.Get(), LOCK_EX), 0);
      }
      // A driver that waited for the lock would be killed and show -1.
      RunResult run = RunDriverSignalled(dir, args, {}, 20000);
      EXPECT_EQ(run.exitCode, 0) << run.err;
      const bool version = args.back() == "--version";
      EXPECT_TRUE(version ? IsVersionLine(run.out) : IsUsage(run.out)) << run.out;
      EXPECT_EQ(run.err, "");
      EXPECT_FALSE(PathExists(dir.File(marker)));
      EXPECT_FALSE(PathExists(dir.DbgLog()));
      if (setup.logHeld) {
        EXPECT_EQ(ReadFileText(dir.StdLog()), "");
      }
    }
  }
  // /? writes its start line in both logs, as a run does.
  TempDir dir;
  dir.WriteIni({"StandardLog=2", "DbgErrorLog=2"});
  RunResult usage = RunDriver(dir, {"/?"});
  EXPECT_EQ(usage.exitCode, 0);
  EXPECT_TRUE(IsUsage(usage.out)) << usage.out;
  for (const std::string& log : {dir.StdLog(), dir.DbgLog()})
    EXPECT_TRUE(RunLines({"/?"}, {}).Search(ReadFileText(log))) << log;
}

TEST(EntryPointTest, CommandLineErrorsAreLoggedWithExitCode2) {
  struct Case {
    std::vector<std::string> args;
    bool resultFileSet;
    std::string message;
  } cases[] = {
      {{"/X"}, false, wrongCommandLine},
      {{"/X", "/?"}, false, wrongCommandLine},
      {{"/"}, false, wrongCommandLine},
      {{"-"}, false, wrongCommandLine},
      {{"/S3", "cmd.txt"}, false, wrongCommandLine},
      {{"a.txt", "b.txt"}, true, wrongCommandLine},
      {{"/S"}, true, wrongCommandLine},
      {{"/S", "cmd.txt"}, false, noResultFile},
      {{"cmd.txt", "-s2"}, false, noResultFile},
      // Only -h, --help and --version are added, spelt exactly so; other
      // options stay errors.
      {{"-H"}, false, wrongCommandLine},
      {{"/h"}, false, wrongCommandLine},
      {{"--helps"}, false, wrongCommandLine},
      {{"-help"}, false, wrongCommandLine},
      {{"--VERSION"}, false, wrongCommandLine},
      {{"-version"}, false, wrongCommandLine},
      {{"/version"}, false, wrongCommandLine},
      // An argument starting with '/' but holding no further '/' and no '.'
      // is an option; with a dash any argument is.
      {{"/cmd"}, false, wrongCommandLine},
      {{"-/tmp/cmd.txt"}, false, wrongCommandLine},
      {{"/tmp/a.txt", "/tmp/b.txt"}, true, wrongCommandLine},
  };
  for (const Case& c : cases) {
    TempDir dir;
    std::vector<std::string> keys = {"StandardLog=1", "DbgErrorLog=1"};
    if (c.resultFileSet) keys.push_back("ResultFileName=result.txt");
    dir.WriteIni(keys);
    RunResult run = RunDriver(dir, c.args);
    SCOPED_TRACE("args:" + Joined(c.args));
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_EQ(run.out, "") << "nothing on standard output";
    EXPECT_EQ(run.err, "zkr_kasb: " + c.message + "\n");
    std::string stdLog = ReadFileText(dir.StdLog()), dbgLog = ReadFileText(dir.DbgLog());
    EXPECT_TRUE(RunLines(c.args, {c.message, "Debug information saved in dbgerror.log"})
                    .Matches(stdLog))
        << stdLog;
    EXPECT_TRUE(RunLines(c.args, {c.message}).Matches(dbgLog)) << dbgLog;
    EXPECT_FALSE(PathExists(dir.File(marker)));
  }
}

TEST(EntryPointTest, AcceptedCommandLinesReachTheRun) {
  // A single run goes on to read its command file, which is absent here, so
  // its log names the file as the driver took it; a server mode ends
  // successfully.
  struct Case {
    std::vector<std::string> args;
    bool resultFileSet;
    std::string commandFile;  // "" for a server mode
  } cases[] = {
      {{"cmd.txt"}, false, "cmd.txt"},
      {{"pos\\in\\cmd.txt"}, false, "pos/in/cmd.txt"},
      // Absolute paths are command files, not options. (/nonexistent is the
      // directory no system has: a till's real spool must not change this.)
      {{"/nonexistent/spool/pos/cmd.txt"}, false, "/nonexistent/spool/pos/cmd.txt"},
      {{"/cmd.txt"}, false, "/cmd.txt"},
      {{"/S", "/nonexistent/spool/pos/cmd.txt"}, true, ""},
      {{"/S", "cmd.txt"}, true, ""},
      {{"-s2", "cmd.txt"}, true, ""},
      {{"/s", "/S2", "cmd.txt", "-S"}, true, ""},
  };
  for (const Case& c : cases) {
    TempDir dir;
    std::vector<std::string> keys = {"StandardLog=1"};
    if (c.resultFileSet) keys.push_back("ResultFileName = result.txt ");
    dir.WriteIni(keys);
    RunResult run = RunDriver(dir, c.args);
    SCOPED_TRACE("args:" + Joined(c.args));
    EXPECT_EQ(run.exitCode, c.commandFile.empty() ? 0 : 1);
    EXPECT_EQ(run.out, "");
    // The command line is logged as typed, the program in double quotes.
    // The run's error handler disconnects, which logs the link's statistics.
    std::vector<std::string> lines;
    const std::string missing =
        "Can't open file '" + c.commandFile + "' - No such file or directory";
    if (!c.commandFile.empty())
      lines = {missing, "I/O statistics : OUT frames = 0, IN frames = 0"};
    EXPECT_EQ(run.err,
              c.commandFile.empty() ? serverModeLine : "zkr_kasb: " + missing + "\n");
    std::string stdLog = ReadFileText(dir.StdLog());
    EXPECT_TRUE(RunLines(c.args, lines).Matches(stdLog)) << stdLog;
    EXPECT_FALSE(PathExists(dir.DbgLog())) << "a new debug log cut at level 0 is gone";
    EXPECT_FALSE(PathExists(dir.File(marker)));
  }
}

TEST(EntryPointTest, LogLevelsKeepOrCutTheRunsLines) {
  const std::string old = "an older run\n";
  struct Case {
    std::string stdLevel, dbgLevel;
    bool failing, logsExisted;
    bool stdKept, dbgKept;
  } cases[] = {
      {"", "", false, true, false, false},  // defaults
      {"", "", true, true, false, false},
      {"", "", true, false, false, false},
      {"0", "0", false, false, false, false},
      {"1", "1", false, true, true, false},
      {"1", "1", true, true, true, true},
      {"0", "2", false, false, false, true},
      {"0", "2", true, true, false, true},
      {"-1", "-1", false, true, true, true},
      {"7", "1", true, false, true, true},
      {"x", "abc", true, true, false, false},  // not a number: the default
  };
  for (const Case& c : cases) {
    TempDir dir;
    std::vector<std::string> keys = {"ResultFileName=result.txt"};
    if (!c.stdLevel.empty()) keys.push_back("StandardLog=" + c.stdLevel);
    if (!c.dbgLevel.empty()) keys.push_back("DbgErrorLog=" + c.dbgLevel);
    dir.WriteIni(keys);
    if (c.logsExisted) {
      WriteFileText(dir.StdLog(), old);
      WriteFileText(dir.DbgLog(), old);
    }
    // A server mode succeeds without a register; a second command file fails.
    std::vector<std::string> args = {"/S", "cmd.txt"};
    if (c.failing) args.push_back("second.txt");
    RunResult run = RunDriver(dir, args);
    SCOPED_TRACE("StandardLog=" + c.stdLevel + " DbgErrorLog=" + c.dbgLevel +
                 (c.failing ? " failing" : " successful") +
                 (c.logsExisted ? " existing" : " new"));
    EXPECT_EQ(run.exitCode, c.failing ? 2 : 0);

    const std::string before = c.logsExisted ? old : "";
    std::vector<std::string> stdLines, dbgLines;
    if (c.failing)
      stdLines = dbgLines = {wrongCommandLine};
    else
      dbgLines = {"Server mode started", "Server mode finished"};
    if (c.dbgKept) stdLines.push_back("Debug information saved in dbgerror.log");
    struct Log {
      std::string path;
      bool kept;
      std::vector<std::string> lines;
    } logs[] = {{dir.StdLog(), c.stdKept, stdLines}, {dir.DbgLog(), c.dbgKept, dbgLines}};
    for (const Log& log : logs) {
      SCOPED_TRACE(log.path);
      if (!log.kept && !c.logsExisted) {
        EXPECT_FALSE(PathExists(log.path)) << "a log that was absent stays absent";
        continue;
      }
      std::string text = ReadFileText(log.path);
      ASSERT_EQ(text.substr(0, before.size()), before);
      if (log.kept)
        EXPECT_TRUE(RunLines(args, log.lines).Matches(text.substr(before.size())))
            << text;
      else
        EXPECT_EQ(text, before);
    }
  }
}

TEST(EntryPointTest, MissingLogDirectoryEndsWithExitCode2) {
  TempDir dir;
  dir.WriteIni({"StandardLog=2", "DbgErrorLog=2"});
  RunResult run =
      RunProgram(ZKR_KASB_BIN, {"cmd.txt"}, dir.Path(),
                 {"ZKR_KASB_INI=" + dir.Ini(), "ZKR_KASB_LOG_DIR=" + dir.File("none")});
  EXPECT_EQ(run.exitCode, 2);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "zkr_kasb: Can't open file '" + dir.File("none") +
                         "/zkr_kasb.log' - No such file or directory\n");
  EXPECT_FALSE(PathExists(dir.File("none")));
  EXPECT_FALSE(PathExists(dir.File(marker)));
}

// Logs that cannot be opened end the run before anything is logged; the
// result that the previous run left is gone all the same, so that the POS
// never reads it as this run's.
TEST(EntryPointTest, LogsThatCannotBeOpenedLeaveNoOldResult) {
  struct Case {
    const char* name;
    std::string logDir;
    std::function<void(const TempDir&)> prepare;
    std::string reason;
  };
  TempDir dir;
  const Case cases[] = {
      {"missing log directory", dir.File("none"), [](const TempDir&) {},
       "No such file or directory"},
      {"the log is a directory", dir.LogDir(),
       [](const TempDir& d) { mkdir(d.StdLog().c_str(), 0755); }, "Is a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dir.WriteIni({"ResultFileName=result.txt"});
    dir.Write("result.txt", "[ZKR_KASB]\nResultCode=0\nMessage=OK\nLastReceiptNo=7");
    c.prepare(dir);
    RunResult run =
        RunProgram(ZKR_KASB_BIN, {"cmd.txt"}, dir.Path(),
                   {"ZKR_KASB_INI=" + dir.Ini(), "ZKR_KASB_LOG_DIR=" + c.logDir});
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_EQ(run.err, "zkr_kasb: Can't open file '" + c.logDir + "/zkr_kasb.log' - " +
                           c.reason + "\n");
    EXPECT_FALSE(PathExists(dir.File("result.txt")));
  }
}

TEST(EntryPointTest, SecondInstanceLeavesTheHeldMarkerAlone) {
  TempDir dir;
  // The result is the running instance's: the second one leaves it too.
  const std::string result = "[ZKR_KASB]\nResultCode=0\nMessage=OK\nLastReceiptNo=7";
  dir.WriteIni({"ResultFileName=result.txt"});
  dir.Write("result.txt", result);
  const std::string held = "held by the first instance\n";
  dir.Write(marker, held);
  int fd = open(dir.File(marker).c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
  struct stat before;
  ASSERT_EQ(fstat(fd, &before), 0);

  const std::vector<std::string> cases[] = {{"cmd.txt"}, {"/?"}, {"a", "b"}};
  for (const auto& args : cases) {
    SCOPED_TRACE("args:" + Joined(args));
    RunResult run = RunDriver(dir, args);
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_EQ(run.out, "Another instance of driver is already running");
    EXPECT_EQ(run.err, "zkr_kasb: Another instance of driver is already running\n");
    struct stat after;
    ASSERT_EQ(stat(dir.File(marker).c_str(), &after), 0) << "the marker still exists";
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(dir.Read(marker), held);
    EXPECT_EQ(dir.Read("result.txt"), result);
  }
  // That run ends without cutting its log lines, whatever the levels.
  std::string dbgLog = ReadFileText(dir.DbgLog());
  EXPECT_TRUE(RunLines({"a", "b"}, {}).Search(dbgLog)) << dbgLog;

  // A run that fails before taking the marker must not remove it either.
  RunResult noLogs =
      RunProgram(ZKR_KASB_BIN, {"cmd.txt"}, dir.Path(),
                 {"ZKR_KASB_INI=" + dir.Ini(), "ZKR_KASB_LOG_DIR=" + dir.File("none")});
  EXPECT_EQ(noLogs.exitCode, 2);
  EXPECT_EQ(dir.Read(marker), held);
  close(fd);
}

TEST(EntryPointTest, StaleMarkerIsTakenOver) {
  TempDir dir;
  dir.Write(marker, "left behind by a crashed run");
  dir.WriteIni({"ResultFileName=result.txt"});
  RunResult run = RunDriver(dir, {"/S", "cmd.txt"});
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, serverModeLine) << "a server mode says only that it does nothing";
  EXPECT_FALSE(PathExists(dir.File(marker)));
}

TEST(EntryPointTest, PlantedLinkAsMarkerIsNotFollowed) {
  TempDir dir;
  dir.Write("victim.txt", "precious");
  ASSERT_EQ(symlink(dir.File("victim.txt").c_str(), dir.File(marker).c_str()), 0);
  dir.WriteIni({"StandardLog=1"});
  RunResult run = RunDriver(dir, {"cmd.txt"});
  EXPECT_EQ(run.exitCode, 2);
  EXPECT_EQ(dir.Read("victim.txt"), "precious");
  EXPECT_TRUE(PathExists(dir.File(marker)));
  std::string stdLog = ReadFileText(dir.StdLog());
  EXPECT_NE(
      stdLog.find(
          "Can't open file 'zkr_kasb.started.tmp' - Too many levels of symbolic links"),
      std::string::npos)
      << stdLog;
}

// The command file is a FIFO, which the driver opens only once it holds the
// marker: while it waits there for the test to write the file, the marker
// must be locked, and once the run is over it must be gone.
TEST(EntryPointTest, MarkerIsLockedWhileTheDriverRuns) {
  TempDir dir;
  dir.WriteIni({"ResultFileName=result.txt"});
  ASSERT_EQ(mkfifo(dir.File("cmd.txt").c_str(), 0644), 0);

  std::atomic<bool> done{false};
  RunResult run;
  std::thread driver([&] {
    run = RunDriver(dir, {"cmd.txt"}, 60);
    done = true;
  });
  bool lockedWhileReading = false;
  bool fed = false;
  while (!done && !fed) {
    // Opening for writing without blocking succeeds only once the driver
    // has the FIFO open for reading.
    int fifo = open(dir.File("cmd.txt").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fifo < 0) {
      usleep(1000);
      continue;
    }
    int held = open(dir.File(marker).c_str(), O_RDONLY | O_CLOEXEC);
    lockedWhileReading =
        held >= 0 && flock(held, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    if (held >= 0) close(held);
    const std::string file = "EXIT\n";
    EXPECT_EQ(write(fifo, file.data(), file.size()), ssize_t(file.size()));
    close(fifo);
    fed = true;
  }
  driver.join();
  EXPECT_TRUE(fed) << "the driver never opened the command file: " << run.err;
  EXPECT_TRUE(lockedWhileReading);
  EXPECT_EQ(run.exitCode, 1) << run.err;  // a file of EXIT alone
  EXPECT_FALSE(PathExists(dir.File(marker)));
}
