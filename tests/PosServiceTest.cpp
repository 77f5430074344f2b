// The driver called the way a point-of-sale service calls it: from a working
// directory of its own (often /), with the command file named by absolute
// path in a spool directory, as an unprivileged user of the group dialout
// that shares the log directory with other users, several POS processes at
// once. Every run is judged at the register (the emulator's command log,
// journal and state) and by what the POS sees: exit code, result file and
// the one line on standard error.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <future>
#include <string>
#include <vector>

#include "DriverRunFixture.h"
#include "ScriptedPeer.h"
#include "TestSupport.h"
#include "TextPattern.h"
#include "base/Version.h"

using namespace zkr;

namespace {

const std::string kBread =
    "SALE: DEPTNR=1; NAME=Bread; PRICE=1.50; QNTY=2\nTENDER: MEDIA=CASH; AMOUNT=5.00\n";
const std::string kMilk = "SALE: DEPTNR=2; NAME=Milk; AMOUNT=0.80\nTENDER\n";
const char* const kMarker = "zkr_kasb.started.tmp";
const char* const kNeedRoot =
    "needs root to run the driver as the unprivileged user nobody in group dialout";

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
    ++n;
  return n;
}

// Items the register executed, by their department sale command.
size_t ItemsExecuted(Emulator& emu) { return Count(emu.Commands(), "EXEC B3 "); }

// The unprivileged user of a POS service: nobody, in the group dialout that
// owns the serial ports and the log directory. False when the test cannot
// switch to it.
bool FindPosUser(RunAsUser& user) {
  const passwd* nobody = getpwnam("nobody");
  const group* dialout = getgrnam("dialout");
  if (geteuid() != 0 || nobody == nullptr || dialout == nullptr) return false;
  user = {nobody->pw_uid, nobody->pw_gid, {dialout->gr_gid}};
  return true;
}

// A register whose terminal belongs to the group dialout, mode 0660, as a
// serial port does.
const std::vector<std::string> kPortOfTheGroup = {"--model", "4200T",   "--mode",
                                                  "0660",    "--group", "dialout"};

// The user the test runs as, for files that need no other owner.
constexpr uid_t kTestUser = uid_t(-1);

void GiveTo(const std::string& path, uid_t owner) {
  if (owner == kTestUser) return;
  EXPECT_EQ(chown(path.c_str(), owner, gid_t(-1)), 0) << path;
}

// A register with its emulator, the driver's configuration and a log
// directory in one temporary directory, and the POS's own directories in it.
// A site for another user lies in the place made for it, and its runs start
// the copy of the driver there. Everything the site makes has its mode set,
// whatever the umask.
class PosSite {
 public:
  ~PosSite() { ReleasePort(); }
  explicit PosSite(const std::vector<std::string>& emulatorArgs = {"--model", "4200T"},
                   const PlaceForUser* place = nullptr)
      : rig_(emulatorArgs, place != nullptr ? place->Path() : ""),
        driver_(place != nullptr ? place->Driver() : ZKR_KASB_BIN) {
    chmod(rig_.Dir().Path().c_str(), 0755);
  }

  const TempDir& Dir() const { return rig_.Dir(); }
  Emulator& Emu() { return rig_.Emu(); }
  const std::string& Device() { return rig_.Emu().Device(); }

  // The configuration every run reads: the emulator, a result file, short
  // time-outs, plus `keys` (a later key replaces an earlier one).
  void Configure(const std::vector<std::string>& keys = {}) {
    std::vector<std::string> all = BaseConfig(Device());
    all.insert(all.end(), keys.begin(), keys.end());
    Dir().WriteIni(all);
    chmod(Dir().Ini().c_str(), 0644);
  }

  // A directory of the site (made when missing), given to `owner` unless
  // that is kTestUser.
  std::string Directory(const std::string& name, uid_t owner = kTestUser) {
    std::string path = Dir().File(name);
    mkdir(path.c_str(), 0755);
    chmod(path.c_str(), 0755);
    GiveTo(path, owner);
    return path;
  }

  // Opens the site as the package installs it: the log directory belongs
  // to the group dialout, which the POS user is in (the serial port does
  // too: see kPortOfTheGroup).
  void ShareLogsWithGroup(gid_t dialout) {
    EXPECT_EQ(chown(Dir().LogDir().c_str(), 0, dialout), 0);
    EXPECT_EQ(chmod(Dir().LogDir().c_str(), 02775), 0);
  }

