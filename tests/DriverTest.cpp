// The rules of the driver's command line, in-process: which arguments are
// options, which the command file, and what a mistake anywhere means.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <climits>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "app/Driver.h"
#include "base/Scoped.h"
#include "config/Defaults.h"

using namespace zkr;

namespace {

TEST(DriverTest, CommandLineRules) {
  // Exactly one outcome is expected per row: the flags are compared for equality below, so a row
  // also fails when a second flag is set. Runs means that none of them is.
  enum Outcome { Runs, GivesUp, Usage, Help, Version, Wrong };
  struct Case {
    std::vector<std::string> args;
    Outcome outcome;
    // Checked for wrong lines too, as are the file and the id: "/S" alone is wrong but still gives
    // ServerMode. When several modes are given the last one counts, so "/S", "/S2" gives
    // OldServerMode.
    ExecutionMode mode;
    const char* cmdFile;  // as the run takes it
    const char* requestId;
  } cases[] = {
      {{}, Usage, Single, "", ""},
      {{"cmd.txt"}, Runs, Single, "cmd.txt", ""},
      {{"pos\\in\\cmd.txt"}, Runs, Single, "pos/in/cmd.txt", ""},
      {{"/var/spool/pos/cmd.txt"}, Runs, Single, "/var/spool/pos/cmd.txt", ""},
      {{"/cmd.txt"}, Runs, Single, "/cmd.txt", ""},
      {{"cmd.txt", "/?"}, Usage, Single, "cmd.txt", ""},
      {{"/X", "/?"}, Wrong, Single, "", ""},
      {{"-h"}, Help, Single, "", ""},
      {{"--help", "/X"}, Help, Single, "", ""},
      {{"cmd.txt", "--version"}, Version, Single, "cmd.txt", ""},
      {{"--version"}, Version, Single, "", ""},
      {{"-H"}, Wrong, Single, "", ""},
      {{"/"}, Wrong, Single, "", ""},
      {{"-"}, Wrong, Single, "", ""},
      {{"a.txt", "b.txt"}, Wrong, Single, "a.txt", ""},
      {{"/S"}, Wrong, ServerMode, "", ""},
      {{"-s2", "cmd.txt"}, Runs, OldServerMode, "cmd.txt", ""},
      {{"/S", "/S2", "cmd.txt"}, Runs, OldServerMode, "cmd.txt", ""},
      {{"/s2", "-S", "cmd.txt"}, Runs, ServerMode, "cmd.txt", ""},
      {{"--request-id", "till3:451", "cmd.txt"}, Runs, Single, "cmd.txt", "till3:451"},
      {{"cmd.txt", "--request-id", "till3:451"}, Wrong, Single, "cmd.txt", ""},
      {{"--request-id"}, Wrong, Single, "", ""},
      {{"--request-id", "-bad", "cmd.txt"}, Wrong, Single, "", ""},
      {{"--request-id", "a", "/S", "cmd.txt"}, Wrong, ServerMode, "cmd.txt", "a"},
      // A give-up names its request and no command file.
      {{"--request-id", "a", "--give-up"}, GivesUp, Single, "", "a"},
      {{"--give-up", "--request-id", "a"}, GivesUp, Single, "", "a"},
      {{"--give-up"}, Wrong, Single, "", ""},
      {{"--give-up", "cmd.txt"}, Wrong, Single, "cmd.txt", ""},
      {{"--give-up", "--request-id", "a", "cmd.txt"}, Wrong, Single, "cmd.txt", "a"},
      {{"--request-id", "a", "--give-up", "/S"}, Wrong, ServerMode, "", "a"},
  };
  for (const Case& c : cases) {
    std::string shown;
    for (const std::string& a : c.args) shown += " [" + a + "]";
    // Names the failing row by its arguments; the brackets show where each one begins and ends.
    SCOPED_TRACE(shown);
    const CommandLineRequest request = ParseCommandLine(c.args);
    EXPECT_EQ(request.showUsage, c.outcome == Usage);
    EXPECT_EQ(request.showHelp, c.outcome == Help);
    EXPECT_EQ(request.showVersion, c.outcome == Version);
    EXPECT_EQ(request.wrong, c.outcome == Wrong);
    // `giveUp` by itself is not pinned for a wrong line such as "--give-up", "cmd.txt"; it counts
    // only when `wrong` is clear.
    EXPECT_EQ(request.giveUp && !request.wrong, c.outcome == GivesUp);
    // True for a give-up as well, although it names no file, but false in both server modes:
    // "-s2", "cmd.txt" is a valid line and still expects false here.
    EXPECT_EQ(request.RunsCommandFile(),
              (c.outcome == Runs || c.outcome == GivesUp) && c.mode == Single);
    EXPECT_EQ(request.execMode, c.mode);
    EXPECT_EQ(request.cmdFileName, c.cmdFile);
    EXPECT_EQ(request.requestId, c.requestId);
  }
}

TEST(DriverTest, LoggedCommandLineAndUsage) {
  char prog[] = "/usr/bin/zkr_kasb";
  char file[] = "in\\cmd.txt";
  // A conversion specifier as an argument shows that the text is copied and not used as a format.
  char option[] = "%s";
  char* argv[] = {prog, file, option, nullptr};
  // Only the program name is quoted, and the backslash stays as typed, whereas ParseCommandLine
  // turns it into a slash.
  EXPECT_EQ(GetCommandLine(3, argv), "\"/usr/bin/zkr_kasb\" in\\cmd.txt %s");
  // The count decides, not the array: with 0 the filled `argv` must not show up, and an empty
  // quoted name remains.
  EXPECT_EQ(GetCommandLine(0, argv), "\"\"");

  const std::string usage = UsageText();
  EXPECT_EQ(usage.compare(0, VersionLine().size(), VersionLine()), 0);
  EXPECT_NE(VersionLine().find("ZKR_KASB version "), std::string::npos);
  EXPECT_NE(usage.find("\n\nUsage:  ZKR_KASB.EXE cmdfile [option]\n\n"),
            std::string::npos);
  const std::string last =
      "\n  /S2  - server mode compatible with ZKR8800S and Omron RS2810\n";
  // Compares the tail, so nothing may follow the /S2 line.
  EXPECT_EQ(usage.substr(usage.size() - last.size()), last);
}

// The working directory of one test, given back afterwards: the marker is
// a name in the current directory.
class ScopedCwd {
 public:
  explicit ScopedCwd(const std::string& dir) {
    char buffer[PATH_MAX];
    // If this fails, `saved_` stays empty and the destructor leaves the directory as it is.
    if (getcwd(buffer, sizeof buffer) != nullptr) saved_ = buffer;
    // ADD_FAILURE records the failure and goes on; the ASSERT macros return from the function and
    // cannot be used in a constructor.
    if (chdir(dir.c_str()) != 0) ADD_FAILURE() << "chdir " << dir;
  }
  ~ScopedCwd() {
    if (!saved_.empty() && chdir(saved_.c_str()) != 0) ADD_FAILURE() << "chdir back";
  }
  // A copy would change the directory back a second time, at the end of its own life.
  ScopedCwd(const ScopedCwd&) = delete;
  ScopedCwd& operator=(const ScopedCwd&) = delete;

