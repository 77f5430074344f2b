// The wrappers in examples/ that a POS copies, run as a POS runs them: each
// call through its spool directory against the register emulator, or
// against a register that does not answer, and judged by what the wrapper
// hands back and by what the register executed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <map>
#include <sstream>

#include "DriverRunFixture.h"
#include "ScriptedPeer.h"
#include "TestSupport.h"
#include "base/Scoped.h"

using namespace zkr;

namespace {

const std::string kPythonWrapper =
    std::string(ZKR_SOURCE_DIR) + "/docs/examples/python/zkr_kasb.py";
const std::string kJavaWrapper =
    std::string(ZKR_SOURCE_DIR) + "/docs/examples/java/ZkrKasb.java";

bool Available(const std::string& program, const std::vector<std::string>& args) {
  std::vector<std::string> all = {program};
  all.insert(all.end(), args.begin(), args.end());
  return RunProgram("/usr/bin/env", all, "/", {}, 60).exitCode == 0;
}

// What one call through a wrapper's command-line form printed: its fields,
// one "name=value" a line, or "raised" with the exception.
struct Call {
  int exitCode = -1;
  std::map<std::string, std::string> fields;
  std::string out, err;
};

// A register (the emulator) with its spool directory, called through one of
// the wrappers.
class WrapperRig {
 public:
  enum Language { Python, Java };

  explicit WrapperRig(Language language) : language_(language) {
    mkdir(Spool().c_str(), 0755);
    Configure(rig_.Emu().Device());
  }

  const TempDir& Dir() const { return rig_.Dir(); }
  Emulator& Emu() { return rig_.Emu(); }
  // Later calls run under this umask (octal, "077"), as a service may.
  void SetUmask(const std::string& umask) { umask_ = umask; }
  std::string Spool() const { return rig_.Dir().File("spool"); }

  // The configuration: the common test settings for `device`, plus `extra`.
  void Configure(const std::string& device, const std::vector<std::string>& extra = {}) {
    std::vector<std::string> keys = BaseConfig(device);
    keys.insert(keys.end(), extra.begin(), extra.end());
    rig_.Dir().WriteIni(keys);
  }

