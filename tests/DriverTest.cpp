// The rules of the driver's command line, in-process: which arguments are
// options, which the command file, and what a mistake anywhere means.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/Driver.h"

using namespace zkr;

namespace {

TEST(DriverTest, CommandLineRules) {
  enum Outcome { Runs, Usage, Version, Wrong };
  struct Case {
    std::vector<std::string> args;
    Outcome outcome;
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
      {{"-h"}, Usage, Single, "", ""},
      {{"--help", "/X"}, Usage, Single, "", ""},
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
  };
  for (const Case& c : cases) {
    std::string shown;
    for (const std::string& a : c.args) shown += " [" + a + "]";
    SCOPED_TRACE(shown);
    const CommandLineRequest request = ParseCommandLine(c.args);
    EXPECT_EQ(request.showUsage, c.outcome == Usage);
    EXPECT_EQ(request.showVersion, c.outcome == Version);
    EXPECT_EQ(request.wrong, c.outcome == Wrong);
    EXPECT_EQ(request.RunsCommandFile(), c.outcome == Runs && c.mode == Single);
    EXPECT_EQ(request.execMode, c.mode);
    EXPECT_EQ(request.cmdFileName, c.cmdFile);
    EXPECT_EQ(request.requestId, c.requestId);
  }
}

TEST(DriverTest, LoggedCommandLineAndUsage) {
  char prog[] = "/usr/bin/zkr_kasb";
  char file[] = "in\\cmd.txt";
  char option[] = "%s";
  char* argv[] = {prog, file, option, nullptr};
  EXPECT_EQ(GetCommandLine(3, argv), "\"/usr/bin/zkr_kasb\" in\\cmd.txt %s");
  EXPECT_EQ(GetCommandLine(0, argv), "\"\"");

  const std::string usage = UsageText();
  EXPECT_EQ(usage.compare(0, VersionLine().size(), VersionLine()), 0);
  EXPECT_NE(VersionLine().find("ZKR_KASB version "), std::string::npos);
  EXPECT_NE(usage.find("\n\nUsage:  ZKR_KASB.EXE cmdfile [option]\n\n"),
            std::string::npos);
  const std::string last =
      "\n  /S2  - server mode compatible with ZKR8800S and Omron RS2810\n";
  EXPECT_EQ(usage.substr(usage.size() - last.size()), last);
}

}  // namespace
