// The command-file run in-process, through the device seam: a fake register
// behind a fake connection. The phases and their exit codes, the result in
// both layouts, the status query, the result file's place, its check before
// the first command and its writing, and cleanup that never replaces the
// outcome.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "FakeEcrDevice.h"
#include "TestSupport.h"
#include "base/Commands.h"
#include "base/DriverException.h"
#include "base/Globals.h"
#include "config/Defaults.h"
#include "run/CommandFileRun.h"
#include "run/NextStep.h"

using namespace zkr;

namespace {

std::vector<std::string> DirectoryEntries(const std::string& path) {
  std::vector<std::string> names;
  DIR* dir = opendir(path.c_str());
  if (dir == nullptr) return names;
  while (dirent* entry = readdir(dir))
    if (std::string(entry->d_name) != "." && std::string(entry->d_name) != "..")
      names.push_back(entry->d_name);
  closedir(dir);
  return names;
}

// The register as the run reaches it: connecting gives the fake, or raises
// what the test scripts; disconnecting is counted and may fail.
class FakeConnection : public IEcrConnection {
 public:
  IEcrDevice& Connect() override {
    ++connects;
    if (connectError) throw *connectError;
    return ecr;
  }
  void Disconnect() override {
    ++disconnects;
    if (closeFails)
      throw DriverException("Failed to close serial port - Input/output error", 50);
  }

  FakeEcrDevice ecr{EcrType_ZKR4200T};
  std::unique_ptr<DriverException> connectError;
  bool closeFails = false;
  int connects = 0;
  int disconnects = 0;
};

struct RunOutcome {
  int exitCode = -1;
  bool failed = false;  // the run reported an error
  bool resultWritten = false;
  std::string result;
  std::vector<std::string> errors;  // the lines for standard error
};

// One run in this process: the configuration's numbers come from the test,
// and the errors for standard error are collected.
class CommandFileRunTest : public ::testing::Test {
 protected:
  CommandFileRunTest() {
    options_.showError = [this](const std::string& message) {
      errors_.push_back(message);
    };
  }

  std::string ResultFile() const { return dir_.File("result.txt"); }

  // Runs `file` as cmd.txt with the result beside it (none when
  // `resultFileName` is empty), as a fresh process would.
  RunOutcome Run(const std::string& file,
                 const std::map<std::string, std::string>& config = {},
                 const std::string& resultFileName = "result.txt") {
    std::vector<std::string> lines;
    lines.reserve(config.size());
    for (const auto& key : config) lines.push_back(key.first + "=" + key.second);
    dir_.WriteIni(lines);
    options_.pass.config = ReadConfig(dir_.Ini());
    dir_.Write("cmd.txt", file);
    errors_.clear();
    RunOutcome outcome;
    const CommandFileRunOutcome ran = CommandFileRun_Execute(
        dir_.File("cmd.txt"), resultFileName.empty() ? "" : dir_.File(resultFileName),
        connection_, options_);
    outcome.exitCode = ran.exitCode;
    outcome.failed = ran.failed;
    struct stat st;
    outcome.resultWritten = lstat(ResultFile().c_str(), &st) == 0 && S_ISREG(st.st_mode);
    if (outcome.resultWritten) outcome.result = ReadFileText(ResultFile());
    outcome.errors = errors_;
    unlink(ResultFile().c_str());
    return outcome;
  }

  // The codes of the commands the register was sent, in order.
  std::string Sent() const {
    std::string codes;
    for (const FakeEcrDevice::Sent& s : connection_.ecr.sent)
      codes +=
          (codes.empty() ? "" : " ") + FakeEcrDevice::LogEntry(s.cmd, BUF()).substr(0, 2);
    return codes;
  }

  TempDir dir_;
  FakeConnection connection_;
  CommandFileRunOptions options_;