 private:
  std::string saved_;
};

struct ProcessOutcome {
  int exitCode;
  std::string out;     // standard output
  std::string stdLog;  // what the standard log kept
};

// The driver's whole process run in this one: its own configuration, logs,
// state and working directory.
ProcessOutcome RunInProcess(const TempDir& dir, std::vector<std::string> args) {
  // These guards need names: an unnamed temporary would end with its own statement, before the
  // driver runs.
  ScopedEnv ini("ZKR_KASB_INI", dir.Ini());
  ScopedEnv logs("ZKR_KASB_LOG_DIR", dir.LogDir());
  ScopedEnv state("ZKR_KASB_STATE_DIR", dir.StateDir());
  // Relative names in the arguments and the configuration, and the marker, are resolved against
  // this directory.
  ScopedCwd cwd(dir.Path());
  // Stands in for argv[0], which the logged command line shows in quotes. `args` is a copy, so the
  // caller's list keeps its contents.
  args.insert(args.begin(), "zkr_kasb");
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  // The pointers lead into the strings of `args`, which must not be changed from here until the
  // driver returns.
  for (std::string& a : args) argv.push_back(&a[0]);
  // Ends the array as main's argv does; the count passed below leaves it out.
  argv.push_back(nullptr);
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  ProcessOutcome outcome;
  outcome.exitCode = Driver_Run(int(args.size()), argv.data());
  outcome.out = testing::internal::GetCapturedStdout();
  // Ends the capture and drops the text. Only one capture of a stream may be open at a time, so
  // leaving it open would break the next call.
  testing::internal::GetCapturedStderr();
  outcome.stdLog = ReadFileText(dir.StdLog());
  return outcome;
}

// The rules around the run, in-process: the exit code, what the console
// shows and what the standard log keeps, and no marker left behind.
TEST(DriverTest, ProcessOutcomes) {
  // The two rows with CodePage=XY belong together: "--version" still succeeds under a
  // configuration that makes "cmd.txt" end with 2. A missing command file gives 1, unlike the
  // mistakes in command line or configuration.
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> ini;
    int exitCode;
    const char* out;     // the start of standard output
    const char* logged;  // in the standard log; "" for nothing kept
  } cases[] = {
      {{},
       {"StandardLog=1"},
       0,
       "ZKR_KASB version ",
       "started. Command line : \"zkr_kasb\"\n"},
      {{"--version"}, {"StandardLog=1", "CodePage=XY"}, 0, "ZKR_KASB version ", ""},
      {{"--help"}, {"StandardLog=1"}, 0, "ZKR_KASB version ", ""},
      {{"/X"}, {"StandardLog=1"}, 2, "", "Wrong command line format (use /? for help)\n"},
      {{"/S", "cmd.txt"},
       {"StandardLog=1"},
       2,
       "",
       "Unable to start server mode. Result file not specified\n"},
      {{"cmd.txt"},
       {"StandardLog=1", "CodePage=XY"},
       2,
       "",
       "INI-file contains unknown codepage : 'XY'\n"},
      {{"missing.txt"}, {"ResultFileName=result.txt"}, 1, "", ""},
  };
  for (const Case& c : cases) {
    std::string shown;
    for (const std::string& a : c.args) shown += " [" + a + "]";
    SCOPED_TRACE(shown);
    // A fresh directory for each row, so that no log text or marker from an earlier one can decide
    // the checks.
    TempDir dir;
    dir.WriteIni(c.ini);
    const ProcessOutcome outcome = RunInProcess(dir, c.args);
    EXPECT_EQ(outcome.exitCode, c.exitCode);
    // Compares only the beginning. An empty `out` therefore matches whatever was printed, and such
    // rows say nothing about standard output.
    EXPECT_EQ(outcome.out.compare(0, strlen(c.out), c.out), 0) << outcome.out;
    if (*c.logged == '\0')
      EXPECT_EQ(outcome.stdLog, "");
    else
      EXPECT_NE(outcome.stdLog.find(c.logged), std::string::npos) << outcome.stdLog;
    EXPECT_FALSE(PathExists(dir.File(markerFileName)));
  }
}