  // `caller` tells apart calls made at the same time: each has its own
  // command text and log directory, as POS processes with their own logs.
  Call Run(const std::string& commands, int timeLimitSeconds = 60,
           std::string driver = "", const std::string& caller = "",
           const std::vector<std::string>& options = {}) {
    if (driver.empty()) driver = ZKR_KASB_BIN;
    const TempDir& dir = rig_.Dir();
    const std::string commandsFile = dir.File("commands" + caller + ".txt");
    const std::string logDir = caller.empty() ? dir.LogDir() : dir.File("log-" + caller);
    mkdir(logDir.c_str(), 0755);
    WriteFileText(commandsFile, commands);
    std::vector<std::string> args;
    if (!umask_.empty()) args = {"sh", "-c", "umask " + umask_ + " && exec \"$@\"", "sh"};
    if (language_ == Python)
      args.insert(args.end(), {"python3", kPythonWrapper});
    else
      args.insert(args.end(), {"java", "-cp", JavaClasses(dir), "ZkrKasb"});
    for (const std::string& a :
         {Spool(), commandsFile, std::to_string(timeLimitSeconds), driver})
      args.push_back(a);
    args.insert(args.end(), {"--grace", "1"});
    args.insert(args.end(), options.begin(), options.end());
    RunResult run = RunProgram("/usr/bin/env", args, dir.Path(),
                               {"ZKR_KASB_INI=" + dir.Ini(), "ZKR_KASB_LOG_DIR=" + logDir,
                                "ZKR_KASB_STATE_DIR=" + dir.StateDir()},
                               120);
    Call call;
    call.exitCode = run.exitCode;
    call.out = run.out;
    call.err = run.err;
    std::istringstream lines(run.out);
    for (std::string line; std::getline(lines, line);) {
      size_t eq = line.find('=');
      if (eq != std::string::npos) call.fields[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return call;
  }

 private:
  // The Java wrapper compiled once per test, as strictly as javac checks.
  std::string JavaClasses(const TempDir& dir) {
    std::string classes = dir.File("classes");
    if (!PathExists(classes)) {
      RunResult built = RunProgram(
          "/usr/bin/env", {"javac", "-Xlint:all", "-Werror", "-d", classes, kJavaWrapper},
          dir.Path(), {}, 120);
      EXPECT_EQ(built.exitCode, 0) << built.out << built.err;
    }
    return classes;
  }

  Language language_;
  std::string umask_;
  DriverRig rig_;
};

struct Outcome {
  const char* name;
  bool answering;  // else the register does not answer at all
  std::string commands;
  std::string exitCode, resultCode, errorCode, message;
  bool printed;  // the register executed commands of the file
};

// Every kind of ending a POS meets, as the wrapper reports it.
void ExpectEveryOutcome(WrapperRig::Language language) {
  const Outcome cases[] = {
      {"success", true,
       "SALE: DEPTNR=1; NAME=Bread; AMOUNT=1.50\nTENDER: MEDIA=CASH; AMOUNT=2.00\n", "0",
       "0", "", "OK", true},
      {"refused in the check pass", true,
       "SALE: DEPTNR=1; NAME=Bread; AMOUNT=1.50\nDISCOUNT: TYPE=ALL; PERCENTS=5\n", "1",
       "1", "1", "Unsupported TYPE value - ALL (line: 2)", false},
      {"register switched off", false,
       "SALE: DEPTNR=1; NAME=Bread; AMOUNT=1.50\nTENDER: MEDIA=CASH; AMOUNT=2.00\n", "2",
       "2", "100", "ECR is missing or in OFF state", false},
      {"failed after printing began", true,
       "SALE: DEPTNR=1; NAME=Bread; AMOUNT=1.50\nTENDER: MEDIA=CARD; AMOUNT=5.00\n",
       "101", "101", "250", "Fiscal command execution error (line: 2)", true},
  };
  for (const Outcome& c : cases) {
    SCOPED_TRACE(c.name);
    WrapperRig rig(language);
    ScriptedPeer off;  // a terminal with nobody behind it
    rig.Configure(c.answering ? rig.Emu().Device() : off.SlavePath());
    Call call = rig.Run(c.commands);
    ASSERT_EQ(call.exitCode, 0) << call.out << call.err;
    EXPECT_EQ(call.fields["exit_code"], c.exitCode) << call.out;
    EXPECT_EQ(call.fields["result_code"], c.resultCode) << call.out;
    EXPECT_EQ(call.fields["error_code"], c.errorCode) << call.out;
    EXPECT_EQ(call.fields["message"], c.message) << call.out;
    EXPECT_EQ(call.fields["receipt_open"], "False") << call.out;
    const std::string journal = rig.Emu().Journal();
    EXPECT_EQ(journal.find("Bread") != std::string::npos, c.printed) << journal;
    if (c.exitCode == "0")
      EXPECT_EQ(call.fields["receipt_number"],
                JsonValue(rig.Emu().State(), "receipt_number"));
    else
      EXPECT_EQ(call.fields["receipt_number"], "") << call.out;
  }

  // A run that ends before its command file, here on a configuration the
  // driver refuses, writes no result file: the wrapper still returns, with
  // the exit code and a message, and never the result of an earlier run.
  WrapperRig rig(language);
  rig.Configure(rig.Emu().Device(), {"CodePage=EBCDIC"});
  WriteFileText(rig.Spool() + "/result.txt",
                "[ZKR_KASB]\nResultCode=0\nMessage=OK\nLastReceiptNo=77");
  Call call = rig.Run("GET_STATUS\n");
  ASSERT_EQ(call.exitCode, 0) << call.out << call.err;
  EXPECT_EQ(call.fields["exit_code"], "2") << call.out;
  EXPECT_EQ(call.fields["result_code"], "") << call.out;
  EXPECT_NE(call.fields["message"].find("unknown codepage : 'EBCDIC'"), std::string::npos)
      << call.out;
  EXPECT_EQ(call.fields["receipt_number"], "") << call.out;
}

TEST(WrapperTest, PythonWrapperReportsEveryOutcome) {
  if (!Available("python3", {"-c", "pass"})) GTEST_SKIP() << "python3 is not installed";
  ExpectEveryOutcome(WrapperRig::Python);
}

TEST(WrapperTest, JavaWrapperCompilesCleanlyAndReportsEveryOutcome) {
  if (!Available("javac", {"-version"}) || !Available("java", {"-version"}))
    GTEST_SKIP() << "no Java compiler (default-jdk-headless) is installed";
  ExpectEveryOutcome(WrapperRig::Java);
}

// The recovery after 101 as docs/integration.md describes it: the status
// shows the receipt left open and how far it got; once the cashier has
// finished it, the status shows it closed under the same number.
TEST(WrapperTest, StatusAfterAFailureThatMayHavePrintedShowsTheOpenReceipt) {
  if (!Available("python3", {"-c", "pass"})) GTEST_SKIP() << "python3 is not installed";
  WrapperRig rig(WrapperRig::Python);
  Call failed = rig.Run(
      "SALE: DEPTNR=1; NAME=Bread; AMOUNT=1.50\nTENDER: MEDIA=CARD; AMOUNT=5.00\n");
  ASSERT_EQ(failed.fields["exit_code"], "101") << failed.out;

  Call open = rig.Run("GET_STATUS\n");
  EXPECT_EQ(open.fields["exit_code"], "0") << open.out;
  EXPECT_EQ(open.fields["message"], "Receipt not finished") << open.out;
  EXPECT_EQ(open.fields["receipt_open"], "True") << open.out;
  EXPECT_EQ(open.fields["subtotal"], "1.50") << open.out;
  EXPECT_NE(open.fields["receipt_number"], "") << open.out;

  rig.Emu().Control("close-receipt");
  Call closed = rig.Run("GET_STATUS\n");
  EXPECT_EQ(closed.fields["exit_code"], "0") << closed.out;
  EXPECT_EQ(closed.fields["message"], "OK") << closed.out;
  EXPECT_EQ(closed.fields["receipt_open"], "False") << closed.out;
  EXPECT_EQ(closed.fields["receipt_number"], open.fields["receipt_number"]) << closed.out;
}

// Two POS processes, with logs of their own, calling one register at once:
// the second waits for the first instead of meeting a driver that holds the
// register.
TEST(WrapperTest, PythonWrapperCallsToOneRegisterTakeTurns) {
  if (!Available("python3", {"-c", "pass"})) GTEST_SKIP() << "python3 is not installed";
  WrapperRig rig(WrapperRig::Python);
  const std::string receipt =
      "SALE: DEPTNR=1; NAME=Bread; AMOUNT=1.50\nPAUSE: SECONDS=0.5\n"
      "TENDER: MEDIA=CASH; AMOUNT=2.00\n";
  auto first =
      std::async(std::launch::async, [&] { return rig.Run(receipt, 60, "", "a"); });
  auto second =
      std::async(std::launch::async, [&] { return rig.Run(receipt, 60, "", "b"); });
  Call a = first.get(), b = second.get();
  for (Call* call : {&a, &b}) {
    EXPECT_EQ(call->fields["exit_code"], "0") << call->out << call->err;
    EXPECT_EQ(call->fields["message"], "OK") << call->out;
  }
  EXPECT_NE(a.fields["receipt_number"], b.fields["receipt_number"]);
  EXPECT_EQ(JsonValue(rig.Emu().State(), "receipts_closed"), "2");
}

bool HaveLanguage(WrapperRig::Language language) {
  if (language == WrapperRig::Python) return Available("python3", {"-c", "pass"});
  return Available("javac", {"-version"}) && Available("java", {"-version"});
}

const char* Name(WrapperRig::Language language) {
  return language == WrapperRig::Python ? "Python" : "Java";
}

// Both wrappers read the POS's text as UTF-8 and write the command file in
// the encoding of the configured code page: Latvian letters reach the
// register as such either way.
TEST(WrapperTest, WrappersWriteTheCodePageOfTheConfiguration) {
  struct Case {
    const char* codePage;
    const char* encoding;  // a name both languages know
  };
  const Case cases[] = {{"UTF8", "utf-8"}, {"RIM", "windows-1257"}};
  const std::string aboli =
      "\xC4\x80"
      "bols";  // "Ābols" in UTF-8
  for (WrapperRig::Language language : {WrapperRig::Python, WrapperRig::Java}) {
    if (!HaveLanguage(language)) continue;
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(Name(language)) + " " + c.codePage);
      WrapperRig rig(language);
      rig.Configure(rig.Emu().Device(), {std::string("CodePage=") + c.codePage});
      Call call = rig.Run("SALE: DEPTNR=1; NAME=" + aboli +
                              "; AMOUNT=1.50\nTENDER: MEDIA=CASH; AMOUNT=2.00\n",
                          60, "", "", {"--encoding", c.encoding});
      EXPECT_EQ(call.fields["exit_code"], "0") << call.out << call.err;
      EXPECT_NE(rig.Emu().Journal().find(aboli), std::string::npos)
          << rig.Emu().Journal();
    }
  }
}

// Text the chosen encoding cannot hold is refused before anything is
// written: no command file, the driver not started, the earlier result left
// as it was, nothing on the register. Neither wrapper puts '?' in its place.
TEST(WrapperTest, WrappersRefuseTextTheEncodingCannotHold) {
  const std::string bread = "\xD0\xA5\xD0\xBB\xD0\xB5\xD0\xB1";  // "Хлеб" in UTF-8
  for (WrapperRig::Language language : {WrapperRig::Python, WrapperRig::Java}) {
    if (!HaveLanguage(language)) continue;
    SCOPED_TRACE(Name(language));
    WrapperRig rig(language);
    const std::string earlier = "[ZKR_KASB]\nResultCode=0\nMessage=OK\nLastReceiptNo=77";
    WriteFileText(rig.Spool() + "/result.txt", earlier);
    const std::string stateBefore = rig.Emu().State();
    Call call = rig.Run("SALE: DEPTNR=1; NAME=" + bread +
                            "; AMOUNT=1.50\nTENDER: MEDIA=CASH; AMOUNT=2.00\n",
                        60, "", "", {"--encoding", "windows-1257"});
    EXPECT_EQ(call.exitCode, 3) << call.out << call.err;
    EXPECT_EQ(call.out.rfind("raised=", 0), 0u) << call.out << call.err;
    EXPECT_EQ(call.fields.count("exit_code"), 0u) << call.out;
    EXPECT_FALSE(PathExists(rig.Spool() + "/cmd.txt"));
    EXPECT_EQ(ReadFileText(rig.Spool() + "/result.txt"), earlier);
    EXPECT_EQ(rig.Emu().State(), stateBefore);
    EXPECT_EQ(rig.Emu().Journal(), "");
  }
}

// A request ID goes to the driver as --request-id ID before the command
// file, and only when the call names one; the configuration file of the POS
// reaches the driver as ZKR_KASB_INI. Seen through a stand-in driver that
// writes down how it was called and answers as a successful run.
TEST(WrapperTest, WrappersPassTheRequestIdOnlyWhenGiven) {
  struct Case {
    std::vector<std::string> options;
    std::vector<std::string> args;  // after the program, the command file last
    std::string ini;
  };
  for (WrapperRig::Language language : {WrapperRig::Python, WrapperRig::Java}) {
    if (!HaveLanguage(language)) continue;
    SCOPED_TRACE(Name(language));
    WrapperRig rig(language);
    const std::string called = rig.Dir().File("called.txt");
    const std::string driver = rig.Dir().File("stand-in-driver");
    WriteFileText(driver,
                  "#!/bin/sh\n"
                  "printf '%s\\n' \"$@\" \"INI=$ZKR_KASB_INI\" > '" +
                      called +
                      "'\n"
                      "printf '[ZKR_KASB]\\nResultCode=0\\nMessage=OK\\nLastReceiptNo=5' "
                      "> result.txt\n");
    ASSERT_EQ(chmod(driver.c_str(), 0755), 0);
    const std::string commandFile = rig.Spool() + "/cmd.txt";
    const std::string posIni = rig.Dir().File("pos.ini");
    const Case cases[] = {
        {{}, {commandFile}, rig.Dir().Ini()},
        {{"--request-id", "till1:2026-12-19:0042"},
         {"--request-id", "till1:2026-12-19:0042", commandFile},
         rig.Dir().Ini()},
        {{"--ini", posIni}, {commandFile}, posIni},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.options.empty() ? "no options" : c.options[0]);
      Call call = rig.Run("GET_STATUS\n", 60, driver, "", c.options);
      EXPECT_EQ(call.fields["exit_code"], "0") << call.out << call.err;
      EXPECT_EQ(call.fields["receipt_number"], "5") << call.out;
      std::vector<std::string> expected = c.args;
      expected.push_back("INI=" + c.ini);
      std::vector<std::string> seen;
      std::istringstream lines(ReadFileText(called));
      for (std::string line; std::getline(lines, line);) seen.push_back(line);
      EXPECT_EQ(seen, expected);
    }
  }
}