 private:
  std::vector<std::string> errors_;
};

const std::string kReceipt = "SALE: DEPTNR=1; AMOUNT=1\nTENDER\n";

// A failed run's result without a request ID, ending with its next step.
std::string ErrorResult(int resultCode, const std::string& message, int errorCode) {
  return "[ZKR_KASB]\nResultCode=" + std::to_string(resultCode) + "\nMessage=" + message +
         "\nErrorCode=" + std::to_string(errorCode) +
         "\nNext=" + NextStep_Word(NextStep_AfterError(errorCode, resultCode, false));
}

// Each phase gives its exit code, which is also the result code; the line
// is connected only once the file is read, and disconnected once whatever
// happened (not at all for a file that only says EXIT).
TEST_F(CommandFileRunTest, EveryPhaseEndsWithItsOwnCode) {
  struct Case {
    const char* name;
    std::function<void(FakeConnection&)> prepare;
    std::string file;
    int exitCode;
    std::string message;  // "" for success
    int errorCode;
    int connects;
    const char* sent;
  } const cases[] = {
      {"receipt", [](FakeConnection&) {}, kReceipt, 0, "", 0, 1, "B0 B3 BC B1"},
      {"syntax error", [](FakeConnection&) {}, "COMMENT: TEXT=a\nSALE DEPTNR=1\n", 1,
       "Missing ':' after fiscal command (file : '%FILE%' line : 2)", 1, 0, ""},
      {"unknown command in the check pass", [](FakeConnection&) {},
       "COMMENT: TEXT=a\nFOO\n", 1, "Unknown command : FOO (line: 2)", 1, 1, ""},
      {"register absent",
       [](FakeConnection& c) {
         c.connectError =
             std::make_unique<DriverException>("ECR is missing or in OFF state", 100);
       },
       kReceipt, 2, "ECR is missing or in OFF state", 100, 1, ""},
      {"status unreadable at the start",
       [](FakeConnection& c) { c.ecr.statusReadFails = true; }, kReceipt, 2,
       "ECR response lost", 150, 1, ""},
      {"fiscal mode refused",
       [](FakeConnection& c) {
         c.ecr.refusals[CMD_ENTER_FISCAL_MODE] = CRC_LAST_FISCAL_CMD_ERROR;
       },
       kReceipt, 2, "Fiscal command execution error", 250, 1, "B0"},
      {"refused after a fiscal command",
       [](FakeConnection& c) {
         c.ecr.refusals[CMD_PLU_SALE] = CRC_LAST_FISCAL_CMD_ERROR;
       },
       "COMMENT: TEXT=a\nSALE: PLUNR=999\nTENDER\n", 101,
       "Fiscal command execution error (line: 2)", 250, 1, "B0 B2 B5 B1"},
      {"receipt left open", [](FakeConnection&) {}, "SALE: DEPTNR=1; AMOUNT=1\n", 101,
       "Current receipt not finished", 106, 1, "B0 B3 B1"},
      // A file refused once the register is reached (a request ID used for
      // another file) is still the file's fault: nothing was sent.
      {"file refused after connecting",
       [](FakeConnection& c) {
         c.connectError = std::make_unique<DriverException>(
             "request ID already used for another command file", 162);
       },
       kReceipt, 1, "request ID already used for another command file", 162, 1, ""},
      {"only EXIT", [](FakeConnection&) {}, "EXIT\n", 1, "", 0, 0, ""},
      {"EXIT in a longer file", [](FakeConnection&) {}, "COMMENT: TEXT=a\nEXIT\n", 0, "",
       0, 1, "B0 B2 B1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    connection_ = FakeConnection();
    c.prepare(connection_);
    const RunOutcome run = Run(c.file);
    EXPECT_EQ(run.exitCode, c.exitCode);
    EXPECT_EQ(run.failed, !c.message.empty());
    std::string message = c.message;
    size_t at = message.find("%FILE%");
    if (at != std::string::npos) message.replace(at, 6, dir_.File("cmd.txt"));
    if (std::string(c.name) == "only EXIT") {
      EXPECT_FALSE(run.resultWritten);
    } else if (message.empty()) {
      EXPECT_EQ(run.result,
                "[ZKR_KASB]\nResultCode=0\nMessage=OK\nLastReceiptNo=0\nNext=none");
      EXPECT_TRUE(run.errors.empty());
    } else {
      EXPECT_EQ(run.result, ErrorResult(c.exitCode, message, c.errorCode));
      EXPECT_EQ(run.errors, std::vector<std::string>{message});
    }
    EXPECT_EQ(Sent(), c.sent);
    EXPECT_EQ(connection_.connects, c.connects);
    EXPECT_EQ(connection_.disconnects, std::string(c.name) == "only EXIT" ? 0 : 1);
  }
}

TEST_F(CommandFileRunTest, MissingCommandFileIsAReadingFailure) {
  const std::string missing = dir_.File("missing.txt");
  EXPECT_EQ(CommandFileRun_Execute(missing, ResultFile(), connection_, options_).exitCode,
            1);
  EXPECT_EQ(ReadFileText(ResultFile()),
            ErrorResult(
                1, "Can't open file '" + missing + "' - No such file or directory", 50));
  EXPECT_EQ(connection_.connects, 0);
}

struct LayoutCase {
  const char* name;
  std::string oldFormat;  // OldResultFileFormat, "" when absent
  std::string commandFile;
  std::string result;
};

// Both layouts of every outcome; only the value 1 selects the old one.
TEST_F(CommandFileRunTest, ResultFileLayouts) {
  const LayoutCase cases[] = {
      {"new, receipt closed", "0", kReceipt,
       "[ZKR_KASB]\nResultCode=0\nMessage=OK\nLastReceiptNo=12\nNext=none"},
      {"new, receipt open", "2", "SALE: DEPTNR=1; AMOUNT=1.5\nCONTINUE\n",
       "[ZKR_KASB]\nResultCode=0\nMessage=Receipt not "
       "finished\nCurrentReceiptNo=12\nSubtotal=1.50\nNext=none"},
      {"new, error", "", "FOO\n",
       "[ZKR_KASB]\nResultCode=1\nMessage=Unknown command : FOO (line: 1)\nErrorCode=1\n"
       "Next=fix-input"},
      {"old, receipt closed", "1", kReceipt, "0\nOK\nReceiptNo: 12"},
      {"old, receipt open", "1", "SALE: DEPTNR=1; AMOUNT=1\nCONTINUE\n",
       "0\nOK\nReceipt not finished"},
      {"old, error", "1", "FOO\n", "1\nUnknown command : FOO (line: 1)"},
  };
  for (const LayoutCase& c : cases) {
    SCOPED_TRACE(c.name);
    connection_ = FakeConnection();
    connection_.ecr.status.receiptNumber = Decimal(12);
    connection_.ecr.status.subtotal = Decimal(150, 2);
    std::map<std::string, std::string> config;
    if (!c.oldFormat.empty()) config["OldResultFileFormat"] = c.oldFormat;
    EXPECT_EQ(Run(c.commandFile, config).result, c.result);
  }
}

// The status query sends nothing and ends, in the new layout, with whether
// the register is in fiscal mode: whether a receipt left open can be
// continued from the computer. It checks the keylock before a pending
// result code, the processor's opening checks the other way round.
TEST_F(CommandFileRunTest, StatusQuery) {
  const std::string keylock =
      "Incorrect keylock position. Please set keylock in REG position";
  struct Case {
    const char* name;
    bool receiptOpen;
    bool fiscalMode;
    BYTE keylock;
    BYTE pendingResult;
    const char* oldFormat;
    int exitCode;
    std::string result;
  } const cases[] = {
      {"closed", false, false, KEYLOCK_POSITION_REG, 0, "0", 0,
       "[ZKR_KASB]\nResultCode=0\nMessage=OK\nLastReceiptNo=7\nFiscalMode=0\nNext=none"},
      {"closed, kept blocked", false, true, KEYLOCK_POSITION_REG, 0, "0", 0,
       "[ZKR_KASB]\nResultCode=0\nMessage=OK\nLastReceiptNo=7\nFiscalMode=1\nNext=none"},
      {"open in fiscal mode", true, true, KEYLOCK_POSITION_REG, 0, "0", 0,
       "[ZKR_KASB]\nResultCode=0\nMessage=Receipt not finished\nCurrentReceiptNo=7\n"
       "Subtotal=4.25\nFiscalMode=1\nNext=check-register"},
      {"open at the keyboard", true, false, KEYLOCK_POSITION_REG, 0, "0", 0,
       "[ZKR_KASB]\nResultCode=0\nMessage=Receipt not finished\nCurrentReceiptNo=7\n"
       "Subtotal=4.25\nFiscalMode=0\nNext=cashier"},
      {"old layout, closed", false, true, KEYLOCK_POSITION_REG, 0, "1", 0,
       "0\nOK\nReceiptNo: 7"},
      {"old layout, open", true, true, KEYLOCK_POSITION_REG, 0, "1", 0,
       "0\nOK\nReceipt not finished"},
      {"keylock out of REG", false, false, KEYLOCK_POSITION_OFF, 0, "0", 2,
       ErrorResult(2, keylock, 104)},
      {"paper end pending", false, false, KEYLOCK_POSITION_REG, 1, "0", 2,
       ErrorResult(2, "Receipt paper end", 201)},
      {"both wrong: the keylock is named", false, false, KEYLOCK_POSITION_OFF, 1, "0", 2,
       ErrorResult(2, keylock, 104)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    connection_ = FakeConnection();
    EcrStatus& status = connection_.ecr.status;
    status.receiptInProgress = c.receiptOpen;
    status.inFiscalMode = c.fiscalMode;
    status.keylockPosition = c.keylock;
    status.lastCommandResultCode = c.pendingResult;
    status.receiptNumber = Decimal(7);
    status.subtotal = Decimal(425, 2);
    const RunOutcome run = Run("get_status\n", {{"OldResultFileFormat", c.oldFormat}});
    EXPECT_EQ(run.exitCode, c.exitCode);
    EXPECT_EQ(run.result, c.result);
    EXPECT_EQ(Sent(), "") << "a query sends no command at all";
  }

  // The same register for a file: the pending result is named.
  connection_ = FakeConnection();
  connection_.ecr.status.keylockPosition = KEYLOCK_POSITION_OFF;
  connection_.ecr.status.lastCommandResultCode = 1;
  EXPECT_EQ(Run(kReceipt).result, ErrorResult(2, "Receipt paper end", 201));
}

// The receipt number reported is the one the register showed before fiscal
// mode was left: a receipt the cashier rings once the keyboard is back is
// not the file's.
TEST_F(CommandFileRunTest, TheReportedReceiptIsTheOneBeforeTheKeyboardIsBack) {
  connection_.ecr.status.receiptNumber = Decimal(41);
  connection_.ecr.afterCommand = [](BYTE cmd, EcrStatus& status) {
    FakeEcrDevice::RegisterRules(cmd, status);
    if (cmd == CMD_TENDER) status.receiptNumber = Decimal(42);
    if (cmd == CMD_EXIT_FISCAL_MODE) status.receiptNumber = Decimal(43);  // the cashier's
  };
  const RunOutcome run = Run(kReceipt);
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(run.result,
            "[ZKR_KASB]\nResultCode=0\nMessage=OK\nLastReceiptNo=42\nNext=none");
}

TEST_F(CommandFileRunTest, WithoutResultFileNameNothingIsWrittenButTheExitCodeTells) {
  const RunOutcome ok = Run("COMMENT: TEXT=a\n", {}, "");
  EXPECT_EQ(ok.exitCode, 0);
  EXPECT_EQ(Sent(), "B0 B2 B1");
  const RunOutcome bad = Run("FOO\n", {}, "");
  EXPECT_EQ(bad.exitCode, 1);
  EXPECT_FALSE(ok.resultWritten || bad.resultWritten);
}

// Before the first command the result's place is tried: what stands there
// and cannot be replaced stops the run with nothing sent; a file that
// failed in the check pass keeps its own code and says both things.
TEST_F(CommandFileRunTest, ResultThatCannotBeWrittenStopsTheRunBeforeAnythingIsSent) {
  ASSERT_EQ(mkdir(ResultFile().c_str(), 0755), 0);
  const std::string cannot =
      "Unable to create result file '" + ResultFile() + "' - Is a directory";
  RunOutcome run = Run(kReceipt);
  EXPECT_EQ(run.exitCode, 2);
  EXPECT_EQ(Sent(), "");
  EXPECT_EQ(run.errors, std::vector<std::string>{cannot});

  run = Run("GET_STATUS\n");
  EXPECT_EQ(run.exitCode, 2);
  EXPECT_EQ(run.errors, std::vector<std::string>{cannot});

  run = Run("FOO\n");
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(run.errors,
            (std::vector<std::string>{"Unknown command : FOO (line: 1)", cannot}));
  EXPECT_EQ(Sent(), "");
  rmdir(ResultFile().c_str());
}

// The line that fails to close after the register has done its part: the
// outcome stays the run's own, and is said once.
TEST_F(CommandFileRunTest, AFailingCloseNeverReplacesTheOutcome) {
  const std::string closeFailed = "Failed to close serial port - Input/output error";
  connection_.closeFails = true;
  RunOutcome run = Run(kReceipt);
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(run.result,
            "[ZKR_KASB]\nResultCode=0\nMessage=OK\nLastReceiptNo=0\nNext=none");
  EXPECT_EQ(run.errors, std::vector<std::string>{closeFailed});
  EXPECT_TRUE(run.failed) << "the debug log keeps the failed close";
  EXPECT_EQ(connection_.disconnects, 1);

  connection_.ecr.refusals[CMD_PLU_SALE] = CRC_LAST_FISCAL_CMD_ERROR;
  run = Run("SALE: PLUNR=999\nTENDER\n");
  EXPECT_EQ(run.exitCode, 101);
  EXPECT_EQ(run.result,
            ErrorResult(101, "Fiscal command execution error (line: 1)", 250));
  EXPECT_EQ(run.errors,
            std::vector<std::string>{"Fiscal command execution error (line: 1)"});
  EXPECT_EQ(connection_.disconnects, 2);
}

// A fault of the driver that is no DriverException goes through the run to
// the entry point, but the run keeps the phase it stopped in: once a fiscal
// command went out the process must still end 101, never 2.
TEST_F(CommandFileRunTest, WhatGetsThroughTheRunKeepsItsPhase) {
  struct Case {
    const char* name;
    BYTE failingCmd;
    DriverState phase;
  } const cases[] = {
      {"entering fiscal mode", CMD_ENTER_FISCAL_MODE, STATE_EXECUTE},
      {"after the first item", CMD_DEPT_SALE, STATE_CMDSENT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    connection_ = FakeConnection();
    connection_.ecr.afterCommand = [&c](BYTE cmd, EcrStatus& status) {
      FakeEcrDevice::RegisterRules(cmd, status);
      if (cmd == c.failingCmd) throw std::runtime_error("not the driver's error");
    };
    dir_.Write("cmd.txt", kReceipt);
    CommandFileRun run(connection_, options_);
    EXPECT_THROW(run.Execute(dir_.File("cmd.txt"), ResultFile()), std::runtime_error);
    EXPECT_EQ(run.Phase(), c.phase);
  }
}

// Two runs on two registers at once in one process: each run, its passes
// and its plan are its own, so neither takes the other's CONTINUE rules or
// place in its file (a receipt left open where the file closes it, or the
// other way round, shows it at once).
TEST_F(CommandFileRunTest, TwoRunsOnTwoThreadsKeepToTheirOwnFiles) {
  struct Register {
    std::string file;
    std::string expected;  // the result body of each run
    FakeConnection connection;
    TempDir dir;
    std::vector<std::string> results;
  } registers[2];
  registers[0].file = "COMMENT: TEXT=a\nSALE: DEPTNR=1; AMOUNT=1\nTENDER\n";
  registers[0].expected = "Message=OK\nLastReceiptNo=0";
  registers[1].file = "SALE: DEPTNR=1; AMOUNT=1\nCONTINUE\n";
  registers[1].expected =
      "Message=Receipt not finished\nCurrentReceiptNo=0\nSubtotal=1.00";
  constexpr int kRuns = 200;
  auto drive = [this](Register& r) {
    r.dir.Write("cmd.txt", r.file);
    CommandFileRunOptions options = options_;
    for (int i = 0; i < kRuns; ++i) {
      r.connection.ecr.status = EcrStatus();  // every file finds the register idle
      r.connection.ecr.status.keylockPosition = KEYLOCK_POSITION_REG;
      const CommandFileRunOutcome outcome =
          CommandFileRun_Execute(r.dir.File("cmd.txt"), "", r.connection, options);
      r.results.push_back(std::to_string(outcome.exitCode) + " " + outcome.resultBody);
    }
  };
  std::thread first(drive, std::ref(registers[0]));
  std::thread second(drive, std::ref(registers[1]));
  first.join();
  second.join();
  for (const Register& r : registers) {
    SCOPED_TRACE(r.file);
    ASSERT_EQ(r.results.size(), size_t(kRuns));
    for (const std::string& result : r.results) ASSERT_EQ(result, "0 " + r.expected);
  }
}

// The result replaces whatever stands at its name, in one step, with the
// permissions a plain create gives, and leaves no temporary file beside it.
TEST_F(CommandFileRunTest, ResultFileReplacesWhatStandsAtItsName) {
  // A link planted at the result's name must not redirect the write.
  dir_.Write("precious.txt", "keep me");
  ASSERT_EQ(symlink("precious.txt", ResultFile().c_str()), 0);
  dir_.Write("cmd.txt", "COMMENT: TEXT=a\n");
  EXPECT_EQ(
      CommandFileRun_Execute(dir_.File("cmd.txt"), ResultFile(), connection_, options_)
          .exitCode,
      0);
  EXPECT_EQ(dir_.Read("precious.txt"), "keep me");
  struct stat st;
  ASSERT_EQ(lstat(ResultFile().c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  mode_t mask = umask(0);
  umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
  EXPECT_EQ(ReadFileText(ResultFile()),
            "[ZKR_KASB]\nResultCode=0\nMessage=OK\nLastReceiptNo=0\nNext=none");
  for (const std::string& name : DirectoryEntries(dir_.Path()))
    EXPECT_EQ(name.find(".zkr_kasb."), std::string::npos) << name;
}

// Only the file name of the configured value counts, and the result goes
// beside the command file.
TEST(CommandFileRunPlaceTest, ResultGoesBesideTheCommandFile) {
  const struct {
    const char* cmdFile;
    const char* configured;
    const char* place;
  } cases[] = {
      {"/data/pos/cmd.txt", "out/res.txt", "/data/pos/res.txt"},
      {"cmd.txt", "result.txt", "result.txt"},
      {"pos/cmd.txt", "/var/result.txt", "pos/result.txt"},
      {"/data/pos/cmd.txt", "", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(CommandFileRun_PlaceResultFile(c.cmdFile, c.configured), c.place)
        << c.cmdFile << " " << c.configured;
}

}  // namespace
