// Calls under a request ID, judged at the register: what it executed (the
// command log's EXEC and DUP lines), the receipts it closed, and the result
// the POS reads, in both frame formattings.

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "DriverRunFixture.h"
#include "TestSupport.h"
#include "base/Scoped.h"

using namespace zkr;

namespace {

const std::string kReceipt =
    "SALE: DEPTNR=1; NAME=Bread; AMOUNT=1.50\nTENDER: MEDIA=CASH; AMOUNT=5.00\n";
const std::string kOtherReceipt =
    "SALE: DEPTNR=2; NAME=Milk; AMOUNT=0.99\nTENDER: MEDIA=CASH; AMOUNT=1.00\n";
const std::vector<std::string> kCall = {"--request-id", "till3:2026-12-19:451",
                                        "cmd.txt"};

// The commands the register ran, "B0 B3 BC B1".
std::string Executed(const DriverOutcome& run) {
  std::string out;
  for (const CommandRecord& r : run.commands)
    if (r.kind == "EXEC") out += (out.empty() ? "" : " ") + r.code;
  return out;
}

std::string StateOf(Emulator& emu, const char* key) {
  return JsonValue(emu.State(), key);
}

// The files of the state directory, by suffix.
std::vector<std::string> StateFiles(const TempDir& dir, const std::string& suffix) {
  std::vector<std::string> names;
  DIR* d = opendir(dir.StateDir().c_str());
  if (d == nullptr) return names;
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name.size() > suffix.size() &&
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
      names.push_back(dir.StateDir() + "/" + name);
  }
  closedir(d);
  return names;
}

class RequestIdTest : public ::testing::TestWithParam<int> {
 protected:
  RequestIdTest()
      : rig_(GetParam() == 1
                 ? std::vector<std::string>{"--formatting", "6100", "--model", "6100T"}
                 : std::vector<std::string>{"--model", "4200T"}) {}

  // A call under the request ID with the formatting's key and `keys`.
  DriverOutcome Call(const std::string& file, std::vector<std::string> keys = {}) {
    keys.push_back("ProtocolFormatting=" + std::to_string(GetParam()));
    return rig_.Run(file, keys, {"--request-id", id_, "cmd.txt"});
  }
  // The same without an ID.
  DriverOutcome Plain(const std::string& file, std::vector<std::string> keys = {}) {
    keys.push_back("ProtocolFormatting=" + std::to_string(GetParam()));
    return rig_.Run(file, keys);
  }
  Emulator& Emu() { return rig_.Emu(); }

  DriverRig rig_;
  std::string id_ = kCall[1];
};

INSTANTIATE_TEST_SUITE_P(Formattings, RequestIdTest, ::testing::Values(0, 1),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return info.param == 1 ? std::string("Formatting6100")
                                                  : std::string("Formatting7400");
                         });

TEST_P(RequestIdTest, ResendOfARunThatEndedZeroRepeatsItsResultAndSendsNothing) {
  const DriverOutcome first = Call(kReceipt);
  ASSERT_EQ(first.exitCode, 0) << first.result << first.err;
  EXPECT_EQ(Executed(first), "B0 B3 BC B1");
  const DriverOutcome again = Call(kReceipt);
  EXPECT_EQ(again.exitCode, 0) << again.result;
  EXPECT_EQ(again.result,
            "[ZKR_KASB]\nResultCode=0\nMessage=OK\nLastReceiptNo=" +
                ResultValue(first.result, "LastReceiptNo") + "\nRepeated=1" +
                "\nReceiptNo=" + ResultValue(first.result, "ReceiptNo") + "\nNext=none");
  EXPECT_TRUE(again.commands.empty());
  EXPECT_EQ(StateOf(Emu(), "receipts_closed"), "1");

  // The same ID for another file, once something reached the register.
  const DriverOutcome other = Call(kOtherReceipt);
  EXPECT_EQ(other.exitCode, 1);
  EXPECT_EQ(ResultValue(other.result, "Message"),
            "request ID already used for another command file");
  EXPECT_EQ(ResultValue(other.result, "ErrorCode"), "162");
  EXPECT_TRUE(other.commands.empty());
  EXPECT_EQ(StateOf(Emu(), "receipts_closed"), "1");
}

TEST_P(RequestIdTest, TheOldLayoutRepeatsTheFirstResultUnchanged) {
  const DriverOutcome first = Call(kReceipt, {"OldResultFileFormat=1"});
  ASSERT_EQ(first.exitCode, 0) << first.result;
  const DriverOutcome again = Call(kReceipt, {"OldResultFileFormat=1"});
  EXPECT_EQ(again.exitCode, 0);
  EXPECT_EQ(again.result, first.result);
  EXPECT_TRUE(again.commands.empty());
  EXPECT_EQ(StateOf(Emu(), "receipts_closed"), "1");
}

