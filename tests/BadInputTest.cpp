// Bad input end to end: command files, configuration files, ports and result
// places that a POS or its installer may get wrong, run through the real
// driver against the register emulator. Each one ends with a clear result
// code and message, sends nothing to the register unless the file is valid,
// and neither crashes nor hangs (every run has a time limit).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include "DriverRunFixture.h"
#include "Reliability.h"
#include "TestSupport.h"
#include "run/NextStep.h"

using namespace zkr;

namespace {

const std::string kKeepDebugLog = "DbgErrorLog=2";
const std::string kReceipt = "SALE: DEPTNR=1; AMOUNT=1\nTENDER\n";

// A string literal with the NUL bytes in it.
template <size_t N>
std::string TextWithNuls(const char (&text)[N]) {
  return std::string(text, N - 1);
}

// The result of a failed run without a request ID, ending with its next step.
std::string Error(int resultCode, const std::string& message, int errorCode) {
  return "[ZKR_KASB]\nResultCode=" + std::to_string(resultCode) + "\nMessage=" + message +
         "\nErrorCode=" + std::to_string(errorCode) +
         "\nNext=" + NextStep_Word(NextStep_AfterError(errorCode, resultCode, false));
}

std::string CheckPassError(const std::string& message) { return Error(1, message, 1); }

// 4 kB that no editor wrote, the same every time.
std::string BinaryFile() {
  std::mt19937 random(12345);
  std::string bytes;
  for (int i = 0; i < 4096; ++i) bytes += char(random() & 0xFF);
  return bytes;
}

std::string Forty(const std::string& prefix = "") {
  return prefix + "1234567890123456789012345678901234567890";
}

struct BadFile {
  const char* name;
  std::string file;
  std::string result;  // the whole result file
};

TEST(BadInputTest, CommandFilesAreRefusedBeforeAnythingIsSent) {
  std::string tenMegabytes;
  while (tenMegabytes.size() < size_t(10) * 1024 * 1024)
    tenMegabytes += "COMMENT: TEXT=x\n";
  const int lastLine = int(tenMegabytes.size() / 16) + 1;
  std::string millionParameters = "COMMENT: ";
  for (int i = 0; i < 1000000; ++i) millionParameters += "A=1;";

  const BadFile cases[] = {
      {"10 MB of lines, the last one bad", tenMegabytes + "BAD LINE\n",
       CheckPassError("Missing ':' after fiscal command (file : 'cmd.txt' line : " +
                      std::to_string(lastLine) + ")")},
      {"a line of a million parameters", millionParameters + "\n",
       CheckPassError("TEXT is missing (line: 1)")},
      {"a NUL byte in a command name", TextWithNuls("COMMENT\0: TEXT=a\n"),
       CheckPassError(TextWithNuls("Unknown command : COMMENT\0 (line: 1)"))},
      {"NUL bytes alone", TextWithNuls("\0\0\0\n"),
       CheckPassError(TextWithNuls("Unknown command : \0\0\0 (line: 1)"))},
      {"a text of 100 kB", "COMMENT: TEXT=" + std::string(100000, 'x') + "\n",
       CheckPassError("TEXT is too long (line: 1)")},
      {"a parameter name of 100 kB",
       "SALE: DEPTNR=1; AMOUNT=1; " + std::string(100000, 'y') + "=1\nTENDER\n",
       CheckPassError("Too many parameters (line: 1)")},
      {"barcode data of 100 kB", "BARCODE: DATA=" + std::string(100000, '1') + "\n",
       CheckPassError("DATA is too long (line: 1)")},
      {"CR-only line ends", "COMMENT: TEXT=a\rCOMMENT: TEXT=b\rTENDER\r",
       CheckPassError(
           "Missing ';' after 'TEXT = a\rCOMMENT' (file : 'cmd.txt' line : 1)")},
      {"an amount of 40 digits", "SALE: DEPTNR=1; AMOUNT=" + Forty() + "\nTENDER\n",
       CheckPassError("Wrong number format (line: 1)")},
      {"an amount of 40 decimals", "SALE: DEPTNR=1; AMOUNT=" + Forty("0.") + "\nTENDER\n",
       CheckPassError("Wrong number format (line: 1)")},
      {"a department of 40 digits", "SALE: DEPTNR=" + Forty() + "; AMOUNT=1\nTENDER\n",
       CheckPassError("Wrong number format (line: 1)")},
      {"an article of 40 digits", "SALE: PLUNR=" + Forty() + "\nTENDER\n",
       CheckPassError("Wrong number format (line: 1)")},
      {"a quantity of 40 digits",
       "SALE: DEPTNR=1; PRICE=1; QNTY=" + Forty() + "\nTENDER\n",
       CheckPassError("Wrong number format (line: 1)")},
      {"a percentage of 40 digits",
       "SALE: DEPTNR=1; AMOUNT=1\nDISCOUNT: TYPE=ITEM; PERCENTS=" + Forty() +
           "\nTENDER\n",
       CheckPassError("Wrong number format (line: 2)")},
      {"a tender of 40 digits",
       "SALE: DEPTNR=1; AMOUNT=1\nTENDER: AMOUNT=" + Forty() + "\n",
       CheckPassError("Wrong number format (line: 2)")},
      {"a report number of 40 digits", "REPORT: MODE=X; NUMBER=" + Forty() + "\n",
       CheckPassError("Wrong number format (line: 1)")},
      {"a pause of 40 digits", "PAUSE: SECONDS=" + Forty() + "\n",
       CheckPassError("Incorrect SECONDS value (line: 1)")},
  };
  DriverRig rig;
  for (const BadFile& c : cases) {
    SCOPED_TRACE(c.name);
    DriverOutcome run = rig.Run(c.file);
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.result, c.result);
    EXPECT_TRUE(run.commands.empty());
  }

