// The command-file run end to end: the real driver against the register
// emulator, for what only the wire and the process show: the phases with
// the debug log's copy of the file, a close() that fails under a preloaded
// shim, a register that is switched off or refuses fiscal mode, the cashier
// and the code pages on the wire, a receipt carried across files, where the
// result goes, and the server-mode entries.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "DriverRunFixture.h"
#include "ScriptedPeer.h"
#include "TestSupport.h"
#include "app/ServerMode.h"
#include "base/Scoped.h"
#include "run/NextStep.h"

using namespace zkr;

namespace {

const std::string keepDebugLog = "DbgErrorLog=2";

// Failures of the run in each phase: the exit code, the result code and the
// error named in the result file.
struct FailureCase {
  const char* name;
  std::string commandFile;
  std::vector<std::string> args;
  int exitCode;
  std::string message;
  int errorCode;
  bool inputFileLogged;  // the error concerns the file's content
  bool anythingSent;
};

TEST(CommandFileRunEndToEndTest, FailuresNameThePhaseTheyHappenedIn) {
  const FailureCase cases[] = {
      {"missing command file",
       "",
       {"missing.txt"},
       1,
       "Can't open file 'missing.txt' - No such file or directory",
       50,
       false,
       false},
      {"syntax error on line 3",
       "COMMENT: TEXT=a\n# note\nSALE DEPTNR=1\n",
       {"cmd.txt"},
       1,
       "Missing ':' after fiscal command (file : 'cmd.txt' line : 3)",
       1,
       true,
       false},
      {"unknown command",
       "COMMENT: TEXT=a\nCOMMENT: TEXT=b\nFOO\n",
       {"cmd.txt"},
       1,
       "Unknown command : FOO (line: 3)",
       1,
       true,
       false},
      // The register refuses a PLU it does not know, after a comment went out.
      {"failure after a fiscal command",
       "COMMENT: TEXT=a\nSALE: PLUNR=999\nTENDER\n",
       {"cmd.txt"},
       101,
       "Fiscal command execution error (line: 2)",
       250,
       true,
       true},
      {"receipt left open by an ordinary file",
       "SALE: DEPTNR=1; AMOUNT=1\n",
       {"cmd.txt"},
       101,
       "Current receipt not finished",
       106,
       false,
       true},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    DriverRig rig;
    DriverOutcome run = rig.Run(c.commandFile, {keepDebugLog}, c.args);
    EXPECT_EQ(run.exitCode, c.exitCode);
    EXPECT_EQ(run.result,
              "[ZKR_KASB]\nResultCode=" + std::to_string(c.exitCode) + "\nMessage=" +
                  c.message + "\nErrorCode=" + std::to_string(c.errorCode) + "\nNext=" +
                  NextStep_Word(NextStep_AfterError(c.errorCode, c.exitCode, false)));
    EXPECT_EQ(!run.commands.empty(), c.anythingSent);
    std::string debugLog = ReadFileText(rig.Dir().DbgLog());
    EXPECT_EQ(debugLog.find("Input file (" + c.args[0] + "):") != std::string::npos,
              c.inputFileLogged);
    // Whatever happened, the register is not left in fiscal mode.
    EXPECT_EQ(JsonValue(rig.Emu().State(), "fiscal_mode"), "false");
  }
}

TEST(CommandFileRunEndToEndTest, InputFileIsCopiedIntoTheDebugLogAfterAContentError) {
  DriverRig rig;
  rig.Run("COMMENT: TEXT=a\n\nBAR: X=1  \n", {keepDebugLog});
  std::string debugLog = ReadFileText(rig.Dir().DbgLog());
  const std::string copy = "  Input file (cmd.txt):\n\tCOMMENT: TEXT=a\n\tBAR: X=1\n";
  EXPECT_NE(debugLog.find(copy), std::string::npos) << debugLog;
}

// The command file is a FIFO, which can be read only once: after a content
// error its copy into the debug log fails at once instead of waiting for a
// writer that never comes, and the run still writes its result.
TEST(CommandFileRunEndToEndTest, AnInputFileThatCannotBeCopiedStillGetsItsResult) {
  DriverRig rig;
  std::vector<std::string> keys = BaseConfig(rig.Emu().Device());
  keys.push_back(keepDebugLog);
  rig.Dir().WriteIni(keys);
  const std::string fifo = rig.Dir().File("cmd.txt");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  std::thread writer([&] {
    ScopedFd fd(open(fifo.c_str(), O_WRONLY | O_CLOEXEC));
    const std::string text = "FOO\n";
    if (fd.IsOpen() && write(fd.Get(), text.data(), text.size()) < 0) ADD_FAILURE();
  });
  const RunResult run = RunDriverOn(rig.Emu(), rig.Dir(), {"cmd.txt"}, 20);
  // Lets the writer go should the driver never have opened the FIFO.
  ScopedFd reader(open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  writer.join();
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(run.err, "zkr_kasb: Unknown command : FOO (line: 1)\n");
  EXPECT_EQ(
      rig.Dir().Read("result.txt"),
      "[ZKR_KASB]\nResultCode=1\nMessage=Unknown command : FOO (line: 1)\nErrorCode=1\n"
      "Next=fix-input");
  EXPECT_NE(ReadFileText(rig.Dir().DbgLog())
                .find("  Can't copy file 'cmd.txt' - Not a regular file\n"),
            std::string::npos);
}

// Closing the serial port fails after the register has done its part (a
// preloaded shim makes close() of the terminal report EIO). The outcome
// stays the run's own: the result is written, the port is released once,
// and standard error has one line: the run's error, or after success the
// failed close.
TEST(CommandFileRunEndToEndTest, AFailingCloseNeverReplacesTheOutcome) {
  const std::string closeFailed = "Failed to close serial port - Input/output error";
  struct Case {
    const char* name;
    const char* control;  // done at the register before the run, or nullptr
    std::string file;
    int exitCode;
    std::string result;
    std::string err;
    std::string executed;  // codes of the commands the register executed
  } const cases[] = {
      {"receipt printed", nullptr, "SALE: DEPTNR=1; AMOUNT=1\nTENDER\n", 0,
       "[ZKR_KASB]\nResultCode=0\nMessage=OK\nLastReceiptNo=1\nNext=none", closeFailed,
       "B0 B3 BC B1"},
      {"status query", nullptr, "GET_STATUS\n", 0,
       "[ZKR_KASB]\nResultCode=0\nMessage=OK\nLastReceiptNo=1\nFiscalMode=0\nNext=none",
       closeFailed, ""},
      {"keylock out of REG", "keylock 3", "SALE: DEPTNR=1; AMOUNT=1\nTENDER\n", 2,
       "[ZKR_KASB]\nResultCode=2\nMessage=Incorrect keylock position. Please set keylock "
       "in REG position\nErrorCode=104\nNext=retry",
       "Incorrect keylock position. Please set keylock in REG position", ""},
      {"item refused", "keylock 2", "SALE: DEPTNR=1; AMOUNT=1\nSALE: PLUNR=999\nTENDER\n",
       101,
       "[ZKR_KASB]\nResultCode=101\nMessage=Fiscal command execution error (line: "
       "2)\nErrorCode=250\nNext=check-register",
       "Fiscal command execution error (line: 2)", "B0 B3 B1"},
  };
  DriverRig rig;
  std::vector<std::string> keys = BaseConfig(rig.Emu().Device());
  keys.push_back(keepDebugLog);
  // The shim comes before the sanitizer runtime of a sanitizer build.
  const char* asan = getenv("ASAN_OPTIONS");
  const std::string asanOptions =
      std::string(asan != nullptr ? asan : "") + ":verify_asan_link_order=0";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.control) rig.Emu().Control(c.control);
    rig.Dir().WriteIni(keys);
    rig.Dir().Write("cmd.txt", c.file);
    const size_t logBefore = ReadFileText(rig.Dir().DbgLog()).size();
    const size_t seenBefore = NonEmptyLines(rig.Emu().Commands()).size();
    const RunResult run = RunProgram(
        ZKR_KASB_BIN, {"cmd.txt"}, rig.Dir().Path(),
        {"ZKR_KASB_INI=" + rig.Dir().Ini(), "ZKR_KASB_LOG_DIR=" + rig.Dir().LogDir(),
         std::string("LD_PRELOAD=") + ZKR_CLOSE_EIO_SHIM, "ASAN_OPTIONS=" + asanOptions},
        60);
    rig.Emu().Settle();
    EXPECT_EQ(run.exitCode, c.exitCode);
    EXPECT_EQ(rig.Dir().Read("result.txt"), c.result);
    EXPECT_EQ(run.err, "zkr_kasb: " + c.err + "\n");
    std::vector<std::string> executed;
    const std::vector<std::string> lines = NonEmptyLines(rig.Emu().Commands());
    for (size_t i = seenBefore; i < lines.size(); ++i)
      if (lines[i].compare(0, 5, "EXEC ") == 0) executed.push_back(lines[i].substr(5, 2));
    std::string codes;
    for (const std::string& code : executed) codes += (codes.empty() ? "" : " ") + code;
    EXPECT_EQ(codes, c.executed);
    const std::string log = ReadFileText(rig.Dir().DbgLog()).substr(logBefore);
    EXPECT_NE(log.find("  " + closeFailed + "\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("Bad file descriptor"), std::string::npos) << log;
  }
  // The register and its port are free for the next run.
  rig.Emu().Control("close-receipt");
  DriverOutcome next = rig.Run("GET_STATUS\n");
  EXPECT_EQ(next.exitCode, 0) << next.result;
}

TEST(CommandFileRunEndToEndTest, RegisterSwitchedOffIsAnExecutionPhaseFailure) {
  DriverRig rig;
  ScriptedPeer off;  // a terminal with nobody behind it
  DriverOutcome run =
      rig.RunOn(off.SlavePath(), "COMMENT: TEXT=a\n", {"CmdTimeout_Default=300"});
  EXPECT_EQ(run.exitCode, 2);
  EXPECT_EQ(
      run.result,
      "[ZKR_KASB]\nResultCode=2\nMessage=ECR is missing or in OFF state\nErrorCode=100\n"
      "Next=retry");
}

TEST(CommandFileRunEndToEndTest, RegisterRefusingFiscalModeGivesNoLineSuffix) {
  // With the cashier system on, cashier 0 is refused by the register.
  DriverRig rig({"--model", "4200T", "--cashier-system", "on"});
  DriverOutcome run = rig.Run("COMMENT: TEXT=a\n", {"CashierNumber=0"});
  EXPECT_EQ(run.exitCode, 2);
  EXPECT_EQ(
      run.result,
      "[ZKR_KASB]\nResultCode=2\nMessage=Fiscal command execution error\nErrorCode=250\n"
      "Next=cashier");
  ASSERT_FALSE(run.commands.empty());
  EXPECT_EQ(run.commands[0].kind, "REFUSE");
  EXPECT_EQ(run.Sent()[0], "B000");
}

TEST(CommandFileRunEndToEndTest, CashierNumberIsSentOnlyWithTheCashierSystemOn) {
  for (const char* system : {"on", "off"}) {
    DriverRig rig({"--model", "4200T", "--cashier-system", system});
    DriverOutcome run = rig.Run("COMMENT: TEXT=a\n", {"CashierNumber=261"});
    ASSERT_EQ(run.exitCode, 0) << system << " " << run.result;
    ASSERT_FALSE(run.commands.empty()) << system;
    EXPECT_EQ(run.Sent()[0], std::string(system) == "on" ? "B005" : "B001") << system;
  }
}

// One step of a receipt carried over several files.
struct ContinueStep {
  const char* control;  // done at the register before the run, or nullptr
  const char* commandFile;
  std::vector<std::string> extraKeys;
  int exitCode;
  std::string result;
  std::vector<std::string> sent;  // command codes only
  const char* fiscalModeAfter;
};

std::vector<std::string> Codes(const DriverOutcome& run) {
  std::vector<std::string> codes;
  for (const CommandRecord& r : run.commands) codes.push_back(r.code);
  return codes;
}

const std::string kOpen1 =
    "[ZKR_KASB]\nResultCode=0\nMessage=Receipt not finished\nCurrentReceiptNo=1";

TEST(CommandFileRunEndToEndTest, ContinueCarriesAReceiptAcrossFiles) {
  const ContinueStep steps[] = {
      {nullptr,
       "CONTINUE\nCOMMENT: TEXT=a\n",
       {},
       2,
       "[ZKR_KASB]\nResultCode=2\nMessage=Receipt not started\nErrorCode=107\n"
       "Next=check-register",
       {},
       "false"},
      {nullptr,
       "SALE: DEPTNR=1; AMOUNT=2\nCONTINUE\n",
       {},
       0,
       kOpen1 + "\nSubtotal=2.00\nNext=none",
       {"B0", "B3"},
       "true"},
      // Continued and left open again without a command of its own.
      {nullptr, "CONTINUE\n", {}, 0, kOpen1 + "\nSubtotal=2.00\nNext=none", {}, "true"},
      {nullptr,
       "SALE: DEPTNR=1; AMOUNT=1\n",
       {"KeepEcrBlockedAfterError=1"},
       2,
       "[ZKR_KASB]\nResultCode=2\nMessage=Previous receipt not finished\nErrorCode=105\n"
       "Next=cashier",
       {},
       "true"},
      {nullptr,
       "CONTINUE\nSALE: DEPTNR=2; AMOUNT=3\nCOMMENT: TEXT=x\nCONTINUE\n",
       {},
       0,
       kOpen1 + "\nSubtotal=5.00\nNext=none",
       {"B3", "B2"},
       "true"},
      {nullptr,
       "CONTINUE\nTENDER: AMOUNT=10\n",
       {},
       0,
       "[ZKR_KASB]\nResultCode=0\nMessage=OK\nLastReceiptNo=1\nNext=none",
       {"BC", "B1"},
       "false"},
      // To be finished at the register's keyboard: fiscal mode is left even
      // when the register would otherwise stay blocked.
      {nullptr,
       "SALE: DEPTNR=1; AMOUNT=1\nCONTINUE_MANUALLY\n",
       {"KeepEcrBlocked=1"},
       0,
       "[ZKR_KASB]\nResultCode=0\nMessage=Receipt not finished\nCurrentReceiptNo=2\n"
       "Subtotal=1.00\nNext=cashier",
       {"B0", "B3", "B1"},
       "false"},
      {"close-receipt",
       "SALE: DEPTNR=1; AMOUNT=1\nTENDER\nCONTINUE\n",
       {},
       101,
       "[ZKR_KASB]\nResultCode=101\nMessage=Receipt already finished\nErrorCode=108\n"
       "Next=check-register",
       {"B0", "B3", "BC", "B1"},
       "false"},
  };
  DriverRig rig;
  for (const ContinueStep& step : steps) {
    SCOPED_TRACE(step.commandFile);
    if (step.control) rig.Emu().Control(step.control);
    DriverOutcome run = rig.Run(step.commandFile, step.extraKeys);
    EXPECT_EQ(run.exitCode, step.exitCode);
    EXPECT_EQ(run.result, step.result);
    EXPECT_EQ(Codes(run), step.sent);
    EXPECT_EQ(JsonValue(rig.Emu().State(), "fiscal_mode"), step.fiscalModeAfter);
  }
}

TEST(CommandFileRunEndToEndTest,
     ResultGoesBesideTheCommandFileUnderTheConfiguredFileName) {
  DriverRig rig;
  mkdir(rig.Dir().File("pos").c_str(), 0755);
  rig.Dir().Write("pos/cmd.txt", "COMMENT: TEXT=a\n");
  DriverOutcome run = rig.Run("", {"ResultFileName=out/res.txt"}, {"pos\\cmd.txt"});
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(rig.Dir().Read("pos/res.txt"),
            "[ZKR_KASB]\nResultCode=0\nMessage=OK\nLastReceiptNo=0\nNext=none");
  EXPECT_FALSE(PathExists(rig.Dir().File("out")));
}

TEST(CommandFileRunEndToEndTest, ServerModesOnlyMarkTheDebugLog) {
  struct {
    const char* option;
    const char* started;
    const char* finished;
  } const modes[] = {{"/S", "Server mode started", "Server mode finished"},
                     {"-s2", "Old server mode started", "Old server mode finished"}};
  for (const auto& mode : modes) {
    DriverRig rig;
    std::string stateBefore = rig.Emu().State();
    // The command file need not exist: it is not read.
    DriverOutcome run = rig.Run("", {keepDebugLog}, {"absent.txt", mode.option});
    EXPECT_EQ(run.exitCode, 0) << mode.option;
    // A success that runs nothing says so, in its one line.
    EXPECT_EQ(run.err, std::string("zkr_kasb: ") + serverModeNotice + "\n")
        << mode.option;
    EXPECT_FALSE(run.resultWritten) << mode.option;
    std::string debugLog = ReadFileText(rig.Dir().DbgLog());
    size_t started = debugLog.find(std::string("  ") + mode.started + "\n");
    size_t finished = debugLog.find(std::string("  ") + mode.finished + "\n");
    EXPECT_NE(started, std::string::npos) << debugLog;
    EXPECT_NE(finished, std::string::npos) << debugLog;
    EXPECT_LT(started, finished);
    EXPECT_EQ(rig.Emu().State(), stateBefore) << mode.option;
  }
}

// Bytes of the letters Ā and č and of the plain letter A in each input code
// page, and what reaches the register for them.
struct CodePageCase {
  const char* codePage;  // nullptr: key absent
  std::string input;
  std::string sent;
};

TEST(CommandFileRunEndToEndTest, CodePageTranslatesPrintedTexts) {
  const CodePageCase cases[] = {
      {nullptr,
       "\xC2\xE8"
       "A",
       "\xC2\xE8"
       "A"},
      {"RIM",
       "\xC2\xE8\xC0\xB5"
       "A",
       "\xC2\xE8\xC0\xB5"
       "A"},
      {"DOS",
       "\xB5\xD2\xC2"
       "A",
       "\xC2\xE8\xC2"
       "A"},
      {"tilde",
       "\xC0\xC8\xE0"
       "A",
       "\xC8\xC7\xE8"
       "A"},
  };
  for (const CodePageCase& c : cases) {
    SCOPED_TRACE(c.codePage ? c.codePage : "(absent)");
    DriverRig rig;
    std::vector<std::string> keys;
    if (c.codePage) keys.push_back(std::string("CodePage=") + c.codePage);
    // A comment and a department item name are translated alike.
    DriverOutcome run =
        rig.Run("COMMENT: TEXT=\"" + c.input + "\"\nSALE: DEPTNR=1; NAME=\"" + c.input +
                    "\"; AMOUNT=1\nTENDER\n",
                keys);
    ASSERT_EQ(run.exitCode, 0) << run.result;
    std::vector<std::string> sent = run.SentReceiptCommands();
    ASSERT_GE(sent.size(), 2u);
    EXPECT_EQ(sent[0], "B2" + HexText(c.sent, 19));
    EXPECT_EQ(sent[1], "B301" + HexText(c.sent, 18) + "001000" + "00000100");
  }
}

// The Latvian letters in UTF-8 and in Windows-1257 (a RIM file), the first
// 20 of the letter order.
const std::string latvianUtf8 = "ĀČĒĢĪĶĻŅŠŪŽāčēģīķļņš";
const std::string latvianRim =
    "\xC2\xC8\xC7\xCC\xCE\xCD\xCF\xD2\xD0\xDB\xDE\xE2\xE8\xE7\xEC\xEE\xED\xEF\xF2\xF0";
// The first n letters of the UTF-8 form (two bytes each).
std::string LatvianUtf8(size_t n) { return latvianUtf8.substr(0, 2 * n); }

// A file written in UTF-8 reaches the register as the same text in a RIM
// file does, byte for byte, and prints the same paper; the limits count the
// register's bytes (on this 20-character printer: 18 letters fit the item
// name, 19 print as a comment line above it).
TEST(CommandFileRunEndToEndTest, Utf8FileSendsWhatARimFileSends) {
  auto file = [](const std::string& ab, const std::string& k,
                 const std::string& letters18, const std::string& letters19) {
    return "COMMENT: TEXT=\"" + ab + "bols, " + k + "irbji\"\n" +
           "SALE: DEPTNR=1; NAME=\"" + letters18 + "\"; AMOUNT=1\n" +
           "SALE: DEPTNR=1; NAME=\"" + letters19 + "\"; AMOUNT=1\nTENDER\n";
  };
  const std::string rimFile =
      file("\xC2", "\xED", latvianRim.substr(0, 18), latvianRim.substr(0, 19));
  const std::string utf8File = file("Ā", "ķ", LatvianUtf8(18), LatvianUtf8(19));
  // A fixed clock, so that the papers compare equal.
  const std::vector<std::string> emulator = {"--model", "4200T", "--clock", "10:00"};
  DriverRig rimRig(emulator);
  DriverOutcome rim = rimRig.Run(rimFile, {"CodePage=RIM"});
  ASSERT_EQ(rim.exitCode, 0) << rim.result;
  const std::string rimJournal = rimRig.Emu().Journal();
  EXPECT_EQ(rimJournal.find("Ābols, ķirbji\n"), 0u) << rimJournal;
  EXPECT_NE(rimJournal.find(LatvianUtf8(19) + "\n"), std::string::npos) << rimJournal;

  const struct {
    const char* codePage;
    std::string file;
  } cases[] = {
      {"UTF8", utf8File},
      {"utf-8", utf8File},
      {"UTF8", std::string("\xEF\xBB\xBF") + utf8File},  // with a byte-order mark
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.codePage + std::string(c.file.size() - utf8File.size(), '+'));
    DriverRig rig(emulator);
    DriverOutcome run = rig.Run(c.file, {std::string("CodePage=") + c.codePage});
    ASSERT_EQ(run.exitCode, 0) << run.result;
    EXPECT_EQ(run.Sent(), rim.Sent());
    EXPECT_EQ(rig.Emu().Journal(), rimJournal);
  }
}

TEST(CommandFileRunEndToEndTest, UnknownCodePageStopsStartUp) {
  DriverRig rig;
  rig.Dir().Write("result.txt", "0\nOK\nReceiptNo: 3");
  DriverOutcome run = rig.Run("COMMENT: TEXT=a\n", {"CodePage=866", "StandardLog=1"});
  EXPECT_EQ(run.exitCode, 2);
  EXPECT_FALSE(run.resultWritten);
  EXPECT_TRUE(run.commands.empty());
  EXPECT_NE(ReadFileText(rig.Dir().StdLog())
                .find("  INI-file contains unknown codepage : '866'\n"),
            std::string::npos);
}

}  // namespace

