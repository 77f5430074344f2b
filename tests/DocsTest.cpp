// The documents held to the code: the options the driver takes and the
// messages it writes, as the man page and the manual quote them, and the
// advice on log rotation against the rule the package ships.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "TestSupport.h"
#include "app/ServerMode.h"
#include "base/ErrorCodes.h"
#include "config/DriverOptions.h"
#include "run/NextStep.h"

using namespace zkr;

namespace {

std::string Source(const std::string& relative) {
  std::string text = ReadFileText(std::string(ZKR_SOURCE_DIR) + "/" + relative);
  EXPECT_FALSE(text.empty()) << relative;
  return text;
}

// The README and the guides in docs/.
std::vector<std::string> Guides() {
  std::vector<std::string> documents = {"README.md"};
  for (const auto& entry :
       std::filesystem::directory_iterator(std::string(ZKR_SOURCE_DIR) + "/docs"))
    if (entry.path().extension() == ".md")
      documents.push_back("docs/" + entry.path().filename().string());
  return documents;
}

// A man page as its reader sees the words: "\-" is a dash, font changes
// and the quotes of .BR and its kin are gone.
std::string ManText(const std::string& page) {
  std::string text = std::regex_replace(page, std::regex(R"(\\-)"), "-");
  text = std::regex_replace(text, std::regex(R"(\\f[BIRP])"), "");
  text = std::regex_replace(text, std::regex(R"(\\e)"), "\\");
  return text;
}

// The part of `text` from the line that starts with `heading` up to the
// next line that starts with `next`.
std::string Section(const std::string& text, const std::string& heading,
                    const std::string& next) {
  size_t start = text.find("\n" + heading);
  if (start == std::string::npos) return "";
  size_t end = text.find("\n" + next, start + 1);
  return text.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// True when `word` stands in `text` on its own, not as part of a longer
// option or word.
bool HasWord(const std::string& text, const std::string& word) {
  const std::string edge = "A-Za-z0-9?_-";
  std::string quoted =
      std::regex_replace(word, std::regex(R"([.^$|()\[\]{}*+?\\/-])"), "\\$&");
  return std::regex_search(
      text, std::regex("(^|[^" + edge + "])" + quoted + "($|[^" + edge + "])"));
}

TEST(DocsTest, ManPageAndManualDocumentEveryOptionTheDriverTakesAndNoOther) {
  const std::string man = ManText(Source("man/zkr_kasb.1"));
  const std::string synopsis = Section(man, ".SH SYNOPSIS", ".SH");
  const std::string options = Section(man, ".SH OPTIONS", ".SH");
  const std::string manual =
      Section(Source("docs/manual.md"), "## 6. Command line", "## ");
  ASSERT_NE(options, "");
  ASSERT_NE(manual, "");
  for (const DriverOptionSpelling& o : driverOptions) {
    SCOPED_TRACE(o.text);
    EXPECT_TRUE(HasWord(options, o.text)) << options;
    EXPECT_NE(manual.find(std::string("`") + o.text + "`"), std::string::npos) << manual;
    EXPECT_TRUE(HasWord(synopsis, o.text)) << synopsis;
  }

  // Every option an entry of the man page's options names is one the
  // driver takes: the heading lines after .TP.
  std::istringstream lines(options);
  bool heading = false;
  int headings = 0;
  for (std::string line; std::getline(lines, line);) {
    if (line == ".TP") {
      heading = true;
      continue;
    }
    if (!heading) continue;
    heading = false;
    ++headings;
    std::smatch m;
    for (std::string rest = line;
         std::regex_search(rest, m, std::regex(R"((^|[\s"])([-/][-A-Za-z0-9?]+))"));
         rest = m.suffix()) {
      DriverOption option;
      EXPECT_TRUE(FindDriverOption(m[2], option))
          << "the man page documents " << m[2] << ", which the driver does not take";
    }
  }
  EXPECT_GE(headings, 3) << options;
}

// Every form of the command line the manual shows is one the driver takes
// when typed as written: with a command file of its own in place of
// `cmdfile` and of the sample path, the driver gets past its command line
// (here to the missing port) and never answers "Wrong command line format".
TEST(DocsTest, ManualsCommandLinesAreOnesTheDriverTakes) {
  const std::string section =
      Section(Source("docs/manual.md"), "## 6. Command line", "## ");
  TempDir dir;
  dir.WriteIni({"ComDevice=" + dir.File("no-port"), "ResultFileName=result.txt"});
  WriteFileText(dir.File("cmd.txt"), "GET_STATUS\n");
  std::istringstream lines(section);
  int forms = 0;
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("    zkr_kasb ", 0) != 0) continue;
    SCOPED_TRACE(line);
    ++forms;
    std::vector<std::string> args;
    std::istringstream words(line.substr(13));
    for (std::string word; words >> word;)
      args.push_back(word == "cmdfile" || word.find(".txt") != std::string::npos
                         ? dir.File("cmd.txt")
                         : word);
    RunResult run = RunDriver(dir, args, 30);
    EXPECT_EQ(run.err.find("Wrong command line format"), std::string::npos) << run.err;
    EXPECT_NE(run.exitCode, -1) << run.err;
  }
  EXPECT_GE(forms, 5) << section;
}

