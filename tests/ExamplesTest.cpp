// The sample command files of docs/examples and every example of the
// manual, run against the emulator, so that the documentation cannot drift
// from the program: each must run as the documentation says it does.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <sstream>

#include "TestSupport.h"
#include "fiscal/FiscalCommandProcessor.h"

namespace {

const std::string kDocs = std::string(ZKR_SOURCE_DIR) + "/docs";

struct Example {
  std::string origin;  // file, or file:line of the block in the manual
  std::string text;    // the command file
};

std::vector<Example> ExampleFiles() {
  std::vector<Example> examples;
  for (const auto& entry : std::filesystem::directory_iterator(kDocs + "/examples"))
    if (entry.path().extension() == ".txt")
      examples.push_back({entry.path().filename().string(), ReadFileText(entry.path())});
  std::sort(examples.begin(), examples.end(),
            [](const Example& a, const Example& b) { return a.origin < b.origin; });
  return examples;
}

// The command files of a markdown document: the blocks fenced with ```zkr,
// in document order.
std::vector<Example> ManualBlocks(const std::string& name) {
  std::vector<Example> blocks;
  std::istringstream in(ReadFileText(kDocs + "/" + name));
  bool inside = false;
  int lineNumber = 0;
  for (std::string line; std::getline(in, line);) {
    ++lineNumber;
    if (!inside && line == "```zkr") {
      inside = true;
      blocks.push_back({name + ":" + std::to_string(lineNumber), ""});
    } else if (inside && line == "```") {
      inside = false;
    } else if (inside) {
      blocks.back().text += line + "\n";
    }
  }
  EXPECT_FALSE(inside) << name << ": unterminated ```zkr block";
  return blocks;
}

// The command names of a file, in order, comments and empty lines skipped.
std::vector<std::string> CommandNames(const std::string& text) {
  std::vector<std::string> names;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    size_t begin = line.find_first_not_of(" \t\r");
    if (begin == std::string::npos || line[begin] == '#') continue;
    std::string name = line.substr(begin, line.find_first_of(": \t\r", begin) - begin);
    std::transform(name.begin(), name.end(), name.begin(), ::toupper);
    names.push_back(name);
  }
  return names;
}

// Runs the examples one after the other against one emulator, as a POS
// would send them: each must succeed, and a file whose last command is
// CONTINUE or CONTINUE_MANUALLY leaves its receipt open (after the latter
// the cashier closes it at the register). A file that holds only EXIT does
// nothing: exit code 1 and no result file.
void RunInOrder(const std::vector<Example>& examples) {
  ASSERT_FALSE(examples.empty());
  TempDir dir;
  Emulator emulator(dir);
  dir.WriteIni({"ComDevice=" + emulator.Device(), "ResultFileName=result.txt",
                "DbgErrorLog=2", "CmdTimeout_Default=3000", "GarbageSleepTime=20",
                "NakSleepTime=10", "ComRTTC=300"});
  for (const Example& example : examples) {
    SCOPED_TRACE(example.origin + ":\n" + example.text);
    std::vector<std::string> names = CommandNames(example.text);
    ASSERT_FALSE(names.empty());
    dir.Write("cmd.txt", example.text);
    std::filesystem::remove(dir.File("result.txt"));
    std::filesystem::remove(dir.DbgLog());
    RunResult run = RunDriverOn(emulator, dir, {"cmd.txt"});
    if (names == std::vector<std::string>{"EXIT"}) {
      EXPECT_EQ(run.exitCode, 1);
      EXPECT_FALSE(PathExists(dir.File("result.txt")));
      continue;
    }
    const std::string result = dir.Read("result.txt");
    const bool leftOpen =
        names.back() == "CONTINUE" || names.back() == "CONTINUE_MANUALLY";
    const std::string expected = std::string("[ZKR_KASB]\nResultCode=0\nMessage=") +
                                 (leftOpen ? "Receipt not finished" : "OK");
    EXPECT_EQ(run.exitCode, 0) << result << "\n" << ReadFileText(dir.DbgLog());
    EXPECT_EQ(result.rfind(expected, 0), 0u) << result << "\n"
                                             << ReadFileText(dir.DbgLog());
    // The cashier finishes what was left to the register's keyboard.
    if (names.back() == "CONTINUE_MANUALLY") emulator.Control("close-receipt");
  }
  // Nothing is left open after the last example.
  dir.Write("cmd.txt", "GET_STATUS\n");
  RunResult status = RunDriverOn(emulator, dir, {"cmd.txt"});
  EXPECT_EQ(status.exitCode, 0);
  EXPECT_EQ(dir.Read("result.txt").rfind("[ZKR_KASB]\nResultCode=0\nMessage=OK\n", 0), 0u)
      << dir.Read("result.txt");
}

TEST(ExamplesTest, SampleCommandFilesRunAsDocumented) { RunInOrder(ExampleFiles()); }

