// UTF-8 free text turned into the register's bytes: what passes, what the
// Latvian letters become, and every kind of text that must be refused; and
// the byte-order mark at the start of a UTF-8 command file.
#include <gtest/gtest.h>

#include <string>

#include "TestSupport.h"
#include "base/DriverException.h"
#include "base/Utf8Text.h"
#include "fiscal/FiscalCommandFile.h"

using namespace zkr;

namespace {

// The register's bytes of the letters, in the letter order: their positions
// in Windows-1257, which is also what a RIM command file holds for them.
constexpr BYTE registerLetters[latvianLetterCount] = {
    0xC2, 0xC8, 0xC7, 0xCC, 0xCE, 0xCD, 0xCF, 0xD2, 0xD0, 0xDB, 0xDE,
    0xE2, 0xE8, 0xE7, 0xEC, 0xEE, 0xED, 0xEF, 0xF2, 0xF0, 0xFB, 0xFE};

// The message of the error that converting `utf8` raises; "" when none.
std::string ConversionError(const std::string& utf8) {
  try {
    Utf8ToRegisterText(utf8, registerLetters);
  } catch (const DriverException& e) {
    EXPECT_EQ(e.ErrorCode, 1) << utf8;
    EXPECT_TRUE(e.CommandFileAtFault) << utf8;  // the line is appended
    return e.Message;
  }
  return "";
}

}  // namespace

TEST(Utf8TextTest, LettersBecomeTheRegistersBytesAndAsciiPasses) {
  const struct {
    std::string utf8;
    std::string sent;
  } cases[] = {
      {"Ābols",
       "\xC2"
       "bols"},
      {"ĀČĒĢĪĶĻŅŠŪŽāčēģīķļņšūž",
       "\xC2\xC8\xC7\xCC\xCE\xCD\xCF\xD2\xD0\xDB\xDE"
       "\xE2\xE8\xE7\xEC\xEE\xED\xEF\xF2\xF0\xFB\xFE"},
      {"Ķiploki 0,80 Ls; \"Nr\"=#1",
       "\xCD"
       "iploki 0,80 Ls; \"Nr\"=#1"},
      {"", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Utf8ToRegisterText(c.utf8, registerLetters), c.sent) << c.utf8;

  std::string ascii;
  for (char ch = ' '; ch <= '~'; ++ch) ascii += ch;
  EXPECT_EQ(Utf8ToRegisterText(ascii, registerLetters), ascii);
  // The table of code points and the bytes belong together letter by letter.
  for (int i = 0; i < latvianLetterCount; ++i) {
    std::string letter = {char(0xC0 | latvianCodePoints[i] >> 6),
                          char(0x80 | (latvianCodePoints[i] & 0x3F))};
    EXPECT_EQ(Utf8ToRegisterText(letter, registerLetters),
              std::string(1, char(registerLetters[i])))
        << i;
  }
}

TEST(Utf8TextTest, RefusesWhatTheRegisterCannotPrintAndWhatIsNotUtf8) {
  const struct {
    std::string utf8;
    std::string message;
  } cases[] = {
      {"5 €", "Character cannot be printed: U+20AC"},
      {"Äpfel", "Character cannot be printed: U+00C4"},
      {"Łódź", "Character cannot be printed: U+0141"},
      {"a\tb", "Character cannot be printed: U+0009"},
      {"a\x7F", "Character cannot be printed: U+007F"},
      {"\xC2\xA0", "Character cannot be printed: U+00A0"},  // no-break space
      {"\xF0\x9F\x98\x80", "Character cannot be printed: U+1F600"},
      {"\xEF\xBB\xBF"
       "a",
       "Character cannot be printed: U+FEFF"},  // a BOM inside a text
      // A RIM file read as UTF-8: a letter's byte followed by ASCII.
      {"\xC2"
       "bols",
       "Invalid UTF-8 text"},
      {"ab\xC4", "Invalid UTF-8 text"},            // cut short at the end
      {"\x80", "Invalid UTF-8 text"},              // a continuation alone
      {"\xC0\x81", "Invalid UTF-8 text"},          // overlong
      {"\xE0\x80\x81", "Invalid UTF-8 text"},      // overlong
      {"\xED\xA0\x80", "Invalid UTF-8 text"},      // a surrogate
      {"\xF4\x90\x80\x80", "Invalid UTF-8 text"},  // beyond U+10FFFF
      {"\xFF", "Invalid UTF-8 text"},
  };
  for (const auto& c : cases) EXPECT_EQ(ConversionError(c.utf8), c.message) << c.utf8;
}

// A byte-order mark opens the first line of a UTF-8 file only; in the other
// code pages the file is read as it always was.
TEST(Utf8TextTest, ByteOrderMarkAtTheStartOfAUtf8FileIsSkipped) {
  TempDir dir;
  dir.Write("cmd.txt", std::string(utf8ByteOrderMark) + "COMMENT: TEXT=a\nTOTAL\n");
  FiscalCommandFile file(dir.File("cmd.txt"), true);
  ASSERT_EQ(file.GetCommandCount(), 2);
  EXPECT_EQ(file.GetCommand(0).GetCommand(), "COMMENT");
  EXPECT_EQ(file.GetCommandLineNumber(1), 2);

  FiscalCommandFile asBytes(dir.File("cmd.txt"), false);
  ASSERT_EQ(asBytes.GetCommandCount(), 2);
  EXPECT_EQ(asBytes.GetCommand(0).GetCommand(),
            std::string(utf8ByteOrderMark) + "COMMENT");
}
