/*
 * Table-driven checks of the small helpers the driver builds on: trimming and letter case, path
 * handling, printf-style formatting, line reading, file checks and error texts. Most tests walk an
 * array of inputs with their expected results, and the path or length in the failure output tells
 * which row broke. The tests share no state; those that touch the disk make their own TempDir.
 */
#include <gtest/gtest.h>

#include <memory>

#include "TestSupport.h"
#include "base/Common.h"
#include "base/DriverException.h"
#include "base/Scoped.h"

using namespace zkr;

namespace {

using FilePtr = ScopedFile;

// The pointer is null when the file cannot be opened, so a caller checks it before reading.
FilePtr OpenText(const std::string& path) { return FilePtr(fopen(path.c_str(), "r")); }

}  // namespace

TEST(CommonTest, TrimRemovesOnlyTheGivenCharactersAtTheEnds) {
  struct Case {
    std::string in, chars, left, right, both;
  } cases[] = {
      {"  a b \t\r\n", " \t\r\n", "a b \t\r\n", "  a b", "a b"},
      {"     ", " \t\r\n", "", "", ""},
      {"", " \t\r\n", "", "", ""},
      {"\vx\v", " \t\r\n", "\vx\v", "\vx\v", "\vx\v"},  // VT is not in the default set
      {"xxaxx", "x", "axx", "xxa", "a"},
      {"abc", "", "abc", "abc", "abc"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("input '" + c.in + "' chars '" + c.chars + "'");
    EXPECT_EQ(TrimLeft(c.in, c.chars), c.left);
    EXPECT_EQ(TrimRight(c.in, c.chars), c.right);
    EXPECT_EQ(Trim(c.in, c.chars), c.both);
  }
  // Without a second argument Trim uses its default set, which takes in at least space, tab, CR
  // and LF.
  EXPECT_EQ(Trim(" \tx\r\n"), "x");
}

TEST(CommonTest, ToUpperChangesAsciiLettersOnly) {
  // Bytes above 0x7F must pass unchanged, whatever code page the text is in.
  EXPECT_EQ(ToUpper("s2 -?z\xe4\xfc"), "S2 -?Z\xe4\xfc");
  EXPECT_EQ(ToLower("ABC\xc4"), "abc\xc4");
}

// GetDirectoryName keeps the closing separator and the backslashes as given, so directory plus
// file name is the input again. Only Normalize and Combine turn backslashes into slashes, and
// Combine leaves the second path as it is when the first is empty.
TEST(CommonTest, PathFunctions) {
  struct Case {
    std::string path, normalized, directory, fileName;
  } cases[] = {
      {"pos\\in\\cmd.txt", "pos/in/cmd.txt", "pos\\in\\", "cmd.txt"},
      {"/a\\b/c.txt", "/a/b/c.txt", "/a\\b/", "c.txt"},
      {"a/b\\", "a/b/", "a/b\\", ""},
      {"cmd.txt", "cmd.txt", "", "cmd.txt"},
      {"/", "/", "/", ""},
      {"", "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("path '" + c.path + "'");
    EXPECT_EQ(Path::Normalize(c.path), c.normalized);
    EXPECT_EQ(Path::GetDirectoryName(c.path), c.directory);
    EXPECT_EQ(Path::GetFileName(c.path), c.fileName);
  }

  struct CombineCase {
    std::string path1, path2, expected;
  } combines[] = {
      {"", "a\\b", "a\\b"},
      {"/var/log/", "x.log", "/var/log/x.log"},
      {"/var/log", "x.log", "/var/log/x.log"},
      {"c:\\dir", "sub\\x", "c:/dir/sub/x"},
      {"c:\\dir\\", "x", "c:/dir/x"},
  };
  for (const CombineCase& c : combines)
    EXPECT_EQ(Path::Combine(c.path1, c.path2), c.expected) << c.path1 << " + " << c.path2;
}

// Messages carry outside text of any length (paths, command lines): the
// whole text comes back, with what follows the long part.
TEST(CommonTest, FormatKeepsTheWholeTextWhateverItsLength) {
  // The lengths around 1024 are where a fixed buffer of that size, with its closing zero, would
  // start to cut.
  for (size_t length : {0u, 1u, 1022u, 1023u, 1024u, 5000u, 70000u}) {
    const std::string text(length, 'x');
    EXPECT_EQ(Format("%s", text.c_str()), text) << "length " << length;
    EXPECT_EQ(Format("%s (line: %d)", text.c_str(), 12), text + " (line: 12)")
        << "length " << length;
  }
  EXPECT_EQ(Format("%02d.%s|%5.2f", 7, "ab", 1.5), "07.ab| 1.50");
  // Directives in the argument are text, not formats.
  EXPECT_EQ(Format("%s", "%s%n%d"), "%s%n%d");
}

TEST(CommonTest, GetLineDeliversAtMost1023BytesPerCall) {
  TempDir dir;
  std::string exact(1023, 'a'), longer(1500, 'b');
  dir.Write("lines.txt", exact + "\n" + longer + "\r\nlast");
  FilePtr file = OpenText(dir.File("lines.txt"));
  ASSERT_NE(file, nullptr);
  // The 1023 a's fill one call, so their line end comes alone in the next. The 1500 b's come as
  // 1023 and then 477 with the CR LF, and the last line has no line end to deliver.
  const std::string expected[] = {exact, "\n", longer.substr(0, 1023),
                                  longer.substr(1023) + "\r\n", "last"};
  std::string line;
  for (const std::string& piece : expected) {
    ASSERT_TRUE(GetLine(file.get(), line));
    EXPECT_EQ(line, piece);
  }
  EXPECT_FALSE(GetLine(file.get(), line));
  EXPECT_EQ(line, "last") << "the end of the file leaves the line unchanged";
}

TEST(CommonTest, FileExistsAndDeleteFile) {
  TempDir dir;
  dir.Write("f", "x");
  EXPECT_TRUE(FileExists(dir.File("f")));
  EXPECT_TRUE(FileExists(dir.Path())) << "a directory counts as existing";
  EXPECT_TRUE(DeleteFile(dir.File("f")));
  EXPECT_FALSE(FileExists(dir.File("f")));
  EXPECT_FALSE(DeleteFile(dir.File("f")));
}

TEST(CommonTest, DriverExceptionAndErrorTexts) {
  // The fifth argument adds the place to the message; without it, file and line stay out of the
  // text.
  DriverException located("Internal error", 99, "src/Buf", 47, true);
  EXPECT_EQ(located.Message, "Internal error (file: 'src/Buf' line: 47)");
  DriverException plain("Send error", 151, "src/ECR", 12);
  EXPECT_EQ(plain.Message, "Send error");

  struct Case {
    int code;
    const char* text;
  } cases[] = {{0, "No error"},          {1, "Receipt paper end"},
               {2, "Journal paper end"}, {3, "Printer error"},
               {4, "Other error"},       {50, "Fiscal command execution error"},
               {99, "Other error"},      {-1, "Other error"}};
  for (const Case& c : cases) EXPECT_EQ(GetEcrErrorMessage(c.code), c.text) << c.code;

  // The system's part of the text comes from errno, so nothing may run between setting it and the
  // call.
  errno = ENOENT;
  EXPECT_EQ(GetSystemErrorMessage("Can't open file 'x'"),
            "Can't open file 'x' - No such file or directory");
}