  // Runs the driver as a POS service does: in `cwd`, with `args` (the
  // command file by absolute path), as `user` unless null, with the logs
  // in `logDir` (the site's log directory when empty).
  RunResult Call(const std::string& cwd, const std::vector<std::string>& args,
                 const RunAsUser* user = nullptr, const std::string& logDir = "",
                 int timeoutSeconds = 60, const std::string& ini = "") {
    std::vector<std::string> env = {
        "ZKR_KASB_INI=" + (ini.empty() ? Dir().Ini() : ini),
        "ZKR_KASB_LOG_DIR=" + (logDir.empty() ? Dir().LogDir() : logDir)};
    RunResult run = user != nullptr
                        ? RunProgramAs(*user, driver_, args, cwd, env, timeoutSeconds)
                        : RunProgram(driver_, args, cwd, env, timeoutSeconds);
    // As RunDriverOn does: the next run must not meet this one's settings.
    // Not while the test itself holds the port, which the emulator would
    // wait out.
    if (heldPort_ < 0) Emu().Settle();
    return run;
  }

  // Holds the register's port open and locked, as another program would.
  void HoldPort() {
    heldPort_ = open(Device().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    flock(heldPort_, LOCK_EX);
  }
  void ReleasePort() {
    if (heldPort_ >= 0) close(heldPort_);
    heldPort_ = -1;
  }

  // Writes a command file into `spool`, owned by `owner`, and returns its path.
  static std::string Spool(const std::string& spool, const std::string& text,
                           uid_t owner = kTestUser) {
    std::string path = spool + "/cmd.txt";
    WriteFileText(path, text);
    chmod(path.c_str(), 0644);
    GiveTo(path, owner);
    return path;
  }

 private:
  DriverRig rig_;
  std::string driver_;
  int heldPort_ = -1;
};

void ExpectOk(const RunResult& run, const std::string& resultFile) {
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(run.out, "") << "a run that succeeds says nothing";
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(ResultValue(ReadFileText(resultFile), "Message"), "OK");
}

// Waits until the register has executed `items` department sales.
bool WaitForItems(Emulator& emu, size_t items) {
  for (int i = 0; i < 1000; ++i) {
    if (ItemsExecuted(emu) >= items) return true;
    usleep(10 * 1000);
  }
  return false;
}

}  // namespace

// The command file named by absolute path, from a working directory that
// has nothing to do with it: the result goes beside the command file, the
// register prints the receipt once, and nothing is left in the working
// directory.
TEST(PosServiceTest, CommandFileByAbsolutePathFromAnyWorkingDirectory) {
  PosSite site;
  site.Configure();
  const std::string spool = site.Directory("spool");
  const std::string elsewhere = site.Directory("elsewhere");
  // The only test that runs the driver as root in /, where it takes its
  // marker: two of them side by side would be a second instance. Other
  // suites on the machine (the sanitizer build's beside the normal one,
  // another clone's) run this test too, so the runs in / take turns.
  size_t items = 0;
  for (const std::string& cwd : {elsewhere, std::string("/")}) {
    SCOPED_TRACE("cwd " + cwd);
    MachineWideTurn turn(cwd == "/" ? "zkr_kasb-tests-in-root-directory" : "");
    RunResult run = site.Call(cwd, {PosSite::Spool(spool, kBread)});
    ExpectOk(run, spool + "/result.txt");
    EXPECT_EQ(ItemsExecuted(site.Emu()), ++items);
    EXPECT_FALSE(PathExists(cwd + "/" + kMarker));
    EXPECT_FALSE(PathExists(cwd + "/result.txt"));
  }
  EXPECT_EQ(JsonValue(site.Emu().State(), "receipts_closed"), std::to_string(items));
  EXPECT_EQ(JsonValue(site.Emu().State(), "fiscal_mode"), "false");
}

