#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "TestSupport.h"
#include "base/DriverException.h"
#include "base/Globals.h"
#include "fiscal/FiscalCommandFile.h"

using namespace zkr;

namespace {

struct Parsed {
  std::string command;
  int lineNumber;
};

std::vector<Parsed> Commands(const FiscalCommandFile& file) {
  std::vector<Parsed> result;
  result.reserve(size_t(file.GetCommandCount()));
  for (int i = 0; i < file.GetCommandCount(); ++i)
    result.push_back({file.GetCommand(i).GetCommand(), file.GetCommandLineNumber(i)});
  return result;
}

bool operator==(const Parsed& a, const Parsed& b) {
  return a.command == b.command && a.lineNumber == b.lineNumber;
}

std::ostream& operator<<(std::ostream& os, const Parsed& p) {
  return os << p.command << "@" << p.lineNumber;
}

// The error that reading `text` as a command file raises; code 0 when none.
DriverException ReadError(const TempDir& dir, const std::string& text,
                          const std::string& name = "cmd.txt") {
  dir.Write(name, text);
  try {
    FiscalCommandFile file(dir.File(name));
  } catch (const DriverException& e) {
    return e;
  }
  return DriverException("", 0);
}

}  // namespace

TEST(FiscalCommandFileTest, SkipsCommentsAndBlankLinesAndCountsThem) {
  struct Case {
    std::string text;
    std::vector<Parsed> commands;
  };
  const Case cases[] = {
      {"", {}},
      {"\n\r\n  \t\n# only a comment\n   # indented comment", {}},
      {"# one\n# two\n\nEXIT\n", {{"EXIT", 4}}},
      {"SALE:NAME=A\r\n\r\n# c\r\nTENDER:MEDIA=CASH\r\n", {{"SALE", 1}, {"TENDER", 4}}},
      {"\t  sale:name=a\n  \t# x\n\tEXIT", {{"SALE", 1}, {"EXIT", 3}}},
      {"C:TEXT=#1\n", {{"C", 1}}},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE("text: " + c.text);
    dir.Write("cmd.txt", c.text);
    FiscalCommandFile file(dir.File("cmd.txt"));
    EXPECT_EQ(Commands(file), c.commands);
    EXPECT_EQ(file.FileName, dir.File("cmd.txt"));
  }
}

TEST(FiscalCommandFileTest, LineEndsAndIndentationStayOutOfValues) {
  TempDir dir;
  dir.Write("cmd.txt", "  SALE: NAME = \"Milk \" ; PRICE=1.50\r\n\tC:TEXT=#a\t\r\n");
  FiscalCommandFile file(dir.File("cmd.txt"));
  ASSERT_EQ(file.GetCommandCount(), 2);
  FiscalCommand sale = file.GetCommand(0);
  EXPECT_EQ(sale.ExtractParameter("NAME"), "Milk ");
  EXPECT_EQ(sale.ExtractParameter("PRICE"), "1.50");
  EXPECT_EQ(file.GetCommand(0).GetParameterCount(), 2);  // callers get copies
  EXPECT_EQ(file.GetCommand(1).GetParameter("TEXT"), "#a");
}

TEST(FiscalCommandFileTest, SyntaxErrorNamesFileAndLine) {
  TempDir dir;
  const std::string name = dir.File("cmd.txt");
  DriverException e = ReadError(dir, "EXIT\n# comment\nSALE:NAME\nEXIT:\n");
  EXPECT_EQ(e.Message,
            "Missing '=' after parameter NAME (file : '" + name + "' line : 3)");
  EXPECT_EQ(e.ErrorCode, 1);
  EXPECT_TRUE(e.CommandFileAtFault);

  // A name with printf directives in it goes into the text unchanged.
  e = ReadError(dir, "\nEXIT:\n", "%s%d.txt");
  EXPECT_EQ(e.Message,
            "Parameters are missing (file : '" + dir.File("%s%d.txt") + "' line : 2)");
}

// A command file deep in the tree: its path is longer than any fixed
// message buffer, and the error still ends with the line at fault.
TEST(FiscalCommandFileTest, LongPathKeepsTheLineNumberOfAnError) {
  TempDir dir;
  std::string deep = "";
  for (int i = 0; i < 8; ++i) {
    deep += (deep.empty() ? "" : "/") + std::string(200, char('a' + i));
    ASSERT_EQ(mkdir(dir.File(deep).c_str(), 0755), 0) << deep;
  }
  const std::string name = deep + "/cmd.txt";
  ASSERT_GT(dir.File(name).size(), 1600u);
  DriverException e = ReadError(dir, "EXIT\n\nSALE:NAME\n", name);
  EXPECT_EQ(e.Message, "Missing '=' after parameter NAME (file : '" + dir.File(name) +
                           "' line : 3)");
}