// The texts the driver writes, quoted in the documents as it writes them.
TEST(DocsTest, DocumentsQuoteTheDriversMessagesAsItWritesThem) {
  // Wherever the lines of a document break.
  auto flat = [](const std::string& text) {
    return std::regex_replace(text, std::regex(R"(\s+)"), " ");
  };
  const std::string man = flat(ManText(Source("man/zkr_kasb.1")));
  const std::string manual = flat(Source("docs/manual.md"));
  EXPECT_NE(man.find(serverModeNotice), std::string::npos) << "man/zkr_kasb.1";
  EXPECT_NE(manual.find(serverModeNotice), std::string::npos) << "docs/manual.md";

  // The port that failed to open is named: "Unable to open serial port
  // <path> - <reason>".
  int quoted = 0;
  for (const char* file :
       {"man/zkr_kasb.1", "docs/manual.md", "docs/register.md", "README.md"}) {
    const std::string text = ManText(Source(file));
    std::smatch m;
    for (std::string rest = text;
         std::regex_search(rest, m, std::regex("Unable to open serial port(.{0,40})"));
         rest = m.suffix()) {
      ++quoted;
      EXPECT_TRUE(std::regex_search(m[1].str(), std::regex("^ \\S*/\\S* -")))
          << file << ": Unable to open serial port" << m[1];
    }
  }
  EXPECT_GE(quoted, 2);
}

// Sentences of `text` (ended by '.', ':' or a blank line) that name `word`.
std::vector<std::string> SentencesNaming(const std::string& text,
                                         const std::string& word) {
  std::vector<std::string> found;
  std::string joined = std::regex_replace(text, std::regex("\n(?!\n)"), " ");
  std::istringstream parts(
      std::regex_replace(joined, std::regex(R"(([.:]\s)|\n)"), "$1\n"));
  for (std::string sentence; std::getline(parts, sentence);)
    if (sentence.find(word) != std::string::npos) found.push_back(sentence);
  return found;
}