// A service as the unprivileged user, started in / (which it cannot write):
// no marker, one line in the debug log saying so, and the receipt prints.
// Its logs stay writable for the next user of the group, and a log left by
// another user (root, here) does not stop it.
TEST(PosServiceTest, UnprivilegedServiceInTheRootDirectory) {
  RunAsUser pos;
  if (!FindPosUser(pos)) GTEST_SKIP() << kNeedRoot;
  PlaceForUser place(pos);
  if (!place.WhyNot().empty()) GTEST_SKIP() << place.WhyNot();
  PosSite site(kPortOfTheGroup, &place);
  site.ShareLogsWithGroup(pos.groups[0]);
  site.Configure({"StandardLog=1", "DbgErrorLog=2"});
  const std::string spool = site.Directory("spool", pos.uid);

  // First a run by root, which leaves both logs behind.
  RunResult byRoot = site.Call(spool, {PosSite::Spool(spool, kBread, pos.uid)});
  ExpectOk(byRoot, spool + "/result.txt");
  for (const std::string& log : {site.Dir().StdLog(), site.Dir().DbgLog()}) {
    struct stat st;
    ASSERT_EQ(stat(log.c_str(), &st), 0) << log;
    EXPECT_EQ(st.st_mode & 07777, 0664u) << log;
    EXPECT_EQ(st.st_gid, pos.groups[0]) << log;
  }

  // The POS user reaches the port through its group alone.
  struct stat port;
  ASSERT_EQ(stat(site.Device().c_str(), &port), 0);
  EXPECT_EQ(port.st_mode & 0777, 0660u);
  EXPECT_EQ(port.st_gid, pos.groups[0]);
  EXPECT_NE(port.st_uid, pos.uid);

  RunResult run = site.Call("/", {PosSite::Spool(spool, kMilk, pos.uid)}, &pos);
  ExpectOk(run, spool + "/result.txt");
  EXPECT_EQ(ItemsExecuted(site.Emu()), 2u);
  EXPECT_NE(site.Emu().Journal().find("Milk"), std::string::npos);
  EXPECT_EQ(JsonValue(site.Emu().State(), "receipts_closed"), "2");
  struct stat st;
  ASSERT_EQ(stat((spool + "/result.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, pos.uid) << "the POS user wrote its result";

  // Both runs are in both logs; the second one says once that it ran
  // without the marker.
  const std::string stdLog = ReadFileText(site.Dir().StdLog());
  const std::string dbgLog = ReadFileText(site.Dir().DbgLog());
  EXPECT_EQ(Count(stdLog, " started. Command line : "), 2u) << stdLog;
  EXPECT_EQ(Count(dbgLog, " started. Command line : "), 2u) << dbgLog;
  EXPECT_EQ(Count(dbgLog, "Running without the single-instance marker: can't open '" +
                              std::string(kMarker) + "' - Permission denied\n"),
            1u)
      << dbgLog;

  // A log that another user left without write access for the group is
  // refused visibly, before anything is printed.
  chmod(site.Dir().StdLog().c_str(), 0644);
  RunResult refused = site.Call("/", {PosSite::Spool(spool, kMilk, pos.uid)}, &pos);
  EXPECT_EQ(refused.exitCode, 2);
  EXPECT_EQ(refused.err, "zkr_kasb: Can't open file '" + site.Dir().StdLog() +
                             "' - Permission denied\n");
  EXPECT_EQ(ItemsExecuted(site.Emu()), 2u);
}

// A member of the log directory's group plants a symbolic link or a FIFO
// where a log or the marker belongs: the run, even as root, refuses it
// without touching the target or hanging, prints nothing, and says why.
// Once the plant is gone the next file runs.
TEST(PosServiceTest, PlantedLinkOrFifoInTheLogDirectory) {
  PosSite site;
  site.Configure({"StandardLog=2", "DbgErrorLog=2"});
  const std::string spool = site.Directory("spool");
  const std::string victim = site.Dir().File("victim.txt");
  WriteFileText(victim, "precious\n");
  const std::string markerPath = spool + "/" + kMarker;
  struct Case {
    std::string planted;
    bool fifo;
    std::string shownPath;  // as the message names it
    std::string reason;
  } cases[] = {
      {site.Dir().StdLog(), false, site.Dir().StdLog(),
       "Too many levels of symbolic links"},
      {site.Dir().DbgLog(), false, site.Dir().DbgLog(),
       "Too many levels of symbolic links"},
      {site.Dir().StdLog(), true, site.Dir().StdLog(), "Not a regular file"},
      {site.Dir().DbgLog(), true, site.Dir().DbgLog(), "Not a regular file"},
      {markerPath, false, kMarker, "Too many levels of symbolic links"},
      {markerPath, true, kMarker, "Not a regular file"},
  };
  size_t items = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.planted + (c.fifo ? " FIFO" : " link"));
    unlink(c.planted.c_str());  // the log of the last run
    if (c.fifo)
      ASSERT_EQ(mkfifo(c.planted.c_str(), 0666), 0);
    else
      ASSERT_EQ(symlink(victim.c_str(), c.planted.c_str()), 0);
    RunResult run = site.Call(spool, {PosSite::Spool(spool, kBread)}, nullptr, "", 20);
    EXPECT_EQ(run.exitCode, 2) << "-1 would be a hang";
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err,
              "zkr_kasb: Can't open file '" + c.shownPath + "' - " + c.reason + "\n");
    EXPECT_EQ(ReadFileText(victim), "precious\n");
    EXPECT_EQ(ItemsExecuted(site.Emu()), items) << "nothing printed";
    ASSERT_EQ(unlink(c.planted.c_str()), 0);

    ExpectOk(site.Call(spool, {PosSite::Spool(spool, kBread)}), spool + "/result.txt");
    EXPECT_EQ(ItemsExecuted(site.Emu()), ++items);
  }
}