// The layout configured between a call and its resend is the one the resend
// answers in, either way round.
TEST_P(RequestIdTest, AResendAnswersInTheLayoutConfiguredNow) {
  const struct {
    const char* first;
    const char* resend;
  } cases[] = {{"0", "1"}, {"1", "0"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("OldResultFileFormat ") + c.first + " then " + c.resend);
    id_ = std::string("layout-") + c.first;
    const DriverOutcome first =
        Call(kReceipt, {std::string("OldResultFileFormat=") + c.first});
    ASSERT_EQ(first.exitCode, 0) << first.result;
    const std::string number = StateOf(Emu(), "receipt_number");
    const DriverOutcome again =
        Call(kReceipt, {std::string("OldResultFileFormat=") + c.resend});
    EXPECT_EQ(again.exitCode, 0);
    EXPECT_TRUE(again.commands.empty());
    EXPECT_EQ(again.result,
              std::string(c.resend) == "1"
                  ? "0\nOK\nReceiptNo: " + number
                  : "[ZKR_KASB]\nResultCode=0\nMessage=OK\nLastReceiptNo=" + number +
                        "\nRepeated=1\nReceiptNo=" + number + "\nNext=none");
  }
}

TEST_P(RequestIdTest, ARunThatReachedNothingRunsAsNewEvenForAChangedFile) {
  Emu().Control("keylock 1");
  const DriverOutcome refused = Call(kOtherReceipt);
  ASSERT_EQ(refused.exitCode, 2) << refused.result;
  Emu().Control("keylock 2");
  const DriverOutcome run = Call(kReceipt);
  EXPECT_EQ(run.exitCode, 0) << run.result;
  EXPECT_EQ(Executed(run), "B0 B3 BC B1");
  EXPECT_EQ(StateOf(Emu(), "receipts_closed"), "1");
}

// The tender ran, but its answers never came through: the status read
// before fiscal mode was left shows the receipt closed.
TEST_P(RequestIdTest, ReceiptClosedBeforeFiscalModeWasLeftIsPrinted) {
  Emu().Control("fault corrupt@data/BC:1+");
  const DriverOutcome failed = Call(kReceipt);
  ASSERT_EQ(failed.exitCode, 101) << failed.result;
  EXPECT_EQ(Executed(failed), "B0 B3 BC B1");
  Emu().Control("fault clear");
  const std::string number = StateOf(Emu(), "receipt_number");

  const DriverOutcome printed = Call(kReceipt);
  EXPECT_EQ(printed.exitCode, 0) << printed.result;
  EXPECT_EQ(printed.result,
            "[ZKR_KASB]\nResultCode=0\nMessage=OK\nLastReceiptNo=" + number +
                "\nRepeated=1\nReceiptNo=" + number + "\nNext=none");
  EXPECT_TRUE(printed.commands.empty());
  const DriverOutcome again = Call(kReceipt);
  EXPECT_EQ(again.result, printed.result);
  EXPECT_TRUE(again.commands.empty());
  EXPECT_EQ(StateOf(Emu(), "receipts_closed"), "1");
}

// Kept in fiscal mode after the error: the register itself, still in fiscal
// mode with this run's last number, shows the receipt closed.
TEST_P(RequestIdTest, ReceiptClosedWhileTheRegisterStaysInFiscalModeIsPrinted) {
  Emu().Control("fault corrupt@data/BC:1+");
  const DriverOutcome failed = Call(kReceipt, {"KeepEcrBlockedAfterError=1"});
  ASSERT_EQ(failed.exitCode, 101) << failed.result;
  EXPECT_EQ(Executed(failed), "B0 B3 BC");
  Emu().Control("fault clear");
  const DriverOutcome printed = Call(kReceipt);
  EXPECT_EQ(printed.exitCode, 0) << printed.result;
  EXPECT_EQ(ResultValue(printed.result, "LastReceiptNo"),
            StateOf(Emu(), "receipt_number"));
  EXPECT_EQ(ResultValue(printed.result, "Repeated"), "1");
  // Only fiscal mode is left, as the file's own run would have left it.
  EXPECT_EQ(Executed(printed), "B1");
  EXPECT_EQ(StateOf(Emu(), "fiscal_mode"), "false");
  EXPECT_EQ(StateOf(Emu(), "receipts_closed"), "1");
}

// KeepEcrBlocked keeps fiscal mode after a run that succeeded: the resend
// that finds the receipt printed keeps it too and sends nothing.
TEST_P(RequestIdTest, ResendOfAPrintedReceiptKeepsFiscalModeWhenConfiguredTo) {
  Emu().Control("fault corrupt@data/BC:1+");
  const DriverOutcome failed = Call(kReceipt, {"KeepEcrBlockedAfterError=1"});
  ASSERT_EQ(failed.exitCode, 101) << failed.result;
  Emu().Control("fault clear");
  const DriverOutcome printed = Call(kReceipt, {"KeepEcrBlocked=1"});
  EXPECT_EQ(printed.exitCode, 0) << printed.result;
  EXPECT_EQ(ResultValue(printed.result, "Repeated"), "1");
  EXPECT_TRUE(printed.commands.empty());
  EXPECT_EQ(StateOf(Emu(), "fiscal_mode"), "true");
}