// The shipped rule rotates by renaming; no document advises copytruncate,
// which would let a run under way cut the log back and fill it with NULs.
TEST(DocsTest, LogRotationAdviceMatchesTheShippedRule) {
  const std::string rule = Source("dist/logrotate/zkr-kasb");
  std::istringstream lines(rule);
  for (std::string line; std::getline(lines, line);)
    if (line.rfind('#', 0) != 0) {
      EXPECT_EQ(line.find("copytruncate"), std::string::npos) << line;
    }

  std::vector<std::string> documents = Guides();
  for (const char* other : {"man/zkr_kasb.1", "man/zkr_ecr_emu.1", "emulator/README.md",
                            "dist/zkr_kasb.ini", "dist/logrotate/zkr-kasb"})
    documents.push_back(other);
  int warnings = 0;
  for (const std::string& document : documents) {
    for (const std::string& sentence :
         SentencesNaming(ManText(Source(document)), "copytruncate")) {
      ++warnings;
      EXPECT_TRUE(std::regex_search(sentence, std::regex(R"(\b([Nn]ever|not)\b)")))
          << document << " advises copytruncate: " << sentence;
    }
  }
  EXPECT_GE(warnings, 2) << "the rule and the configuration guide warn against it";

  // The guide to the logs points at the rule the package installs.
  EXPECT_NE(Source("docs/configuration.md").find("/etc/logrotate.d/zkr-kasb"),
            std::string::npos);
}

// An installation without the package is told to give the POS user's group
// every directory the package's postinst gives it: a directory left to root
// would make the POS user's runs fail there (the logs, the request records).
TEST(DocsTest, ReadmeGivesTheGroupEveryDirectoryThePackageGivesIt) {
  std::smatch dirs;
  const std::string postinst = Source("dist/debian/postinst");
  ASSERT_TRUE(std::regex_search(postinst, dirs, std::regex("\ndirs=\"([^\"]+)\"")));
  const std::string readme = Source("README.md");
  std::smatch advice;
  ASSERT_TRUE(
      std::regex_search(readme, advice, std::regex("`sudo chgrp dialout [^`]+`")));
  std::istringstream words(dirs[1].str());
  for (std::string dir; words >> dir;) {
    SCOPED_TRACE(dir);
    const std::string quoted = std::regex_replace(dir, std::regex("[/.]"), "\\$&");
    EXPECT_TRUE(
        std::regex_search(advice.str(), std::regex("chgrp dialout [^&]*" + quoted)))
        << advice.str();
    EXPECT_TRUE(std::regex_search(advice.str(), std::regex("chmod 2775 [^&]*" + quoted)))
        << advice.str();
  }
}

// The error codes that `text` names: "error 105", "error 1,", "errors 100
// to 103, 150 to 153, 201 to 203, 250", "(error 164)".
std::set<int> CodesNamed(const std::string& text) {
  std::set<int> named;
  const std::regex list(R"(\berrors? (\d+( to \d+)?((, | and )\d+( to \d+)?)*))");
  const std::regex range(R"((\d+)(?: to (\d+))?)");
  for (std::sregex_iterator m(text.begin(), text.end(), list), end; m != end; ++m) {
    const std::string items = (*m)[1];
    for (std::sregex_iterator r(items.begin(), items.end(), range); r != end; ++r) {
      const int first = std::stoi((*r)[1]);
      const int last = (*r)[2].matched ? std::stoi((*r)[2]) : first;
      for (int code = first; code <= last; ++code) named.insert(code);
    }
  }
  return named;
}

// The codes that each row of the manual's table of what to do next names,
// by the row's exit code ("1", "2", "101", "any", ...).
std::map<std::string, std::set<int>> RecoveryCodesByExit(const std::string& recovery) {
  std::map<std::string, std::set<int>> named;
  std::istringstream rows(recovery);
  for (std::string row; std::getline(rows, row);) {
    std::smatch cell;
    if (!std::regex_search(row, cell, std::regex(R"(^\| ([^|]+?) \|)"))) continue;
    const std::set<int> codes = CodesNamed(row);
    named[cell[1]].insert(codes.begin(), codes.end());
  }
  return named;
}