// A driver ended by a signal before it wrote anything: both wrappers give
// the same Result, a negative exit code (the signal) that may have printed
// and a message that says so. Seen through a stand-in driver that stops
// itself with SIGTERM.
TEST(WrapperTest, WrappersReportADriverEndedByASignalAlike) {
  for (WrapperRig::Language language : {WrapperRig::Python, WrapperRig::Java}) {
    if (!HaveLanguage(language)) continue;
    SCOPED_TRACE(Name(language));
    WrapperRig rig(language);
    const std::string driver = rig.Dir().File("stand-in-driver");
    WriteFileText(driver, "#!/bin/sh\nkill -TERM $$\n");
    ASSERT_EQ(chmod(driver.c_str(), 0755), 0);
    Call call = rig.Run("GET_STATUS\n", 60, driver);
    EXPECT_EQ(call.exitCode, 0) << call.out << call.err;
    EXPECT_EQ(call.fields["exit_code"], "-15") << call.out;
    EXPECT_EQ(call.fields["result_code"], "") << call.out;
    EXPECT_EQ(call.fields["message"], "the driver was ended by signal 15") << call.out;
  }
}

// A stand-in driver in `rig`'s directory that notes in called.txt that it
// ran, writes `result` as its result file and exits with `exitCode`.
std::string StandInDriver(const WrapperRig& rig, const std::string& result,
                          int exitCode = 0) {
  std::string driver = rig.Dir().File("stand-in-driver");
  rig.Dir().Write("stand-in-result.txt", result);
  WriteFileText(driver, "#!/bin/sh\necho ran >> '" + rig.Dir().File("called.txt") +
                            "'\ncat '" + rig.Dir().File("stand-in-result.txt") +
                            "' > result.txt\nexit " + std::to_string(exitCode) + "\n");
  EXPECT_EQ(chmod(driver.c_str(), 0755), 0);
  return driver;
}