  // Bytes that make no command file at all: refused on the first line with
  // a syntax error that names it.
  DriverOutcome binary = rig.Run(BinaryFile());
  EXPECT_EQ(binary.exitCode, 1);
  EXPECT_EQ(ResultValue(binary.result, "ErrorCode"), "1");
  EXPECT_NE(binary.result.find("(file : 'cmd.txt' line : 1)"), std::string::npos)
      << binary.result;
  EXPECT_TRUE(binary.commands.empty());
}

// The register prints single bytes of the configured code page: text that is
// not UTF-8, and a NUL byte inside a value, are characters like any other
// and go out unchanged.
TEST(BadInputTest, TextBytesThatAreNotUtf8PassUnchanged) {
  DriverRig rig;
  DriverOutcome run = rig.Run(TextWithNuls(
      "SALE: DEPTNR=1; NAME=\xff\xfe\xc3\x28; AMOUNT=1\nCOMMENT: TEXT=\xe2\x82\0!\n"
      "TENDER\n"));
  EXPECT_EQ(run.exitCode, 0) << run.result;
  EXPECT_EQ(
      run.SentReceiptCommands(),
      (std::vector<std::string>{"B301FFFEC328" + HexText("", 14) + Hex("001000 00000100"),
                                "B2E2820021" + HexText("", 15), "BC0100000000"}));
}

struct BadPlace {
  const char* name;
  std::vector<std::string> keys;  // added to the configuration
  int exitCode;
  std::string result;  // "" when no result file is written
};