// The manual's table of what to do next covers every error code that its
// table of error codes lists: a code without a row leaves the POS to guess,
// or to take a neighbouring row's advice that does not fit (send the same
// file again, where the same error would come back for ever).
TEST(DocsTest, RecoveryTableNamesEveryErrorCode) {
  const std::string manual = Source("docs/manual.md");
  const std::string recovery = Section(manual, "**What to do next.**", "### ");
  const std::string codes = Section(manual, "### 5.4 Error codes", "### ");
  ASSERT_NE(recovery, "");
  ASSERT_NE(codes, "");

  const std::set<int> named = CodesNamed(recovery);

  int listed = 0;
  std::istringstream rows(codes);
  for (std::string row; std::getline(rows, row);) {
    std::smatch m;
    if (!std::regex_search(row, m, std::regex(R"(^\| (\d+)[ ,])"))) continue;
    ++listed;
    EXPECT_EQ(named.count(std::stoi(m[1])), 1u)
        << "error " << m[1] << " has no row in the table of what to do next";
  }
  EXPECT_GE(listed, 30);
}

// The manual's table of error codes lists the driver's codes, no more and no
// fewer, and for every exit code a run can end with after an error, the
// table of what to do next has a row of that exit code naming it (after
// 101, its row for any error will do).
TEST(DocsTest, ErrorCodeTablesAreTheDriversTable) {
  const std::string manual = Source("docs/manual.md");
  const std::string codes = Section(manual, "### 5.4 Error codes", "### ");
  const auto byExit =
      RecoveryCodesByExit(Section(manual, "**What to do next.**", "### "));
  std::set<int> documented;
  std::istringstream rows(codes);
  for (std::string row; std::getline(rows, row);) {
    std::smatch m;
    if (std::regex_search(row, m, std::regex(R"(^\| (\d+)[ ,])")))
      documented.insert(std::stoi(m[1]));
  }
  std::set<int> table;
  auto names = [&byExit](const std::string& exitCode, int code) {
    auto row = byExit.find(exitCode);
    return row != byExit.end() && row->second.count(code) == 1;
  };
  for (const ErrorCodeRow& row : ErrorCode_Table()) {
    table.insert(row.code);
    const struct {
      unsigned exit;
      const char* cell;
    } exits[] = {{Exit_1, "1"}, {Exit_2, "2"}, {Exit_101, "101"}};
    for (const auto& e : exits) {
      if ((row.exits & e.exit) == 0) continue;
      const bool covered = names(e.cell, row.code) || names("any", row.code) ||
                           (e.exit == Exit_101 && byExit.count(e.cell) == 1);
      EXPECT_TRUE(covered) << "error " << row.code << " can end a run with " << e.cell
                           << ", but no row of that exit code names it";
    }
  }
  EXPECT_EQ(documented, table);
}

// The word of every row of the table of what to do next is the one the
// driver writes in its `Next=` line for that outcome: for each error code a
// row names at its exit code (with the word under a request ID where the
// row gives one), and for each kind of success.
TEST(DocsTest, RecoveryTableNamesTheNextStepTheDriverWrites) {
  const std::string recovery =
      Section(Source("docs/manual.md"), "**What to do next.**", "### ");
  ASSERT_NE(recovery, "");
  const std::regex rowShape(R"(^\| ([^|]+) \| (.*) \| ([^|]*) \|$)");
  const std::regex next(
      R"(^`Next=([a-z-]+)`( \(`Next=([a-z-]+)` under a request ID\))?:)");
  int rowsWithAWord = 0;
  std::istringstream rows(recovery);
  for (std::string row; std::getline(rows, row);) {
    std::smatch cells, word;
    if (!std::regex_match(row, cells, rowShape)) continue;
    const std::string exitCode = cells[1], result = cells[2], todo = cells[3];
    // The header, and the outcomes without a result file to carry a word.
    if (exitCode == "Exit code" || exitCode.rfind("killed", 0) == 0 ||
        result.rfind("none", 0) == 0 || exitCode == "any")
      continue;
    SCOPED_TRACE(row.substr(0, 100));
    ASSERT_TRUE(std::regex_search(todo, word, next)) << "no Next= word";
    ++rowsWithAWord;
    const std::string plain = word[1], underId = word[3].matched ? word[3] : word[1];
    if (exitCode == "0") {
      SuccessShape shape;
      shape.statusQuery = result.find("GET_STATUS") != std::string::npos;
      shape.receiptOpen =
          result.find("`Message=Receipt not finished`") != std::string::npos;
      shape.handedToCashier = result.find("CONTINUE_MANUALLY") != std::string::npos;
      shape.fiscalMode = result.find("`FiscalMode=1`") != std::string::npos;
      shape.unsettledRequest = result.find("UnsettledRequest") != std::string::npos;
      EXPECT_EQ(NextStep_Word(NextStep_AfterSuccess(shape)), plain);
      continue;
    }
    const std::set<int> codes = CodesNamed(result);
    EXPECT_FALSE(codes.empty());
    for (int code : codes) {
      EXPECT_EQ(NextStep_Word(NextStep_AfterError(code, std::stoi(exitCode), false)),
                plain)
          << "error " << code;
      EXPECT_EQ(NextStep_Word(NextStep_AfterError(code, std::stoi(exitCode), true)),
                underId)
          << "error " << code << " under a request ID";
    }
  }
  EXPECT_GE(rowsWithAWord, 20);
}