// Every line a result file may carry reaches the POS, by the same names in
// both languages; a line the result does not have leaves its field empty.
TEST(WrapperTest, WrappersExposeEveryResultField) {
  struct Case {
    const char* name;
    std::string result;
    int exitCode;
    std::map<std::string, std::string> fields;
  };
  const Case cases[] = {
      {"a resend answered from the record",
       "[ZKR_KASB]\nResultCode=0\nMessage=OK\nLastReceiptNo=96\nRepeated=1\n"
       "ReceiptNo=96\nNext=none",
       0,
       {{"exit_code", "0"},
        {"receipt_number", "96"},
        {"repeated", "True"},
        {"own_receipt", "96"},
        {"next", "none"},
        {"fiscal_mode", ""},
        {"unsettled_request", ""}}},
      {"the open receipt of a request",
       "[ZKR_KASB]\nResultCode=2\nMessage=Receipt 97 of this request is open\n"
       "ErrorCode=160\nReceiptNo=97\nNext=cashier",
       2,
       {{"exit_code", "2"},
        {"error_code", "160"},
        {"receipt_number", ""},
        {"repeated", "False"},
        {"own_receipt", "97"},
        {"next", "cashier"}}},
      {"a status that names the request in doubt",
       "[ZKR_KASB]\nResultCode=0\nMessage=Receipt not finished\nCurrentReceiptNo=98\n"
       "Subtotal=2.40\nFiscalMode=1\nUnsettledRequest=till1:20261219:000451\nNext=resend",
       0,
       {{"receipt_open", "True"},
        {"receipt_number", "98"},
        {"subtotal", "2.40"},
        {"fiscal_mode", "True"},
        {"own_receipt", ""},
        {"unsettled_request", "till1:20261219:000451"},
        {"next", "resend"}}},
      {"a status out of fiscal mode",
       "[ZKR_KASB]\nResultCode=0\nMessage=OK\nLastReceiptNo=98\nFiscalMode=0",
       0,
       {{"fiscal_mode", "False"}, {"repeated", "False"}, {"next", ""}}},
  };
  for (WrapperRig::Language language : {WrapperRig::Python, WrapperRig::Java}) {
    if (!HaveLanguage(language)) continue;
    WrapperRig rig(language);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(Name(language)) + ": " + c.name);
      Call call = rig.Run("GET_STATUS\n", 60, StandInDriver(rig, c.result, c.exitCode));
      EXPECT_EQ(call.exitCode, 0) << call.out << call.err;
      for (const auto& [field, value] : c.fields)
        EXPECT_EQ(call.fields[field], value) << field << "\n" << call.out;
    }
  }
}

