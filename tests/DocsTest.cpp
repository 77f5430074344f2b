// The documents held to the code: the options the driver takes and the
// messages it writes, as the man page and the manual quote them, and the
// advice on log rotation against the rule the package ships.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <set>
#include <sstream>

#include "DriverOptions.h"
#include "ServerMode.h"
#include "TestSupport.h"

namespace {

std::string Source(const std::string& relative) {
  const std::string text = ReadFileText(std::string(ZKR_SOURCE_DIR) + "/" + relative);
  EXPECT_FALSE(text.empty()) << relative;
  return text;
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
    // The usage options are in the synopsis; the server modes need a
    // command file and are only in the options.
    if (o.option == DriverOption::Usage || o.option == DriverOption::Version) {
      EXPECT_TRUE(HasWord(synopsis, o.text)) << synopsis;
    }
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
    if (line.rfind("#", 0) != 0) {
      EXPECT_EQ(line.find("copytruncate"), std::string::npos) << line;
    }

  std::vector<std::string> documents = {"README.md",         "man/zkr_kasb.1",
                                        "man/zkr_ecr_emu.1", "emulator/README.md",
                                        "dist/zkr_kasb.ini", "dist/logrotate/zkr-kasb"};
  for (const auto& entry :
       std::filesystem::directory_iterator(std::string(ZKR_SOURCE_DIR) + "/docs"))
    if (entry.path().extension() == ".md")
      documents.push_back("docs/" + entry.path().filename().string());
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

  // The codes that a row names: "error 105", "error 1,", "errors 100 to
  // 103, 150 to 153, 201 to 203, 250", "(error 164)".
  std::set<int> named;
  const std::regex list(R"(\berrors? (\d+( to \d+)?((, | and )\d+( to \d+)?)*))");
  const std::regex range(R"((\d+)(?: to (\d+))?)");
  for (std::sregex_iterator m(recovery.begin(), recovery.end(), list), end; m != end;
       ++m) {
    const std::string items = (*m)[1];
    for (std::sregex_iterator r(items.begin(), items.end(), range); r != end; ++r) {
      const int first = std::stoi((*r)[1]);
      const int last = (*r)[2].matched ? std::stoi((*r)[2]) : first;
      for (int code = first; code <= last; ++code) named.insert(code);
    }
  }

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

}  // namespace