TEST(BadInputTest, ConfigurationAndPortFaultsAreReportedNotSent) {
  DriverRig rig;
  const std::string directory = rig.Dir().File("adir");
  const std::string regularFile = rig.Dir().File("afile");
  mkdir(directory.c_str(), 0755);
  rig.Dir().Write("afile", "untouched");
  std::vector<std::string> twoThousandKeys;
  twoThousandKeys.reserve(2000);
  for (int i = 0; i < 2000; ++i)
    twoThousandKeys.push_back("Key" + std::to_string(i) + "=" + std::to_string(i));

  const BadPlace cases[] = {
      {"a directory as the port",
       {"ComDevice=" + directory},
       2,
       Error(2, "Unable to open serial port " + directory + " - Is a directory", 50)},
      {"a regular file as the port",
       {"ComDevice=" + regularFile},
       2,
       Error(2, "Cannot set new serial port settings - Inappropriate ioctl for device",
             50)},
      // A NUL byte makes the whole configuration unreadable, as if it were
      // missing: no port and no result file name, so only the exit code
      // tells the failure. Not knowing the name, the driver cannot remove
      // an earlier result either: only a POS that removes it before the run
      // cannot mistake it for this run's.
      {"a NUL byte in the configuration", {TextWithNuls("Broken\0=1")}, 2, ""},
      {"2000 keys", twoThousandKeys, 0,
       "[ZKR_KASB]\nResultCode=0\nMessage=OK\nLastReceiptNo=1\nNext=none"},
      {"a value of 100 kB",
       {"Note=" + std::string(100000, 'n')},
       0,
       "[ZKR_KASB]\nResultCode=0\nMessage=OK\nLastReceiptNo=2\nNext=none"},
  };
  for (const BadPlace& c : cases) {
    SCOPED_TRACE(c.name);
    unlink(rig.Dir().File("result.txt").c_str());
    DriverOutcome run = rig.Run(kReceipt, c.keys);
    EXPECT_EQ(run.exitCode, c.exitCode);
    EXPECT_EQ(run.resultWritten, !c.result.empty());
    EXPECT_EQ(run.result, c.result);
    EXPECT_EQ(run.commands.empty(), c.exitCode != 0);
  }
  EXPECT_EQ(rig.Dir().Read("afile"), "untouched");
}

// Makes a directory unwritable, even for root where the file system allows
// it (immutable flag); undone at the end.
class UnwritableDirectory {
 public:
  explicit UnwritableDirectory(const std::string& path) : path_(path) {
    chmod(path_.c_str(), 0555);
    if (geteuid() == 0) RunProgram("/usr/bin/chattr", {"+i", path_}, "/", {});
  }
  ~UnwritableDirectory() {
    if (geteuid() == 0) RunProgram("/usr/bin/chattr", {"-i", path_}, "/", {});
    chmod(path_.c_str(), 0755);
  }
  bool Holds() const {
    const std::string probe = path_ + "/probe";
    FILE* file = fopen(probe.c_str(), "w");
    if (file == nullptr) return true;
    fclose(file);
    unlink(probe.c_str());
    return false;
  }

 private:
  std::string path_;
};

// A result that cannot be written fails the run before anything is sent:
// the exit code is 2, the register has not been sent a single command, and
// both logs say why.
TEST(BadInputTest, ResultPlaceThatCannotBeWrittenFailsTheRun) {
  DriverRig rig;
  // A directory where the result file should go: it can be neither removed
  // nor replaced, not even by root.
  mkdir(rig.Dir().File("result.txt").c_str(), 0755);
  DriverOutcome run = rig.Run(kReceipt, {kKeepDebugLog});
  EXPECT_EQ(run.exitCode, 2);
  EXPECT_EQ(run.result, "");
  EXPECT_TRUE(run.commands.empty());
  EXPECT_NE(ReadFileText(rig.Dir().DbgLog())
                .find("Unable to create result file 'result.txt' - Is a directory"),
            std::string::npos);

  // The command file's directory, where the result goes, is not writable.
  // It is on disk (through a link), where the immutable flag exists, which a
  // memory file system has not.
  TempDir disk("/tmp");
  const std::string shop = disk.File("shop");
  mkdir(shop.c_str(), 0755);
  ASSERT_EQ(symlink(shop.c_str(), rig.Dir().File("shop").c_str()), 0);
  rig.Dir().Write("shop/cmd.txt", kReceipt);
  UnwritableDirectory locked(shop);
  if (!locked.Holds()) {
    printf("The directory stays writable here; that case is left out.\n");
    return;
  }
  run = rig.Run(kReceipt, {kKeepDebugLog}, {"shop/cmd.txt"});
  EXPECT_EQ(run.exitCode, 2);
  EXPECT_FALSE(PathExists(shop + "/result.txt"));
  EXPECT_TRUE(run.commands.empty());
  EXPECT_NE(ReadFileText(rig.Dir().DbgLog())
                .find("Unable to create result file 'shop/result.txt'"),
            std::string::npos);
}

}  // namespace