// A receipt left in doubt holds the register: another file is refused with
// 166 before anything is sent. Given up through the wrapper with one call,
// the receipt goes to the cashier and the register is free: a new file
// prints, and the request's resend sends nothing (168).
TEST(WrapperTest, WrappersGiveUpARequestInDoubtAndTheRegisterIsFreeAgain) {
  const std::string sale =
      "SALE: DEPTNR=1; NAME=Bread; AMOUNT=1.50\nTENDER: MEDIA=CASH; AMOUNT=2.00\n";
  const std::string next =
      "SALE: DEPTNR=1; NAME=Milk; AMOUNT=0.99\nTENDER: MEDIA=CASH; AMOUNT=1.00\n";
  for (WrapperRig::Language language : {WrapperRig::Python, WrapperRig::Java}) {
    if (!HaveLanguage(language)) continue;
    SCOPED_TRACE(Name(language));
    WrapperRig rig(language);
    const std::vector<std::string> id = {"--request-id", "till1:2027-01-04:0007"};
    std::vector<std::string> giveUp = id;
    giveUp.push_back("--give-up");

    // The tender's request refused: the receipt stays open in fiscal mode.
    rig.Emu().Control("fault nak@request/BC:1+");
    Call failed = rig.Run(sale, 60, "", "", id);
    rig.Emu().Control("fault clear");
    EXPECT_EQ(failed.fields["exit_code"], "101") << failed.out << failed.err;
    EXPECT_EQ(failed.fields["next"], "resend") << failed.out;
    Call held = rig.Run(next);
    EXPECT_EQ(held.fields["error_code"], "166") << held.out << held.err;
    EXPECT_EQ(held.fields["unsettled_request"], id[1]) << held.out;
    EXPECT_EQ(held.fields["next"], "resend") << held.out;

    Call gaveUp = rig.Run("", 60, "", "", giveUp);
    EXPECT_EQ(gaveUp.exitCode, 0) << gaveUp.out << gaveUp.err;
    EXPECT_EQ(gaveUp.fields["exit_code"], "0") << gaveUp.out;
    EXPECT_EQ(gaveUp.fields["message"], "Request given up") << gaveUp.out;
    EXPECT_EQ(gaveUp.fields["repeated"], "False") << gaveUp.out;
    EXPECT_EQ(gaveUp.fields["own_receipt"], "") << gaveUp.out;
    EXPECT_EQ(gaveUp.fields["unsettled_request"], "") << gaveUp.out;
    const std::string state = rig.Emu().State();
    EXPECT_EQ(JsonValue(state, "fiscal_mode"), "false") << "the keyboard is back";
    EXPECT_EQ(JsonValue(state, "receipt_open"), "true") << "the cashier's to finish";

    rig.Emu().Control("close-receipt");
    Call after = rig.Run(next);
    EXPECT_EQ(after.fields["exit_code"], "0") << after.out << after.err;
    EXPECT_EQ(after.fields["message"], "OK") << after.out;
    EXPECT_EQ(after.fields["receipt_number"],
              JsonValue(rig.Emu().State(), "receipt_number"));
    EXPECT_EQ(JsonValue(rig.Emu().State(), "receipts_closed"), "2");
    const std::string journal = rig.Emu().Journal();
    EXPECT_NE(journal.find("Milk"), std::string::npos) << journal;
    EXPECT_EQ(journal.find("Bread"), journal.rfind("Bread")) << journal;

    Call resend = rig.Run(sale, 60, "", "", id);
    EXPECT_EQ(resend.fields["exit_code"], "2") << resend.out << resend.err;
    EXPECT_EQ(resend.fields["error_code"], "168") << resend.out;
    EXPECT_EQ(JsonValue(rig.Emu().State(), "receipts_closed"), "2");
  }
}