// The sale never ran: the status before leaving shows nothing of the
// receipt, so the resend prints it, once.
TEST_P(RequestIdTest, ReceiptThatNeverStartedRunsAsNew) {
  Emu().Control("fault nak@data/B3:1+");
  const DriverOutcome failed = Call(kReceipt);
  ASSERT_EQ(failed.exitCode, 101) << failed.result;
  EXPECT_EQ(Executed(failed), "B0 B1");
  Emu().Control("fault clear");
  const DriverOutcome run = Call(kReceipt);
  EXPECT_EQ(run.exitCode, 0) << run.result;
  EXPECT_EQ(Executed(run), "B0 B3 BC B1");
  EXPECT_EQ(ResultValue(run.result, "Repeated"), "");
  EXPECT_EQ(StateOf(Emu(), "receipts_closed"), "1");
}

// Sale A died inside its receipt with the register kept in fiscal mode.
// Another file is refused at its start (105) and sends nothing: giving the
// keyboard back on its way out would take A's receipt from the computer (and,
// under a request ID, leave A's resend unable to tell its own receipt from
// one the cashier rang). A's receipt can still be continued.
TEST_P(RequestIdTest, AFileRefusedAtItsStartLeavesTheRegisterAsItFoundIt) {
  Emu().Control("fault nak@data/BC:1+");
  const DriverOutcome a = Plain(kReceipt, {"KeepEcrBlockedAfterError=1"});
  ASSERT_EQ(a.exitCode, 101) << a.result;
  EXPECT_EQ(Executed(a), "B0 B3");
  Emu().Control("fault clear");

  const DriverOutcome b = Plain(kOtherReceipt);
  EXPECT_EQ(b.exitCode, 2) << b.result;
  EXPECT_EQ(ResultValue(b.result, "ErrorCode"), "105") << b.result;
  EXPECT_TRUE(b.commands.empty()) << Executed(b);
  EXPECT_EQ(StateOf(Emu(), "fiscal_mode"), "true");

  const DriverOutcome finished = Plain("CONTINUE\nTENDER: MEDIA=CASH; AMOUNT=5.00\n");
  EXPECT_EQ(finished.exitCode, 0) << finished.result;
  EXPECT_EQ(Executed(finished), "BC B1");
  EXPECT_EQ(StateOf(Emu(), "receipts_closed"), "1");
}

// A run under a request ID that fails inside its receipt keeps fiscal mode
// whatever KeepEcrBlockedAfterError says, so that the resend can finish the
// receipt. Once the register has left fiscal mode by hand and the cashier
// has finished the receipt, the register alone cannot show whose it is:
// every later resend says so and sends nothing.
TEST_P(RequestIdTest, AReceiptLeftToTheCashierIsNeverTakenForTheRequest) {
  for (const char* keep : {"KeepEcrBlockedAfterError=0", "KeepEcrBlockedAfterError=1"}) {
    SCOPED_TRACE(keep);
    id_ = std::string("pos1-") + keep[strlen(keep) - 1];
    Emu().Control("fault nak@data/BC:1+");
    const DriverOutcome failed = Call(kReceipt, {keep});
    ASSERT_EQ(failed.exitCode, 101) << failed.result;
    EXPECT_EQ(Executed(failed), "B0 B3");
    EXPECT_EQ(StateOf(Emu(), "fiscal_mode"), "true");
    Emu().Control("fault clear");

    // The cashier finishes it at the keyboard, out of fiscal mode.
    Emu().Control("fiscal off");
    Emu().Control("close-receipt");
    ASSERT_EQ(StateOf(Emu(), "receipt_open"), "false");
    for (int resend = 0; resend < 2; ++resend) {
      const DriverOutcome later = Call(kReceipt);
      EXPECT_EQ(later.exitCode, 2) << later.result;
      EXPECT_EQ(ResultValue(later.result, "ErrorCode"), "161");
      EXPECT_TRUE(later.commands.empty());
    }

    // A request of its own starts afresh.
    id_ += "-next";
    const DriverOutcome next = Call(kReceipt);
    EXPECT_EQ(next.exitCode, 0) << next.result;
    EXPECT_EQ(Executed(next), "B0 B3 BC B1");
  }
}