// The result file cannot be written where the POS's command file is. The
// driver finds that out before it sends anything: the run ends with 2, says
// why, and the register has not been sent a single command. Sent again from
// a directory where the result can be written, the receipt prints once.
TEST(PosServiceTest, ResultDirectoryThatCannotBeWritten) {
  RunAsUser pos;
  if (!FindPosUser(pos)) GTEST_SKIP() << kNeedRoot;
  PlaceForUser place(pos);
  if (!place.WhyNot().empty()) GTEST_SKIP() << place.WhyNot();
  PosSite site(kPortOfTheGroup, &place);
  site.ShareLogsWithGroup(pos.groups[0]);
  site.Configure();
  const std::string locked = site.Directory("locked");  // root's, 0755
  const std::string own = site.Directory("spool", pos.uid);
  const std::string lostResult = "zkr_kasb: Unable to create result file '" + locked +
                                 "/result.txt' - " + "Permission denied\n";

  RunResult run = site.Call("/", {PosSite::Spool(locked, kBread)}, &pos);
  EXPECT_EQ(run.exitCode, 2);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, lostResult);
  EXPECT_FALSE(PathExists(locked + "/result.txt"));
  EXPECT_EQ(site.Emu().Commands(), "") << "a command reached the register";
  EXPECT_EQ(JsonValue(site.Emu().State(), "fiscal_mode"), "false");

  // A status query that cannot write its result has not succeeded either.
  RunResult status = site.Call("/", {PosSite::Spool(locked, "GET_STATUS\n")}, &pos);
  EXPECT_EQ(status.exitCode, 2);
  EXPECT_EQ(status.err, lostResult);

  // A run that fails anyway keeps its own code, and says both things.
  RunResult wrong = site.Call("/", {PosSite::Spool(locked, "NOT_A_COMMAND\n")}, &pos);
  EXPECT_EQ(wrong.exitCode, 1);
  EXPECT_EQ(wrong.err,
            "zkr_kasb: Unknown command : NOT_A_COMMAND (line: 1)\n" + lostResult);

  RunResult printed = site.Call("/", {PosSite::Spool(own, kBread, pos.uid)}, &pos);
  ExpectOk(printed, own + "/result.txt");
  EXPECT_EQ(ItemsExecuted(site.Emu()), 1u);
  EXPECT_EQ(Count(site.Emu().Journal(), "Bread"), 1u) << site.Emu().Journal();
  EXPECT_EQ(JsonValue(site.Emu().State(), "receipts_closed"), "1");
}

// Every name the file system allows is a result name the driver can write:
// its temporary file must not need a longer one.
TEST(PosServiceTest, LongestResultNamesAreWritten) {
  PosSite site;
  const std::string spool = site.Directory("spool");
  for (size_t length : {247u, 248u, 255u}) {
    SCOPED_TRACE(length);
    const std::string name(length, 'r');
    site.Configure({"ResultFileName=" + name});
    ExpectOk(site.Call(spool, {PosSite::Spool(spool, kBread)}), spool + "/" + name);
  }
  EXPECT_EQ(ItemsExecuted(site.Emu()), 3u);
}