// A call that cannot get the register's lock within its wait raises an error
// of its own, never the time-out of a driver that may have printed: the
// driver was not started, the command and result files are as they were.
// Both the flock of the Python wrapper and the record lock of the Java one
// are held by another caller here.
TEST(WrapperTest, WrappersTellALockWaitFromAnUnknownOutcome) {
  const struct {
    WrapperRig::Language language;
    const char* busy;
    const char* overrun;
  } languages[] = {{WrapperRig::Python, "RegisterBusy", "DriverTimeout"},
                   {WrapperRig::Java, "RegisterBusyException", "DriverTimeoutException"}};
  for (const auto& names : languages) {
    if (!HaveLanguage(names.language)) continue;
    SCOPED_TRACE(Name(names.language));
    WrapperRig rig(names.language);
    const std::string driver =
        StandInDriver(rig, "[ZKR_KASB]\nResultCode=0\nMessage=OK\nLastReceiptNo=5");
    const std::string earlier = "[ZKR_KASB]\nResultCode=0\nMessage=OK\nLastReceiptNo=4";
    WriteFileText(rig.Spool() + "/result.txt", earlier);
    ScopedFd held(open((rig.Spool() + "/zkr_kasb.lock").c_str(),
                       O_RDWR | O_CREAT | O_CLOEXEC, 0660));
    ASSERT_EQ(flock(held.Get(), LOCK_EX | LOCK_NB), 0);
    struct flock record = {};
    record.l_type = F_WRLCK;
    record.l_whence = SEEK_SET;
    ASSERT_EQ(fcntl(held.Get(), F_SETLK, &record), 0);
    Call call = rig.Run("GET_STATUS\n", 60, driver, "", {"--lock-wait", "0.3"});
    EXPECT_EQ(call.exitCode, 3) << call.out << call.err;
    EXPECT_EQ(call.out.rfind(std::string("raised=") + names.busy + ": ", 0), 0u)
        << call.out;
    EXPECT_NE(call.out.find("the driver was not started"), std::string::npos) << call.out;
    EXPECT_EQ(call.out.find(names.overrun), std::string::npos) << call.out;
    EXPECT_FALSE(PathExists(rig.Dir().File("called.txt")));
    EXPECT_FALSE(PathExists(rig.Spool() + "/cmd.txt"));
    EXPECT_EQ(ReadFileText(rig.Spool() + "/result.txt"), earlier);
  }
}