// The trap of the status fields: the sale reached the register, the run
// died in fiscal mode, the register was taken out of it and a receipt was
// closed at the keyboard. Receipt number one higher and nothing open looks
// like "printed", but the cashier can have rung it.
TEST_P(RequestIdTest, ReceiptClosedAfterFiscalModeWasLeftCannotBeDecided) {
  Emu().Control("fault nak@data/BC:1+");
  const DriverOutcome failed = Call(kReceipt, {"KeepEcrBlockedAfterError=1"});
  ASSERT_EQ(failed.exitCode, 101) << failed.result;
  Emu().Control("fault clear");
  Emu().Control("fiscal off");
  Emu().Control("close-receipt");
  ASSERT_EQ(StateOf(Emu(), "receipts_closed"), "1");

  for (int resend = 0; resend < 2; ++resend) {
    const DriverOutcome undecided = Call(kReceipt);
    EXPECT_EQ(undecided.exitCode, 2) << undecided.result;
    EXPECT_EQ(ResultValue(undecided.result, "Message"),
              "the outcome of request till3:2026-12-19:451 cannot be decided - check the "
              "register");
    EXPECT_EQ(ResultValue(undecided.result, "ErrorCode"), "161");
    EXPECT_TRUE(undecided.commands.empty());
  }
  EXPECT_EQ(StateOf(Emu(), "receipts_closed"), "1");
}

// Nothing of the receipt reached the register before the run died in
// fiscal mode; then the cashier rang a receipt of their own at the keyboard.
// The register's last number is still the run's first one, so the request
// never printed and runs as new: the cashier's receipt is not taken for it.
TEST_P(RequestIdTest, CashiersReceiptIsNeverTakenForTheRequest) {
  Emu().Control("fault nak@data/B3:1+");
  const DriverOutcome failed = Call(kReceipt, {"KeepEcrBlockedAfterError=1"});
  ASSERT_EQ(failed.exitCode, 101) << failed.result;
  EXPECT_EQ(Executed(failed), "B0");
  Emu().Control("fault clear");
  Emu().Control("open-receipt");  // the keyboard is locked in fiscal mode
  EXPECT_EQ(StateOf(Emu(), "receipt_open"), "false");
  Emu().Control("fiscal off");
  Emu().Control("open-receipt");
  Emu().Control("close-receipt");
  ASSERT_EQ(StateOf(Emu(), "receipts_closed"), "1");

  const DriverOutcome run = Call(kReceipt);
  EXPECT_EQ(run.exitCode, 0) << run.result;
  EXPECT_EQ(Executed(run), "B0 B3 BC B1");
  EXPECT_EQ(ResultValue(run.result, "Repeated"), "");
  EXPECT_EQ(StateOf(Emu(), "receipts_closed"), "2");
}

// The last line of a result in the new layout.
std::string LastLine(const std::string& result) {
  return result.substr(result.rfind('\n') + 1);
}