// Two POS processes send files to one register at the same moment, each
// from its own spool directory. With logs of their own, the one that comes
// second finds the port taken: it fails cleanly, prints nothing and says
// why; the next file of each runs.
TEST(PosServiceTest, TwoPosProcessesWithTheirOwnLogsOnOneRegister) {
  PosSite site;
  site.Configure();
  const std::string spoolA = site.Directory("a"), spoolB = site.Directory("b");
  const std::string logA = site.Directory("a/log"), logB = site.Directory("b/log");
  const std::string slowBread =
      "SALE: DEPTNR=1; NAME=Bread; AMOUNT=3\n"
      "PAUSE: SECONDS=3\nTENDER\n";

  auto first = std::async(std::launch::async, [&] {
    return site.Call(spoolA, {PosSite::Spool(spoolA, slowBread)}, nullptr, logA);
  });
  ASSERT_TRUE(WaitForItems(site.Emu(), 1)) << "the first file reached the register";
  RunResult second = site.Call(spoolB, {PosSite::Spool(spoolB, kMilk)}, nullptr, logB);
  RunResult firstRun = first.get();

  ExpectOk(firstRun, spoolA + "/result.txt");
  const std::string inUse =
      "Serial port " + site.Device() + " is in use by another program";
  EXPECT_EQ(second.exitCode, 2);
  EXPECT_EQ(second.out, "");
  EXPECT_EQ(second.err, "zkr_kasb: " + inUse + "\n");
  EXPECT_EQ(ReadFileText(spoolB + "/result.txt"),
            "[ZKR_KASB]\nResultCode=2\nMessage=" + inUse + "\nErrorCode=50\nNext=retry");
  EXPECT_EQ(ItemsExecuted(site.Emu()), 1u);
  EXPECT_EQ(site.Emu().Journal().find("Milk"), std::string::npos);

  ExpectOk(site.Call(spoolA, {PosSite::Spool(spoolA, kBread)}, nullptr, logA),
           spoolA + "/result.txt");
  ExpectOk(site.Call(spoolB, {PosSite::Spool(spoolB, kMilk)}, nullptr, logB),
           spoolB + "/result.txt");
  EXPECT_EQ(ItemsExecuted(site.Emu()), 3u);
  EXPECT_EQ(JsonValue(site.Emu().State(), "receipts_closed"), "3");
}