// The result reaches the disk whole before its name does, and its name
// before the run ends: written to a temporary file, synced, renamed over the
// result, the directory synced. For every run that writes one.
TEST(CommandFileRunEndToEndTest, TheResultIsSyncedBeforeAndAfterItsRename) {
  DriverRig rig;
  rig.Dir().WriteIni(BaseConfig(rig.Emu().Device()));
  for (const char* file : {"SALE: DEPTNR=1; AMOUNT=1\nTENDER\n", "GET_STATUS\n",
                           "SALE: PLUNR=999\nTENDER\n"}) {
    SCOPED_TRACE(file);
    rig.Dir().Write("cmd.txt", file);
    unlink(rig.Dir().File("trace").c_str());
    RunDriverOnPreloaded(rig.Emu(), rig.Dir(), {"cmd.txt"}, ZKR_DURABILITY_SHIM,
                         {"ZKR_SHIM_TRACE=" + rig.Dir().File("trace")});
    const std::vector<std::string> trace = NonEmptyLines(rig.Dir().Read("trace"));
    const std::vector<TracedReplacement> renames =
        TracedReplacements(trace, "/result.txt");
    ASSERT_EQ(renames.size(), 1u) << rig.Dir().Read("trace");
    EXPECT_FALSE(renames[0].failed);
    EXPECT_TRUE(renames[0].writtenThenSynced) << rig.Dir().Read("trace");
    EXPECT_NE(renames[0].dirSyncedAt, std::string::npos) << rig.Dir().Read("trace");
  }
}