// Every result in the new layout ends with the step the POS is to take next,
// and names the receipt the driver decided is the request's own (in the
// line before it); the old layout stays as it was.
TEST_P(RequestIdTest, ResultsNameTheNextStepAndTheRequestsOwnReceipt) {
  const DriverOutcome sale = Call(kReceipt);
  ASSERT_EQ(sale.exitCode, 0) << sale.result;
  const std::string number = StateOf(Emu(), "receipt_number");
  EXPECT_EQ(sale.result, "[ZKR_KASB]\nResultCode=0\nMessage=OK\nLastReceiptNo=" + number +
                             "\nReceiptNo=" + number + "\nNext=none");
  const DriverOutcome repeated = Call(kReceipt);
  EXPECT_EQ(repeated.result,
            "[ZKR_KASB]\nResultCode=0\nMessage=OK\nLastReceiptNo=" + number +
                "\nRepeated=1\nReceiptNo=" + number + "\nNext=none");

  // Without a request ID nothing is decided about whose the receipt is.
  const DriverOutcome plain = Plain(kOtherReceipt);
  EXPECT_EQ(plain.exitCode, 0) << plain.result;
  EXPECT_EQ(ResultValue(plain.result, "ReceiptNo"), "");
  EXPECT_EQ(LastLine(plain.result), "Next=none");

  struct Case {
    const char* name;
    const char* control;  // set for the call, then cleared
    const char* clear;
    std::string file;
    int exitCode;
    const char* next;
  } cases[] = {
      {"a wrong file", "", "", "SALE: DEPTNR=1; NAME=Bread; AMOUNT=abc\n", 1,
       "fix-input"},
      {"keylock out of REG", "keylock 1", "keylock 2", kReceipt, 2, "retry"},
      {"paper end at the first item", "paper-end receipt", "paper-end off", kReceipt, 101,
       "load-paper"},
      {"a payment refused", "fault nak@data/BC:1+", "fault clear", kReceipt, 101,
       "check-register"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (*c.control) Emu().Control(c.control);
    const DriverOutcome run = Plain(c.file);
    if (*c.clear) Emu().Control(c.clear);
    EXPECT_EQ(run.exitCode, c.exitCode) << run.result;
    EXPECT_EQ(LastLine(run.result), std::string("Next=") + c.next) << run.result;
    EXPECT_EQ(ResultValue(run.result, "ReceiptNo"), "") << run.result;
  }
  // The receipt the refused payment left open goes to the cashier.
  const DriverOutcome status = Plain("GET_STATUS\n");
  EXPECT_EQ(ResultValue(status.result, "FiscalMode"), "0") << status.result;
  EXPECT_EQ(LastLine(status.result), "Next=cashier");
  Emu().Control("close-receipt");

  // Under a request ID the same refusal is resent.
  id_ = "till3:2026-12-19:452";
  Emu().Control("fault nak@data/BC:1+");
  const DriverOutcome failed = Call(kReceipt);
  Emu().Control("fault clear");
  EXPECT_EQ(failed.exitCode, 101) << failed.result;
  EXPECT_EQ(LastLine(failed.result), "Next=resend");
  const std::string open = StateOf(Emu(), "receipt_number");
  // The resend finishes the receipt the request left open in fiscal mode
  // and names it as the request's own.
  const DriverOutcome resent = Call(kReceipt);
  EXPECT_EQ(resent.result, "[ZKR_KASB]\nResultCode=0\nMessage=OK\nLastReceiptNo=" + open +
                               "\nReceiptNo=" + open + "\nNext=none");
  EXPECT_EQ(StateOf(Emu(), "receipt_open"), "false");

  id_ = "till3:2026-12-19:453";
  const DriverOutcome old = Call(kReceipt, {"OldResultFileFormat=1"});
  EXPECT_EQ(old.result, "0\nOK\nReceiptNo: " + StateOf(Emu(), "receipt_number"));
}

// While a request on the register is in doubt (its run died in the receipt,
// the register kept in fiscal mode), no other file, under another ID or
// none, touches the register; the status query names the request. Once the
// request's resend has decided it, the other files run again.
TEST_P(RequestIdTest, NoOtherFileTouchesTheRegisterWhileARequestIsInDoubt) {
  Emu().Control("fault corrupt@data/BC:1+");
  const DriverOutcome a = Call(kReceipt, {"KeepEcrBlockedAfterError=1"});
  Emu().Control("fault clear");
  ASSERT_EQ(a.exitCode, 101) << a.result;
  const std::string refused =
      "[ZKR_KASB]\nResultCode=2\nMessage=Request ID on this register is not settled - "
      "send it again or give it up\nErrorCode=166\nUnsettledRequest=" +
      id_ + "\nNext=resend";
  const std::string stateBefore = Emu().State();
  struct Other {
    const char* name;
    std::vector<std::string> args;
    std::string file;
  } others[] = {
      {"another request",
       {"--request-id", "till3:2026-12-19:999", "cmd.txt"},
       kOtherReceipt},
      {"a file without an ID", {"cmd.txt"}, kOtherReceipt},
      {"a display command", {"cmd.txt"}, "DISPLAY_OFF\n"},
  };
  for (const Other& o : others) {
    SCOPED_TRACE(o.name);
    const DriverOutcome run =
        rig_.Run(o.file, {"ProtocolFormatting=" + std::to_string(GetParam())}, o.args);
    EXPECT_EQ(run.exitCode, 2) << run.result;
    EXPECT_EQ(run.result, refused);
    EXPECT_TRUE(run.commands.empty()) << Executed(run);
  }
  EXPECT_EQ(Emu().State(), stateBefore);
  const DriverOutcome status = Plain("GET_STATUS\n");
  EXPECT_EQ(status.exitCode, 0) << status.result;
  EXPECT_EQ(ResultValue(status.result, "UnsettledRequest"), id_) << status.result;
  EXPECT_EQ(LastLine(status.result), "Next=resend");

  // The resend decides: the register, still in fiscal mode with this
  // request's last number, shows the receipt closed.
  const DriverOutcome resent = Call(kReceipt);
  EXPECT_EQ(resent.exitCode, 0) << resent.result;
  EXPECT_EQ(ResultValue(resent.result, "Repeated"), "1");
  const DriverOutcome next = Plain(kOtherReceipt);
  EXPECT_EQ(next.exitCode, 0) << next.result;
  const DriverOutcome after = Plain("GET_STATUS\n");
  EXPECT_EQ(ResultValue(after.result, "UnsettledRequest"), "") << after.result;
  EXPECT_EQ(StateOf(Emu(), "receipts_closed"), "2");
}

// The register is the device, whatever name the configuration gives it: a
// call made through a link to the port holds the register for a file sent
// to the device itself, and its resend by the device's own name finds its
// record.
TEST_P(RequestIdTest, ALinkToThePortIsTheSameRegister) {
  const std::string link = rig_.Dir().File("by-id-port");
  ASSERT_EQ(symlink(Emu().Device().c_str(), link.c_str()), 0);
  Emu().Control("fault corrupt@data/BC:1+");
  const DriverOutcome a =
      Call(kReceipt, {"ComDevice=" + link, "KeepEcrBlockedAfterError=1"});
  Emu().Control("fault clear");
  ASSERT_EQ(a.exitCode, 101) << a.result;

  const DriverOutcome other = Plain(kOtherReceipt);
  EXPECT_EQ(other.exitCode, 2) << other.result;
  EXPECT_EQ(ResultValue(other.result, "ErrorCode"), "166") << other.result;
  EXPECT_TRUE(other.commands.empty());

  const DriverOutcome resent = Call(kReceipt);
  EXPECT_EQ(resent.exitCode, 0) << resent.result;
  EXPECT_EQ(ResultValue(resent.result, "Repeated"), "1") << resent.result;
  // Fiscal mode, kept by the failed run, is left as the file's run would
  // have left it; nothing else is sent.
  ASSERT_EQ(resent.commands.size(), 1u);
  EXPECT_EQ(resent.commands[0].code, "B1");
  EXPECT_EQ(StateOf(Emu(), "fiscal_mode"), "false");
  EXPECT_EQ(StateOf(Emu(), "receipts_closed"), "1");
}

// A run that cannot look into the state directory goes on as it would
// without requests in doubt, and its log says why.
TEST_P(RequestIdTest, ARunThatCannotReadTheStateDirectoryGoesOnAndSaysWhy) {
  ASSERT_EQ(rmdir(rig_.Dir().StateDir().c_str()), 0);
  rig_.Dir().Write("state", "not a directory");
  const DriverOutcome run = Plain(kReceipt, {"DbgErrorLog=2"});
  EXPECT_EQ(run.exitCode, 0) << run.result;
  EXPECT_EQ(Executed(run), "B0 B3 BC B1");
  const std::string log = ReadFileText(rig_.Dir().DbgLog());
  EXPECT_NE(
      log.find("Can't read register marker '" + rig_.Dir().StateDir() + "/register-"),
      std::string::npos)
      << log;
  EXPECT_NE(log.find("Not a directory; the run goes on without it"), std::string::npos)
      << log;
}

TEST_P(RequestIdTest, FilesThatDoNotMakeOneDocumentAreRefusedBeforeAnythingIsSent) {
  const char* files[] = {
      "GET_STATUS\n", "CONTINUE\nTENDER\n",
      "SALE: DEPTNR=1; AMOUNT=1\nTENDER\nREPORT: TYPE=X\n",
      "PAID_OUT: AMOUNT=1.00\nLAST_RECEIPT_COPY\n",
      "SALE: DEPTNR=1; AMOUNT=1\nTENDER\nSALE: DEPTNR=1; AMOUNT=1\nTENDER\n"};
  for (const char* file : files) {
    const DriverOutcome run = Call(file);
    EXPECT_EQ(run.exitCode, 1) << file;
    EXPECT_EQ(ResultValue(run.result, "ErrorCode"), "163") << file;
    EXPECT_NE(ResultValue(run.result, "Message")
                  .find("only for a file that makes one document"),
              std::string::npos)
        << run.result;
    EXPECT_EQ(StateOf(Emu(), "frames_in"), "0") << file;
  }
}

TEST(RequestIdCommandLineTest, WrongIdsAreCommandLineErrors) {
  TempDir dir;
  dir.WriteIni({"ComDevice=/dev/null", "ResultFileName=result.txt"});
  dir.Write("cmd.txt", kReceipt);
  const std::vector<std::vector<std::string>> calls = {
      {"--request-id", "", "cmd.txt"},
      {"--request-id", "-x", "cmd.txt"},
      {"--request-id", std::string(65, 'a'), "cmd.txt"},
      {"--request-id", "a b", "cmd.txt"},
      {"cmd.txt", "--request-id", "a"},
      {"--request-id"},
      // A server mode runs no command file: there is nothing an ID could
      // make safe to send again, and a POS must not believe otherwise.
      {"--request-id", "a", "cmd.txt", "/S"},
      {"--request-id", "a", "cmd.txt", "/S2"},
      {"/s2", "--request-id", "a", "cmd.txt"},
      {"--request-id", "a", "cmd.txt", "-s"},
      // A give-up names its request and no command file.
      {"--give-up"},
      {"--give-up", "cmd.txt"},
      {"--give-up", "--request-id", "a", "cmd.txt"},
      {"--request-id", "a", "--give-up", "/S"},
  };
  for (const std::vector<std::string>& args : calls) {
    std::string call;
    for (const std::string& a : args) call += " " + a;
    const RunResult run = RunDriver(dir, args, 30);
    EXPECT_EQ(run.exitCode, 2) << call;
    EXPECT_EQ(run.err, "zkr_kasb: Wrong command line format (use /? for help)\n") << call;
    EXPECT_FALSE(PathExists(dir.File("result.txt")));
  }
}

TEST(RequestIdRecordTest, ASecondRunOnTheSameIdWaitsForTheFirstOrEndsTwo) {
  DriverRig rig;
  const DriverOutcome first = rig.Run(kReceipt, {}, kCall);
  ASSERT_EQ(first.exitCode, 0) << first.result;
  const std::vector<std::string> locks = StateFiles(rig.Dir(), ".lock");
  ASSERT_EQ(locks.size(), 1u);
  // Close-on-exec: the drivers started meanwhile must not inherit the lock.
  ScopedFd held(open(locks[0].c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_EQ(flock(held.Get(), LOCK_EX | LOCK_NB), 0);
  const std::string statusReads = JsonValue(rig.Emu().State(), "status_reads");
  // The wait is in seconds: two of them pass before the run gives up (and
  // far fewer than the default thirty).
  const auto start = std::chrono::steady_clock::now();
  const DriverOutcome busy = rig.Run(kReceipt, {"RequestLockWait=2"}, kCall);
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, std::chrono::milliseconds(1900));
  EXPECT_LT(waited, std::chrono::seconds(25));
  EXPECT_EQ(busy.exitCode, 2);
  EXPECT_NE(
      busy.err.find("Request till3:2026-12-19:451 is being worked on by another run"),
      std::string::npos)
      << busy.err;
  EXPECT_TRUE(busy.commands.empty());
  EXPECT_EQ(JsonValue(rig.Emu().State(), "status_reads"), statusReads);

  // Within the wait the second call goes on once the first is done.
  std::thread release([&] {
    usleep(800 * 1000);
    held.Close();
  });
  const DriverOutcome after = rig.Run(kReceipt, {"RequestLockWait=30"}, kCall);
  release.join();
  EXPECT_EQ(after.exitCode, 0) << after.result;
  EXPECT_EQ(ResultValue(after.result, "Repeated"), "1");
  EXPECT_TRUE(after.commands.empty());
}

// Every record reaches the disk whole before its name does (written to a
// temporary file, synced, renamed), and the state directory is synced after
// the first one before anything goes to the register, and after the last
// before the run ends: a power cut can lose neither the call nor its outcome.
TEST(RequestIdRecordTest, RecordsAreSyncedBeforeTheirRenameAndTheDirectoryAfter) {
  DriverRig rig;
  rig.Dir().WriteIni(BaseConfig(rig.Emu().Device()));
  rig.Dir().Write("cmd.txt", kReceipt);
  const RunResult run =
      RunDriverOnPreloaded(rig.Emu(), rig.Dir(), kCall, ZKR_DURABILITY_SHIM,
                           {"ZKR_SHIM_TRACE=" + rig.Dir().File("trace")});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  const std::string text = rig.Dir().Read("trace");
  const std::vector<std::string> trace = NonEmptyLines(text);
  const std::vector<TracedReplacement> records = TracedReplacements(trace, ".rec");
  ASSERT_GE(records.size(), 2u) << text;
  for (const TracedReplacement& r : records) {
    EXPECT_FALSE(r.failed) << r.at;
    EXPECT_TRUE(r.writtenThenSynced) << "line " << r.at + 1 << "\n" << text;
  }
  // The first record is on disk before the first fiscal command goes out:
  // what the register is sent from there on is a write to the terminal.
  size_t nextTerminalWrite = trace.size();
  for (size_t k = records.front().at;
       k < trace.size() && nextTerminalWrite == trace.size(); ++k)
    if (trace[k] == "write tty") nextTerminalWrite = k;
  EXPECT_LT(records.front().dirSyncedAt, nextTerminalWrite) << text;
  EXPECT_NE(records.back().dirSyncedAt, std::string::npos) << text;
}

// Two registers whose runs share one state directory (one POS machine, two
// tills) may be given the same request ID: each is a request of its own,
// and each prints; a resend on either is a repeat of that register's.
TEST(RequestIdRecordTest, TwoRegistersUnderOneIdEachPrint) {
  DriverRig rig;
  TempDir otherDir;
  Emulator other(otherDir, {"--model", "4200T"});
  struct Call {
    const char* till;
    bool first;
  } const calls[] = {{"rig", true}, {"other", true}, {"rig", false}, {"other", false}};
  for (const Call& c : calls) {
    SCOPED_TRACE(std::string(c.till) + (c.first ? "" : " resent"));
    const bool onRig = std::string(c.till) == "rig";
    const DriverOutcome run = onRig ? rig.Run(kReceipt, {}, kCall)
                                    : rig.RunOn(other.Device(), kReceipt, {}, kCall);
    if (!onRig) other.Settle();  // so that its files show the run
    EXPECT_EQ(run.exitCode, 0) << run.result << run.err;
    EXPECT_EQ(ResultValue(run.result, "Repeated"), c.first ? "" : "1") << run.result;
  }
  EXPECT_EQ(JsonValue(rig.Emu().State(), "receipts_closed"), "1");
  EXPECT_EQ(JsonValue(other.State(), "receipts_closed"), "1");
  EXPECT_EQ(StateFiles(rig.Dir(), ".rec").size(), 2u);
}

TEST(RequestIdRecordTest, RecordsAreSharedFilesThatFollowNoLink) {
  DriverRig rig;
  const DriverOutcome first = rig.Run(kReceipt, {}, kCall);
  ASSERT_EQ(first.exitCode, 0) << first.result;
  const std::vector<std::string> records = StateFiles(rig.Dir(), ".rec");
  ASSERT_EQ(records.size(), 1u);
  struct stat st;
  ASSERT_EQ(stat(records[0].c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0664u);

  // A link planted in the record's place is neither followed nor replaced.
  rig.Dir().Write("elsewhere", "untouched");
  ASSERT_EQ(unlink(records[0].c_str()), 0);
  ASSERT_EQ(symlink(rig.Dir().File("elsewhere").c_str(), records[0].c_str()), 0);
  const DriverOutcome linked = rig.Run(kReceipt, {}, kCall);
  EXPECT_EQ(linked.exitCode, 2) << linked.result;
  EXPECT_TRUE(linked.commands.empty());
  EXPECT_EQ(rig.Dir().Read("elsewhere"), "untouched");
  EXPECT_EQ(JsonValue(rig.Emu().State(), "receipts_closed"), "1");
}

TEST(RequestIdRecordTest, SettledRecordsPastTheRetentionArePrunedUnsettledOnesStay) {
  DriverRig rig;
  const auto callAs = [&](const std::string& id, const std::vector<std::string>& keys) {
    return rig.Run(kReceipt, keys, {"--request-id", id, "cmd.txt"});
  };
  ASSERT_EQ(callAs("settled", {}).exitCode, 0);
  rig.Emu().Control("fault nak@data/BC:1+");
  ASSERT_EQ(callAs("unsettled", {}).exitCode, 101);
  rig.Emu().Control("fault clear");
  // Its receipt left at the keyboard, its resend cannot decide it: other
  // calls may run, but it is never settled.
  rig.Emu().Control("fiscal off");
  ASSERT_EQ(ResultValue(callAs("unsettled", {}).result, "ErrorCode"), "161");
  rig.Emu().Control("close-receipt");
  // A call that ended before it made a record leaves only its lock.
  ASSERT_EQ(rig.Run("GET_STATUS\n", {}, {"--request-id", "refused", "cmd.txt"}).exitCode,
            1);
  std::vector<std::string> records = StateFiles(rig.Dir(), ".rec");
  ASSERT_EQ(records.size(), 2u);
  ASSERT_EQ(StateFiles(rig.Dir(), ".lock").size(), 3u);
  // All written 8 days ago.
  const struct timespec old[2] = {{time(nullptr) - time_t(8) * 86400, 0},
                                  {time(nullptr) - time_t(8) * 86400, 0}};
  for (const std::string& r : records)
    ASSERT_EQ(utimensat(AT_FDCWD, r.c_str(), old, 0), 0);
  for (const std::string& lock : StateFiles(rig.Dir(), ".lock"))
    ASSERT_EQ(utimensat(AT_FDCWD, lock.c_str(), old, 0), 0);

  // The records are pruned at most once a day: the first call pruned.
  ASSERT_EQ(callAs("second", {}).exitCode, 0);
  EXPECT_EQ(StateFiles(rig.Dir(), ".rec").size(), 3u) << "pruned within the day";
  const std::string stamp = rig.Dir().StateDir() + "/prune.stamp";
  const struct timespec yesterday[2] = {{time(nullptr) - 86400 - 60, 0},
                                        {time(nullptr) - 86400 - 60, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, stamp.c_str(), yesterday, 0), 0);

  ASSERT_EQ(callAs("third", {}).exitCode, 0);
  records = StateFiles(rig.Dir(), ".rec");
  EXPECT_EQ(records.size(), 3u);                         // "second", "third", "unsettled"
  EXPECT_EQ(StateFiles(rig.Dir(), ".lock").size(), 3u);  // theirs
  const DriverOutcome settledAgain = callAs("settled", {});
  EXPECT_EQ(ResultValue(settledAgain.result, "Repeated"), "");  // pruned: a new request
  const DriverOutcome unsettled = callAs("unsettled", {});
  EXPECT_EQ(unsettled.exitCode, 2) << unsettled.result;
  EXPECT_TRUE(unsettled.commands.empty());
}

}  // namespace
