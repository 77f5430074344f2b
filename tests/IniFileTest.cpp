/*
 * Checks INI reading through IniFile, through ReadConfig and through the ini_ functions called
 * directly. The IniFile tests share a fixture that sets path and section once; a test then
 * rewrites the file and queries the same object again. ReadConfig is tested for telling a missing
 * file from one that cannot be read. The ini_ functions work on a handle in a fixed order: open,
 * locate a heading, locate a key, read, close, where a key lookup depends on the heading selected
 * before it and a read on the key.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <functional>

#include "TestSupport.h"
#include "base/DriverException.h"
#include "config/Config.h"
#include "config/IniFile.h"
#include "config/ini.h"

using namespace zkr;

namespace {

// Returned as the caller's default, it tells a key that is not found from one found with an empty
// value: "A=" must give "", not this text.
const std::string absent = "<default>";

class IniFileTest : public testing::Test {
 protected:
  // The file does not exist yet at this point, so both calls pass false to skip the checks that
  // would raise an error.
  void SetUp() override {
    ini.SetFile(dir.Ini(), false);
    ini.SetSection("ZKR_KASB", false);
  }
  void WriteIni(const std::string& text) { WriteFileText(dir.Ini(), text); }

  TempDir dir;
  IniFile ini;
};

}  // namespace

TEST_F(IniFileTest, FormatRules) {
  // Texts holding 0x00 pass their length (17 and 16), since a plain literal would end at that
  // byte. The literal with 0x1A is split before "34" because the hex escape would otherwise take
  // in those digits. In the cut row, the first 255 bytes are 10 blanks and 245 x; trimming then
  // leaves the 245 x.
  struct Case {
    const char* rule;
    std::string text, key, expected;  // `absent`: the key is not found
  } cases[] = {
      {"LF line ends", "[ZKR_KASB]\nA=1\nB=2\n", "B", "2"},
      {"CR line ends", "[ZKR_KASB]\rA=1\rB=2", "B", "2"},
      {"FF line ends", "[ZKR_KASB]\fA=1\fB=2", "B", "2"},
      {"CR LF line ends", "[ZKR_KASB]\r\nA=1\r\nB=2\r\n", "A", "1"},
      {"0x1A ends the data", "[ZKR_KASB]\nA=1\n\x1a\nB=2\n", "B", absent},
      {"0x1A inside a value",
       "[ZKR_KASB]\nA=12\x1a"
       "34\n",
       "A", "12"},
      {"0x00 makes the file unreadable", std::string("[ZKR_KASB]\nA=1\n\0\n", 17), "A",
       absent},
      {"0x00 after 0x1A is ignored", std::string("[ZKR_KASB]\nA=1\x1a\0", 16), "A", "1"},
      {"leading blank, tab, VT skipped", " \t\v[ZKR_KASB]\n \t\vA=1", "A", "1"},
      {"heading trimmed and any case", "[  zkr_kasb\t]\nA=1", "A", "1"},
      {"text after ']' ignored", "[ZKR_KASB] X=9\nA=1", "X", absent},
      {"'[' without ']' keeps the section", "[ZKR_KASB]\n[OTHER\nA=1", "A", "1"},
      {"'[' without ']' is no key", "[ZKR_KASB]\n[X=1", "[X", absent},
      {"text before '[' makes no heading", "[OTHER]\n\xef\xbb\xbf[ZKR_KASB]\nA=1", "A",
       absent},
      {"key name loses trailing blanks", "[ZKR_KASB]\nKey \t\v= v", "Key", "v"},
      {"key name keeps inner blanks", "[ZKR_KASB]\nKey Name=v", "Key Name", "v"},
      {"further '=' belong to the value", "[ZKR_KASB]\nA=b=c", "A", "b=c"},
      {"a remark is part of the value", "[ZKR_KASB]\nA=19200 ; speed", "A",
       "19200 ; speed"},
      {"a line starting with '=' defines nothing", "[ZKR_KASB]\n=x", "", absent},
      {"';' starts another key name", "[ZKR_KASB]\n;A=1", "A", absent},
      {"';' key found by its own name", "[ZKR_KASB]\n;A=1", ";A", "1"},
      {"'#' starts another key name", "[ZKR_KASB]\n#A=1", "A", absent},
      {"keys before the first heading", "A=1\n[ZKR_KASB]\nB=2", "A", absent},
      {"an empty heading selects the unnamed section", "[ZKR_KASB]\n[ ]\nA=1", "A",
       absent},
      {"key names ignore case", "[ZKR_KASB]\nstandardLOG=5", "StandardLog", "5"},
      {"repeated headings merge", "[ZKR_KASB]\nA=1\n[X]\nB=9\n[zkr_kasb]\nB=2", "A", "1"},
      {"repeated headings merge, later part",
       "[ZKR_KASB]\nA=1\n[X]\nB=9\n[zkr_kasb]\nB=2", "B", "2"},
      {"the last duplicate key wins", "[ZKR_KASB]\nA=1\nA=2", "A", "2"},
      {"an empty last duplicate wins", "[ZKR_KASB]\nA=1\nA=", "A", ""},
      {"quotes have no meaning", "[ZKR_KASB]\n\"A\"=\"x y\"", "\"A\"", "\"x y\""},
      {"value trimmed", "[ZKR_KASB]\nA= \t v w \t\v", "A", "v w"},
      {"blanks only read as empty", "[ZKR_KASB]\nA=    ", "A", ""},
      {"value cut at 255 bytes before trimming",
       "[ZKR_KASB]\nA=" + std::string(10, ' ') + std::string(300, 'x'), "A",
       std::string(245, 'x')},
      {"other section's key", "[OTHER]\nA=1", "A", absent},
  };
  for (const Case& c : cases) {
    WriteIni(c.text);
    EXPECT_EQ(ini.GetString(c.key, absent), c.expected) << c.rule;
  }
}

TEST_F(IniFileTest, NumbersAndPresence) {
  // Digits are read up to the first other character, so "12abc" gives 12 and "0x10" gives 0.
  // Without a digit right after the optional sign the default is returned, and numbers out of
  // range stop at INT_MAX or INT_MIN.
  struct Case {
    std::string value;
    int expected;  // -77 is the caller's default
  } cases[] = {
      {"19200 remark", 19200},
      {"0x10", 0},
      {"  -5", -5},
      {"+7", 7},
      {"12abc", 12},
      {"abc", -77},
      {"", -77},
      {"   ", -77},
      {"- 5", -77},
      {"2147483647", INT_MAX},
      {"99999999999", INT_MAX},
      {"-2147483648", INT_MIN},
      {"-99999999999", INT_MIN},
  };
  for (const Case& c : cases) {
    // The Next line guards the blank values: a conversion that skipped the line end as white space
    // would return 5 instead of the default.
    WriteIni("[ZKR_KASB]\nN=" + c.value + "\nNext=5\n");
    EXPECT_EQ(ini.GetNumber("N", -77), c.expected) << "value '" << c.value << "'";
  }

  WriteIni("[ZKR_KASB]\nBlank=   \nSet=x\n");
  // A blank value counts as not present here, although GetString returns it as "" rather than the
  // default.
  EXPECT_FALSE(ini.ContainsKey("Blank"));
  EXPECT_TRUE(ini.ContainsKey("set"));
  EXPECT_FALSE(ini.ContainsKey("Missing"));
}

TEST_F(IniFileTest, EveryQueryReadsTheFileAnew) {
  // Must come before the first WriteIni, while there is no file. The later writes have to show up
  // without another SetFile call.
  EXPECT_EQ(ini.GetString("A", "def"), "def") << "no file at all";
  EXPECT_EQ(ini.GetNumber("A", 4000), 4000);
  WriteIni("[ZKR_KASB]\nA=1\n");
  EXPECT_EQ(ini.GetNumber("A", 0), 1);
  WriteIni("[ZKR_KASB]\nA=2\n");
  EXPECT_EQ(ini.GetNumber("A", 0), 2);
}

TEST_F(IniFileTest, ChecksRaiseConfigurationErrors) {
  // Folds code and message into one string, so a single comparison checks both as well as the case
  // of no error.
  auto errorOf = [](const std::function<void(const std::string&)>& call,
                    const std::string& arg) {
    try {
      call(arg);
    } catch (const DriverException& e) {
      return std::to_string(e.ErrorCode) + " " + e.Message;
    }
    return std::string("no error");
  };
  auto setFile = [this](const std::string& path) { ini.SetFile(path, true); };
  auto setSection = [this](const std::string& name) { ini.SetSection(name, true); };

  EXPECT_EQ(errorOf(setFile, dir.File("none.ini")),
            "3 INI-file '" + dir.File("none.ini") + "' not found");
  EXPECT_EQ(ini.GetFile(), dir.Ini()) << "a failed check keeps the old path";
  // This has to run before the file is written: a missing file is reported as a missing section.
  EXPECT_EQ(errorOf(setSection, "ZKR_KASB"), "3 INI-file section [ZKR_KASB] not found")
      << "no file";
  WriteIni("[Other]\nA=1\n[zkr_kasb]\n");
  EXPECT_EQ(errorOf(setFile, dir.Ini()), "no error");
  EXPECT_EQ(errorOf(setSection, "Missing"), "3 INI-file section [Missing] not found");
  EXPECT_EQ(ini.GetSection(), "ZKR_KASB");
  // The file spells it [Other], yet the check passes. The name is kept as the caller gave it, and
  // reading A still finds the section.
  EXPECT_EQ(errorOf(setSection, "OTHER"), "no error");
  EXPECT_EQ(ini.GetSection(), "OTHER");
  EXPECT_EQ(ini.GetNumber("A", 0), 1);
}

// A configuration that is there but cannot be read must not pass for a
// missing one, whose defaults would then run the register.
TEST_F(IniFileTest, UnreadableFileIsAnErrorMissingOneIsNot) {
  struct Case {
    std::string name;
    std::function<void(const std::string&)> make;
    std::string error;  // "" when the check passes
  } cases[] = {
      {"missing", [](const std::string&) {}, ""},
      {"below a file", [](const std::string&) {}, ""},
      {"readable", [](const std::string& path) { WriteFileText(path, "[ZKR_KASB]\n"); },
       ""},
      {"directory", [](const std::string& path) { mkdir(path.c_str(), 0755); },
       "Is a directory"},
      {"not readable",
       [](const std::string& path) {
         WriteFileText(path, "[ZKR_KASB]\n");
         // Mode 0200 leaves no read permission. Root can read the file regardless, so the row
         // expects no error when run as root.
         chmod(path.c_str(), 0200);
       },
       geteuid() == 0 ? "" : "Permission denied"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir.File(c.name + ".ini");
    // "plain" is an ordinary file, so a path below it cannot exist. Opening it fails for another
    // reason than a plain missing name, but it must count as missing too.
    if (c.name == "below a file") {
      dir.Write("plain", "");
      path = dir.File("plain/x.ini");
    }
    c.make(path);
    try {
      ReadConfig(path);
      // Reached when ReadConfig did not throw, so a row that expects an error fails here.
      EXPECT_EQ(c.error, "");
    } catch (const DriverException& e) {
      EXPECT_EQ(e.ErrorCode, 3);
      EXPECT_EQ(e.Message, "Can't read INI-file '" + path + "' - " + c.error);
    }
  }
}

TEST(IniReaderTest, ManyKeysAndSectionsShareBuckets) {
  // Far more names than buckets: every one must still be found in its bucket.
  TempDir dir;
  std::string text;
  for (int s = 0; s < 300; ++s) {
    text += "[Section" + std::to_string(s) + "]\n";
    // With k below 20, s * 100 + k differs for each pair: Key3 of Section7 is 703. A key found in
    // the wrong section thus shows in its value.
    for (int k = 0; k < 20; ++k)
      text += "Key" + std::to_string(k) + "=" + std::to_string(s * 100 + k) + "\n";
  }
  dir.Write("big.ini", text);
  ini_fd_t fd = ini_open(dir.File("big.ini").c_str(), INI_READ, nullptr);
  ASSERT_NE(fd, nullptr);
  for (int s = 0; s < 300; s += 7) {
    // Headings and keys are asked for in another case than written, so the choice of bucket must
    // ignore case as well as the comparison does.
    ASSERT_EQ(ini_locateHeading(fd, ("SECTION" + std::to_string(s)).c_str()), 0) << s;
    for (int k = 0; k < 20; ++k) {
      ASSERT_EQ(ini_locateKey(fd, ("key" + std::to_string(k)).c_str()), 0)
          << s << "/" << k;
      int value = -1;
      ASSERT_EQ(ini_readInt(fd, &value), 0);
      EXPECT_EQ(value, s * 100 + k);
    }
    EXPECT_EQ(ini_locateKey(fd, "Key20"), -1);
  }
  // Section294 was selected last and has a Key1, so a failed lookup that kept the old selection
  // would let the next check find it.
  EXPECT_EQ(ini_locateHeading(fd, "Section300"), -1);
  EXPECT_EQ(ini_locateKey(fd, "Key1"), -1) << "no section selected after a failed lookup";
  char buffer[8];
  EXPECT_EQ(ini_readString(fd, buffer, sizeof buffer), -1) << "no key selected";
  ini_close(fd);
  ini_close(nullptr);
}

TEST(IniReaderTest, ReadStringCutsToTheBufferAndCountsBeforeTrimming) {
  TempDir dir;
  dir.Write("a.ini", "[s]\nk=  abcdefgh  \n");
  ini_fd_t fd = ini_open(dir.File("a.ini").c_str(), INI_READ, nullptr);
  ASSERT_NE(fd, nullptr);
  ASSERT_EQ(ini_locateHeading(fd, "S"), 0);
  ASSERT_EQ(ini_locateKey(fd, "K"), 0);
  char buffer[8];
  // The value after '=' is 12 bytes: two blanks, eight letters, two blanks. A buffer of 8 takes 7
  // of them and the terminator, "  abcde", and trimming comes after the count, so 7 is returned
  // with "abcde".
  EXPECT_EQ(ini_readString(fd, buffer, sizeof buffer), 7);
  EXPECT_STREQ(buffer, "abcde");
  char large[64];
  // A read does not use up the key; the second one starts at the beginning of the value again.
  EXPECT_EQ(ini_readString(fd, large, sizeof large), 12);
  EXPECT_STREQ(large, "abcdefgh");
  ini_close(fd);
}

TEST(IniReaderTest, RefusedFiles) {
  TempDir dir;
  // These refusals must be silent, unlike the one for size below.
  testing::internal::CaptureStdout();
  EXPECT_EQ(ini_open(nullptr, INI_READ, nullptr), nullptr);
  EXPECT_EQ(ini_open("", INI_READ, nullptr), nullptr);
  EXPECT_EQ(ini_open(dir.File("missing.ini").c_str(), INI_READ, nullptr), nullptr);
  EXPECT_EQ(ini_open(dir.Path().c_str(), INI_READ, nullptr), nullptr) << "a directory";
  dir.Write("ok.ini", "[s]\nk=v\n");
  EXPECT_EQ(ini_open(dir.File("ok.ini").c_str(), "w", nullptr), nullptr) << "read only";
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

  // Sparse files: the size alone decides, nothing of 4 GiB is read.
  struct Case {
    // 4294967295 bytes is the largest size that passes the limit and 4294967296 the first that
    // does not. Both opens return null, so the printed message is what tells them apart. The cast
    // comes before the shift because 1 << 32 does not fit an int.
    off_t size;
    std::string out;
  } sizes[] = {{(off_t(1) << 32) - 1, ""}, {off_t(1) << 32, "INI file is too large\n"}};
  for (const Case& c : sizes) {
    std::string path = dir.File("huge.ini");
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    // Growing the file this way writes no data; the added range reads as zero bytes. The result is
    // kept until the descriptor is closed, as the skip below leaves the test.
    bool sized = ftruncate(fd, c.size) == 0;
    close(fd);
    if (!sized) GTEST_SKIP() << "no sparse files of 4 GiB here";
    testing::internal::CaptureStdout();
    // Below the limit the zero bytes make the file unreadable at once.
    EXPECT_EQ(ini_open(path.c_str(), INI_READ, nullptr), nullptr) << c.size;
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.out) << c.size;
    unlink(path.c_str());
  }
}