// A result that cannot be put in place (the disk full at that moment) after
// the register printed ends 101, like any failure after a fiscal command:
// a POS that takes 2 for "nothing done" and sends the file again would print
// it twice. With nothing sent it ends 2.
TEST(CommandFileRunEndToEndTest, AResultLostAfterPrintingEndsOneHundredOne) {
  struct Case {
    const char* file;
    int exitCode;
    bool prints;
  } const cases[] = {
      {"SALE: DEPTNR=1; AMOUNT=1\nTENDER\n", 101, true},
      {"REPORT: TYPE=X\n", 101, true},
      {"GET_STATUS\n", 2, false},
  };
  DriverRig rig;
  rig.Dir().WriteIni(BaseConfig(rig.Emu().Device()));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    rig.Dir().Write("cmd.txt", c.file);
    const size_t journalBefore = rig.Emu().Journal().size();
    const RunResult run =
        RunDriverOnPreloaded(rig.Emu(), rig.Dir(), {"cmd.txt"}, ZKR_DURABILITY_SHIM,
                             {"ZKR_SHIM_FAIL_RENAME=result.txt"});
    EXPECT_EQ(run.exitCode, c.exitCode) << run.err;
    EXPECT_NE(run.err.find("No space left on device"), std::string::npos) << run.err;
    EXPECT_FALSE(PathExists(rig.Dir().File("result.txt")));
    EXPECT_EQ(rig.Emu().Journal().size() > journalBefore, c.prints);
  }
}