TEST(FiscalCommandFileTest, MissingFileIsSystemError) {
  TempDir dir;
  const std::string name = dir.File("absent.txt");
  try {
    FiscalCommandFile file(name);
    FAIL() << "no error";
  } catch (const DriverException& e) {
    const std::string prefix = "Can't open file '" + name + "' - ";
    EXPECT_EQ(e.Message.substr(0, prefix.size()), prefix) << e.Message;
    EXPECT_GT(e.Message.size(), prefix.size()) << "system text missing";
    EXPECT_EQ(e.ErrorCode, 50);
    EXPECT_FALSE(e.CommandFileAtFault);
  }
}

TEST(FiscalCommandFileTest, UnreadableFileIsNotAnEmptyFile) {
  // A directory opens for reading on Linux, but every read fails.
  TempDir dir;
  try {
    FiscalCommandFile file(dir.Path());
    FAIL() << "read as " << file.GetCommandCount() << " commands";
  } catch (const DriverException& e) {
    EXPECT_EQ(e.Message.rfind("Can't read file '" + dir.Path() + "' - ", 0), 0u)
        << e.Message;
    EXPECT_EQ(e.ErrorCode, 50);
  }
}

TEST(FiscalCommandFileTest, IndexOutOfRangeIsInternalError) {
  TempDir dir;
  dir.Write("cmd.txt", "EXIT\nEXIT\n");
  FiscalCommandFile file(dir.File("cmd.txt"));
  for (int index : {-1, 2, 1000}) {
    SCOPED_TRACE(index);
    for (int which = 0; which < 2; ++which) {
      try {
        if (which == 0)
          file.GetCommand(index);
        else
          file.GetCommandLineNumber(index);
        ADD_FAILURE() << "no error";
      } catch (const DriverException& e) {
        EXPECT_EQ(e.ErrorCode, 99);
        EXPECT_EQ(
            e.Message.rfind("Internal error (file: 'src/FiscalCommandFile' line: ", 0),
            0u)
            << e.Message;
      }
    }
  }
}

// A line longer than one read piece stays one command on its own line number,
// whether its line feed falls just before, on or after a piece boundary.
TEST(FiscalCommandFileTest, LongLineIsOneCommand) {
  TempDir dir;
  for (size_t length : {1022u, 1023u, 1024u, 2046u, 7000u}) {
    SCOPED_TRACE("line length " + std::to_string(length));
    const std::string head = "SALE:PRICE=1;NAME=";
    const std::string name(length - head.size(), 'x');
    dir.Write("cmd.txt", "# c\n" + head + name + "\nEXIT\n" + head + name);
    FiscalCommandFile file(dir.File("cmd.txt"));
    EXPECT_EQ(Commands(file),
              (std::vector<Parsed>{{"SALE", 2}, {"EXIT", 3}, {"SALE", 4}}));
    for (int i : {0, 2}) {
      FiscalCommand sale = file.GetCommand(i);
      EXPECT_EQ(sale.GetParameterCount(), 2);
      EXPECT_EQ(sale.GetParameter("NAME"), name);
    }
  }
}

TEST(FiscalCommandFileTest, LongLineFailsOnItsOwnRulesAtItsOwnLine) {
  TempDir dir;
  const std::string name = dir.File("cmd.txt");
  // The missing ';' lies beyond the first read piece.
  const std::string longValue(3000, 'v');
  DriverException e = ReadError(dir, "EXIT\nC:A=" + longValue + " B=2\n");
  EXPECT_EQ(e.Message,
            "Missing ';' after 'A = " + longValue + "' (file : '" + name + "' line : 2)");

  // A bad line after a long one carries the editor's line number.
  e = ReadError(dir, "C:A=" + longValue + "\nEXIT:\n");
  EXPECT_EQ(e.Message, "Parameters are missing (file : '" + name + "' line : 2)");

  // A quote opened in the first piece and closed in a later one is one token.
  dir.Write("cmd.txt", "C:A=\"" + longValue + " ; \"\n");
  FiscalCommandFile file(name);
  EXPECT_EQ(file.GetCommand(0).GetParameter("A"), longValue + " ; ");
}

// A NUL byte is data: it neither hides the rest of its line nor joins the
// line with the next one.
TEST(FiscalCommandFileTest, NulByteNeitherHidesNorMergesLines) {
  using namespace std::string_literals;
  TempDir dir;
  const std::string name = dir.File("cmd.txt");

  dir.Write("cmd.txt", "SALE:NAME=A\0B;PRICE=1\n\0\0\0\nEXIT\n"s);
  FiscalCommandFile file(name);
  EXPECT_EQ(Commands(file),
            (std::vector<Parsed>{{"SALE", 1}, {"\0\0\0"s, 2}, {"EXIT", 3}}));
  FiscalCommand sale = file.GetCommand(0);
  EXPECT_EQ(sale.GetParameter("NAME"), "A\0B"s);
  EXPECT_EQ(sale.GetParameter("PRICE"), "1");

  // Cut at the NUL this would be a valid EXIT; whole, it is refused.
  DriverException e = ReadError(dir, "EXIT\0;SALE:NAME=X\nEXIT\n"s);
  EXPECT_EQ(e.Message,
            "Missing ':' after fiscal command (file : '" + name + "' line : 1)");
}