// Two POS processes sharing the log directory, as they do on one machine:
// the second run waits until the first has finished with the logs, so the
// first one's cut never takes the second one's lines, and each run's kept
// lines stand together. Their files reach the register one after the other.
TEST(PosServiceTest, TwoPosProcessesSharingTheLogsTakeTurns) {
  PosSite site;
  site.Configure({"StandardLog=1", "DbgErrorLog=1"});
  const std::string spoolA = site.Directory("a"), spoolB = site.Directory("b");
  const std::string slowBread =
      "SALE: DEPTNR=1; NAME=Bread; AMOUNT=3\n"
      "PAUSE: SECONDS=2\nTENDER\n";
  // The second run opens the port the moment the first lets go of the logs,
  // before the emulator can set its terminal back. A pseudo-terminal cannot
  // hold parity, and the system refuses settings (EINVAL) that would change
  // nothing else, so the second POS's register line runs at another speed,
  // as it may on a real site; a real port takes either.
  const std::string iniB = site.Dir().File("b.ini");
  WriteFileText(iniB, ReadFileText(site.Dir().Ini()) +
                          "ComSettings=baud=9600 parity=o data=8 stop=1\n");
  const std::string work = site.Directory("work");
  struct Case {
    std::string fileB;
    bool sameWorkingDirectory;  // the second run must not find the marker taken
    int exitB;
    size_t itemsB;
  } cases[] = {
      // The first run succeeds and cuts its debug lines, the second fails
      // and keeps them: they must all be there.
      {"NOT_A_COMMAND\n", false, 1, 0},
      {kMilk, false, 0, 1},
      {kMilk, true, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fileB + (c.sameWorkingDirectory ? " same directory" : ""));
    const std::string cwdA = c.sameWorkingDirectory ? work : spoolA;
    const std::string cwdB = c.sameWorkingDirectory ? work : spoolB;
    unlink(site.Dir().StdLog().c_str());
    unlink(site.Dir().DbgLog().c_str());
    const size_t before = ItemsExecuted(site.Emu());
    const size_t paperBefore = site.Emu().Journal().size();
    const std::string cmdA = PosSite::Spool(spoolA, slowBread);
    const std::string cmdB = PosSite::Spool(spoolB, c.fileB);
    auto first = std::async(std::launch::async, [&] { return site.Call(cwdA, {cmdA}); });
    ASSERT_TRUE(WaitForItems(site.Emu(), before + 1));
    RunResult second = site.Call(cwdB, {cmdB}, nullptr, "", 60, iniB);
    RunResult firstRun = first.get();

    ExpectOk(firstRun, spoolA + "/result.txt");
    EXPECT_EQ(second.exitCode, c.exitB) << second.err;
    EXPECT_EQ(ItemsExecuted(site.Emu()), before + 1 + c.itemsB);
    const std::string paper = site.Emu().Journal().substr(paperBefore);
    EXPECT_EQ(Count(paper, "Milk"), c.itemsB);
    if (c.itemsB > 0) {
      EXPECT_LT(paper.find("CLOSED"), paper.find("Milk")) << paper;
    }

    // The standard log keeps both runs, one whole block after the other;
    // the debug log keeps only the failed run, whole.
    const TextPattern dot("[.]");
    const std::string quotedA = dot.Replace(cmdA, "\\.");
    const std::string quotedB = dot.Replace(cmdB, "\\.");
    const std::string stamp = "[0-9. :]{23}  ";
    const std::string start = "\n" + stamp + "ZKR_KASB v" +
                              dot.Replace(ProjectVersion, "\\.") +
                              " started\\. Command line : \"[^\"]*\" ";
    const std::string startA = start + quotedA + "\n";
    const std::string startB = start + quotedB + "\n";
    const std::string stdLog = ReadFileText(site.Dir().StdLog());
    EXPECT_TRUE(TextPattern(startA + "(" + stamp + "[^\n]*\n)+" + startB + "(" + stamp +
                            "[^\n]*\n)*")
                    .Matches(stdLog))
        << stdLog;
    if (c.exitB != 0) {
      const std::string dbgLog = ReadFileText(site.Dir().DbgLog());
      EXPECT_TRUE(TextPattern(startB + "[\\s\\S]*").Matches(dbgLog))
          << "only the failed run, from its start: " << dbgLog;
      EXPECT_NE(dbgLog.find("Unknown command : NOT_A_COMMAND (line: 1)"),
                std::string::npos)
          << dbgLog;
    } else {
      EXPECT_FALSE(PathExists(site.Dir().DbgLog()));
    }
  }
}