// The README's first receipt is a call a POS can copy: the spool directory
// outside /tmp, the old result removed before the call.
TEST(DocsTest, ReadmeFirstReceiptRemovesTheOldResultOutsideTmp) {
  const std::string readme = Source("README.md");
  std::smatch call;
  ASSERT_TRUE(
      std::regex_search(readme, call, std::regex(R"(\n    \$ zkr_kasb (\S+)/cmd\.txt)")));
  const std::string spool = call[1];
  EXPECT_NE(spool.rfind("/tmp", 0), 0u) << spool;
  const std::string before = readme.substr(0, size_t(call.position(0)) + 1);
  EXPECT_NE(before.find("\n    $ rm -f " + spool + "/result.txt\n"), std::string::npos)
      << "the old result is not removed before the first call in " << spool;
}

// No shell example works in /tmp, where another user's files of the same
// names stand in the way (the driver cannot remove another's old result
// there, nor the shell overwrite another's command file).
TEST(DocsTest, ShellExamplesWorkOutsideTmp) {
  std::vector<std::string> documents = Guides();
  for (const std::string& document : documents) {
    std::istringstream lines(Source(document));
    for (std::string line; std::getline(lines, line);)
      if (line.rfind("    $ ", 0) == 0) {
        EXPECT_FALSE(std::regex_search(line, std::regex(R"(\bcd /tmp\b)")))
            << document << ": " << line;
      }
  }
}

}  // namespace

namespace {

// HACKING.md maps the code: every file it names (`src/link/ECR.*` for a
// module's pair) must be there, so that the map never sends the next
// developer to a file that moved or went.
TEST(DocsTest, HackingNamesOnlyFilesThatExist) {
  const std::string hacking = Source("HACKING.md");
  const std::regex path(
      R"(`((?:src|tests|emulator|fuzz|bench|scripts|docs|dist|man)/[A-Za-z0-9_./*-]+)`)");
  std::set<std::string> named;
  for (std::sregex_iterator it(hacking.begin(), hacking.end(), path), end; it != end;
       ++it)
    named.insert((*it)[1]);
  ASSERT_GT(named.size(), 20u);
  const std::filesystem::path root = ZKR_SOURCE_DIR;
  for (const std::string& name : named) {
    const size_t star = name.find('*');
    if (star == std::string::npos) {
      EXPECT_TRUE(std::filesystem::exists(root / name)) << name;
      continue;
    }
    // A module's pair: at least one file starts with the stem.
    const std::filesystem::path stem = root / name.substr(0, star);
    bool found = false;
    if (std::filesystem::is_directory(stem.parent_path()))
      for (const auto& entry : std::filesystem::directory_iterator(stem.parent_path()))
        if (entry.path().string().rfind(stem.string(), 0) == 0) found = true;
    EXPECT_TRUE(found) << name;
  }
}

}  // namespace