TEST(ExamplesTest, EveryExampleOfTheManualRunsAsDocumented) {
  RunInOrder(ManualBlocks("manual.md"));
}

size_t Count(const std::string& text, const std::string& word) {
  size_t n = 0;
  for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1))
    ++n;
  return n;
}

// The manual's procedure after exit code 101: the second item of a receipt
// never reaches the register, GET_STATUS shows the open receipt and whether
// the register is still in fiscal mode, and what can finish it depends on
// KeepEcrBlockedAfterError. Whatever the way, the
// first item is printed once and the receipt ends up closed.
TEST(ExamplesTest, RecoveryAfterExitCode101WorksAsTheManualDescribes) {
  const std::string sale =
      "SALE: DEPTNR=1; NAME=Bread; AMOUNT=1.50\n"
      "SALE: DEPTNR=2; NAME=Milk; AMOUNT=0.89\n"
      "TENDER: MEDIA=CASH; AMOUNT=5.00\n";
  const std::string rest =
      "CONTINUE\n"
      "SALE: DEPTNR=2; NAME=Milk; AMOUNT=0.89\n"
      "TENDER: MEDIA=CASH; AMOUNT=5.00\n";
  const std::string handOver = "CONTINUE\nCONTINUE_MANUALLY\n";
  const std::string none;
  struct Case {
    const char* keepAfterError;
    const std::string& follow;  // the file the POS sends after GET_STATUS, if any
    int followExit;
    const char* resultTail;  // how that file's result ends
    bool cashierCloses;      // the receipt is then finished at the register
    const char* statusNext;  // the step the status names for the open receipt
  } cases[] = {
      // The driver gave the keyboard back: the cashier finishes the receipt.
      {"0", none, 0, "", true, "cashier"},
      // A file that tries all the same is refused before anything is sent.
      {"0", rest, 2,
       "Message=Receipt cannot be continued from the computer - finish it at the "
       "register\nErrorCode=109\nNext=cashier",
       true, "cashier"},
      {"1", rest, 0, "Message=OK\nLastReceiptNo=1\nNext=none", false, "check-register"},
      {"1", handOver, 0,
       "Message=Receipt not finished\nCurrentReceiptNo=1\nSubtotal=1.50\nNext=cashier",
       true, "check-register"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("KeepEcrBlockedAfterError=") + c.keepAfterError +
                 ", then:\n" + c.follow);
    TempDir dir;
    // A model without journal time, so that lost answers cost only the
    // short time-out.
    Emulator emulator(dir, {"--model", "4200T"});
    dir.WriteIni({"ComDevice=" + emulator.Device(), "ResultFileName=result.txt",
                  "CmdTimeout_Default=300", "GarbageSleepTime=20", "NakSleepTime=10",
                  "ComRTTC=300", "DbgErrorLog=1",
                  std::string("KeepEcrBlockedAfterError=") + c.keepAfterError});
    auto run = [&](const std::string& text) {
      dir.Write("cmd.txt", text);
      std::filesystem::remove(dir.File("result.txt"));
      RunResult r = RunDriverOn(emulator, dir, {"cmd.txt"});
      return std::make_pair(r.exitCode, dir.Read("result.txt"));
    };
    const std::string header = "[ZKR_KASB]\nResultCode=";

    emulator.Control("fault lost@in-data/B3:2+");  // department sales from the second on
    auto failed = run(sale);
    EXPECT_EQ(failed.first, 101);
    EXPECT_EQ(failed.second,
              header + "101\nMessage=Send error\nErrorCode=151\nNext=check-register");
    emulator.Control("fault clear");

    auto status = run("GET_STATUS\n");
    EXPECT_EQ(status.second,
              header +
                  "0\nMessage=Receipt not finished\nCurrentReceiptNo=1\nSubtotal=1.50" +
                  "\nFiscalMode=" + c.keepAfterError + "\nNext=" + c.statusNext);

    if (!c.follow.empty()) {
      auto follow = run(c.follow);
      EXPECT_EQ(follow.first, c.followExit);
      EXPECT_EQ(follow.second,
                header + std::to_string(c.followExit) + "\n" + c.resultTail);
    }
    if (c.cashierCloses) emulator.Control("close-receipt");

    status = run("GET_STATUS\n");
    EXPECT_EQ(status.second,
              header + "0\nMessage=OK\nLastReceiptNo=1\nFiscalMode=0\nNext=none");
    EXPECT_EQ(Count(emulator.Journal(), "Bread"), 1u) << emulator.Journal();
  }
}

// The manual shows every command at work at least once.
TEST(ExamplesTest, ManualHasAnExampleOfEveryCommand) {
  std::set<std::string> shown;
  for (const Example& block : ManualBlocks("manual.md"))
    for (const std::string& name : CommandNames(block.text)) shown.insert(name);
  for (const zkr::FiscalCommandInfo& command : zkr::FiscalCommandProcessor_Commands())
    EXPECT_EQ(shown.count(command.name), 1u)
        << command.name << " has no example in the manual";
}

}  // namespace