// Every kind of failure tells the POS why on standard error, in one line,
// whatever the log levels (here the defaults, which keep nothing), and
// prints nothing it should not; success says nothing at all.
TEST(PosServiceTest, EveryFailureSaysWhyOnStandardError) {
  PosSite site;
  const std::string spool = site.Directory("spool");
  const std::string work = site.Directory("work");
  const std::string cmd = spool + "/cmd.txt";
  ScriptedPeer silent;  // a terminal where no register answers
  int heldMarker = -1;

  struct Case {
    std::string name;
    std::function<void()> prepare;
    std::vector<std::string> keys;
    std::string file;
    std::vector<std::string> args;  // the command file when empty
    std::string logDir;
    int exitCode;
    std::string message;  // "" for success
    size_t itemsPrinted;
    // The previous run's result is left in place: the run could not know
    // the result's name, or it is a second instance, whose result belongs
    // to the instance running. Every other run leaves its own or none.
    bool oldResultStays = false;
  } cases[] = {
      {"success", [] {}, {}, kBread, {}, "", 0, "", 1},
      {"command line",
       [] {},
       {},
       kBread,
       {"/X", cmd},
       "",
       2,
       "Wrong command line format (use /? for help)",
       0,
       true},
      {"unreadable configuration",
       [&] {
         unlink(site.Dir().Ini().c_str());
         mkdir(site.Dir().Ini().c_str(), 0755);
       },
       {},
       kBread,
       {},
       "",
       2,
       "Can't read INI-file '" + site.Dir().Ini() + "' - Is a directory",
       0,
       true},
      {"no configuration: no serial port",
       [&] { rmdir(site.Dir().Ini().c_str()); },
       {},
       kBread,
       {},
       "",
       2,
       "Serial port number is missing",
       0,
       true},
      {"unknown code page",
       [] {},
       {"CodePage=XYZ"},
       kBread,
       {},
       "",
       2,
       "INI-file contains unknown codepage : 'XYZ'",
       0},
      {"log directory missing",
       [] {},
       {},
       kBread,
       {},
       site.Dir().File("nolog"),
       2,
       "Can't open file '" + site.Dir().File("nolog") +
           "/zkr_kasb.log' - No such file or directory",
       0},
      {"marker is not a file",
       [&] { mkfifo((work + "/" + kMarker).c_str(), 0666); },
       {},
       kBread,
       {},
       "",
       2,
       "Can't open file 'zkr_kasb.started.tmp' - Not a regular file",
       0},
      {"second instance",
       [&] {
         unlink((work + "/" + kMarker).c_str());
         heldMarker =
             open((work + "/" + kMarker).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
         flock(heldMarker, LOCK_EX);
       },
       {},
       kBread,
       {},
       "",
       2,
       "Another instance of driver is already running",
       0,
       true},
      {"command file missing",
       [&] {
         close(heldMarker);
         unlink((work + "/" + kMarker).c_str());
       },
       {},
       "",
       {spool + "/none.txt"},
       "",
       1,
       "Can't open file '" + spool + "/none.txt' - No such file or directory",
       0},
      {"command file wrong",
       [] {},
       {},
       "SALE: DEPTNR=1; AMOUNT=.\nTENDER\n",
       {},
       "",
       1,
       "Wrong number format (line: 1)",
       0},
      {"port held by another program",
       [&] { site.HoldPort(); },
       {},
       kBread,
       {},
       "",
       2,
       "Serial port " + site.Device() + " is in use by another program",
       0},
      {"bad port settings",
       [&] { site.ReleasePort(); },
       {"ComSettings=parity=x"},
       kBread,
       {},
       "",
       2,
       "Bad serial port setup parameters - parity=x",
       0},
      {"no register answers",
       [] {},
       {"ComDevice=" + silent.SlavePath()},
       kBread,
       {},
       "",
       2,
       "ECR is missing or in OFF state",
       0},
      {"keylock",
       [&] { site.Emu().Control("keylock 3"); },
       {},
       kBread,
       {},
       "",
       2,
       "Incorrect keylock position. Please set keylock in REG position",
       0},
      {"result cannot be written",
       [&] {
         site.Emu().Control("keylock 2");
         unlink((spool + "/result.txt").c_str());  // the last run's
         mkdir((spool + "/result.txt").c_str(), 0755);
       },
       {},
       kBread,
       {},
       "",
       2,
       "Unable to create result file '" + spool + "/result.txt' - Is a directory",
       0},
      {"refused after printing began",
       [&] { rmdir((spool + "/result.txt").c_str()); },
       {},
       "SALE: DEPTNR=1; AMOUNT=1\nSALE: DEPTNR=99; AMOUNT=1\nTENDER\n",
       {},
       "",
       101,
       "Fiscal command execution error (line: 2)",
       1},
  };
  const std::string result = spool + "/result.txt";
  const std::string oldResult = "[ZKR_KASB]\nResultCode=0\nMessage=OK\nLastReceiptNo=77";
  auto resultLeft = [&] {
    struct stat st;
    return lstat(result.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? ReadFileText(result)
                                                                  : std::string();
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    site.Configure(c.keys);
    c.prepare();
    if (!c.file.empty()) PosSite::Spool(spool, c.file);
    struct stat st;
    if (lstat(result.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
      WriteFileText(result, oldResult);
    const size_t before = ItemsExecuted(site.Emu());
    RunResult run =
        site.Call(work, c.args.empty() ? std::vector<std::string>{cmd} : c.args, nullptr,
                  c.logDir, 30);
    EXPECT_EQ(run.exitCode, c.exitCode);
    EXPECT_EQ(run.err, c.message.empty() ? "" : "zkr_kasb: " + c.message + "\n");
    EXPECT_EQ(run.out, c.name == "second instance" ? c.message : "");
    EXPECT_EQ(ItemsExecuted(site.Emu()), before + c.itemsPrinted);
    const std::string left = resultLeft();
    if (c.oldResultStays) {
      EXPECT_EQ(left, oldResult);
    } else {
      EXPECT_NE(left, oldResult) << "the previous run's result passes for this one's";
      if (!left.empty()) {
        EXPECT_EQ(ResultValue(left, "ResultCode"), std::to_string(c.exitCode)) << left;
      }
    }
  }
}