// A POS service under umask 077 makes the register's lock file all the same
// readable and writable for its group, so that every POS user of that group
// can take turns on it; a lock file made before is used as it is.
TEST(WrapperTest, WrappersMakeTheLockFileForTheirGroupUnderAnyUmask) {
  for (WrapperRig::Language language : {WrapperRig::Python, WrapperRig::Java}) {
    if (!HaveLanguage(language)) continue;
    SCOPED_TRACE(Name(language));
    WrapperRig rig(language);
    rig.SetUmask("077");
    const std::string driver =
        StandInDriver(rig, "[ZKR_KASB]\nResultCode=0\nMessage=OK\nLastReceiptNo=5");
    const std::string lock = rig.Spool() + "/zkr_kasb.lock";
    for (int call = 0; call < 2; ++call) {
      Call c = rig.Run("GET_STATUS\n", 60, driver);
      EXPECT_EQ(c.fields["exit_code"], "0") << c.out << c.err;
      struct stat st;
      ASSERT_EQ(stat(lock.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0660u) << std::oct << (st.st_mode & 0777);
    }
  }
}

// True when nobody holds a lock on the driver's single-instance marker, that
// is when no driver runs in `dir`.
bool MarkerFree(const std::string& dir) {
  int fd = open((dir + "/zkr_kasb.started.tmp").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return true;
  bool free = flock(fd, LOCK_EX | LOCK_NB) == 0;
  close(fd);
  return free;
}

// What each wrapper raises, by the names of its language.
struct ErrorNames {
  WrapperRig::Language language;
  const char* cannotStart;
  const char* overrun;
};

void ExpectRaisesOnlyWhenTheDriverCannotStartOrOverruns(const ErrorNames& names) {
  WrapperRig rig(names.language);

  Call missing = rig.Run("GET_STATUS\n", 60, rig.Dir().File("no-such-driver"));
  EXPECT_EQ(missing.exitCode, 3) << missing.out << missing.err;
  EXPECT_EQ(missing.out.rfind(
                std::string("raised=") + names.cannotStart + ": cannot start ", 0),
            0u)
      << missing.out;

  // A register that never answers, and a call limited to 1 s. SIGTERM comes
  // first: a driver whose wait ends within the grace period ends cleanly,
  // with its result file, carried by the exception; one that waits longer
  // is killed. Either way no driver is left holding the register.
  struct Overrun {
    const char* name;
    std::string cmdTimeout, grace;
    bool clean;  // ends within the grace period
  };
  const Overrun overruns[] = {
      {"stopped by SIGTERM", "3000", "30", true},
      {"killed after the grace period", "60000", "1", false},
  };
  for (const Overrun& c : overruns) {
    SCOPED_TRACE(c.name);
    ScriptedPeer off;
    rig.Configure(off.SlavePath(), {"CmdTimeout_Default=" + c.cmdTimeout});
    const auto start = std::chrono::steady_clock::now();
    Call overrun = rig.Run("GET_STATUS\n", 1, "", "", {"--grace", c.grace});
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(overrun.exitCode, 3) << overrun.out << overrun.err;
    EXPECT_EQ(overrun.out.rfind(std::string("raised=") + names.overrun + ": ", 0), 0u)
        << overrun.out;
    EXPECT_LT(took, std::chrono::seconds(30));
    EXPECT_TRUE(MarkerFree(rig.Spool()));
    if (c.clean) {
      EXPECT_EQ(overrun.fields["stopped_exit_code"], "2") << overrun.out;
      EXPECT_EQ(overrun.fields["stopped_result_code"], "2") << overrun.out;
      EXPECT_NE(overrun.fields["stopped_message"], "") << overrun.out;
    } else {
      EXPECT_NE(overrun.out.find("with SIGKILL"), std::string::npos) << overrun.out;
      EXPECT_EQ(overrun.fields.count("stopped_exit_code"), 0u) << overrun.out;
    }
  }

  rig.Configure(rig.Emu().Device());
  Call next = rig.Run("GET_STATUS\n");
  EXPECT_EQ(next.fields["exit_code"], "0") << next.out << next.err;
  EXPECT_EQ(next.fields["message"], "OK") << next.out;
  // The driver's output kept during a call is gone after it.
  EXPECT_FALSE(PathExists(rig.Spool() + "/zkr_kasb.out"));
}

TEST(WrapperTest, WrappersRaiseOnlyWhenTheDriverCannotStartOrOverrunsItsLimit) {
  const ErrorNames languages[] = {
      {WrapperRig::Python, "DriverError", "DriverTimeout"},
      {WrapperRig::Java, "DriverException", "DriverTimeoutException"}};
  for (const ErrorNames& language : languages) {
    if (!HaveLanguage(language.language)) continue;
    SCOPED_TRACE(Name(language.language));
    ExpectRaisesOnlyWhenTheDriverCannotStartOrOverruns(language);
  }
}

}  // namespace