// A second instance leaves at once with exit code 2, says so, and keeps its
// log lines whatever the levels; the other instance's marker stays.
TEST(DriverTest, SecondInstanceLeavesTheFirstAlone) {
  TempDir dir;
  // No keys at all, so unlike the rows above that expect log text, StandardLog is not set here.
  dir.WriteIni({});
  dir.Write(markerFileName, "");
  // The test plays the first instance. A flock lock belongs to the open file description and not
  // to the process, so it also conflicts with a separate open of the marker in this same process.
  ScopedFd held(open(dir.File(markerFileName).c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(held.IsOpen());
  // Fatal, since without the lock the rest would prove nothing; LOCK_NB makes it fail instead of
  // waiting.
  ASSERT_EQ(flock(held.Get(), LOCK_EX | LOCK_NB), 0);
  const ProcessOutcome outcome = RunInProcess(dir, {"cmd.txt"});
  EXPECT_EQ(outcome.exitCode, 2);
  // The whole output is compared, so neither a version line nor a line end may come with the
  // message.
  EXPECT_EQ(outcome.out, "Another instance of driver is already running");
  EXPECT_NE(outcome.stdLog.find("started. Command line : \"zkr_kasb\" cmd.txt\n"),
            std::string::npos)
      << outcome.stdLog;
  EXPECT_TRUE(PathExists(dir.File(markerFileName)));
}

}  // namespace
