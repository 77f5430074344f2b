// Resends under a request ID, judged at the register in both formattings:
// a document the register ran is never run again, a line printed before
// the receipt opened is never printed again, a receipt stopped in the middle
// is finished by its resend, and a request given up hands its receipt to
// the cashier.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "DriverRunFixture.h"
#include "TestSupport.h"

namespace {

// Long enough that a delayed answer is waited for, not taken for lost.
const std::vector<std::string> kPatientKeys = {
    "CmdTimeout_Default=20000", "CmdTimeout_Tender=20000", "CmdTimeout_Report=20000",
    "ComRTTC=20000"};
// A command's answer held back this long once it has run; the driver is
// stopped while it waits for it.
constexpr int kHeldMs = 4000;

// How often the register ran commands of `code` (EXEC lines).
int TimesRun(const std::string& log, const std::string& code) {
  int n = 0;
  for (const CommandRecord& r : ParseCommandLog(log))
    if (r.kind == "EXEC" && r.code == code) ++n;
  return n;
}

std::string Codes(const DriverOutcome& run) {
  std::string out;
  for (const CommandRecord& r : run.commands)
    if (r.kind == "EXEC") out += (out.empty() ? "" : " ") + r.code;
  return out;
}

// How a run is stopped.
enum class Stop { SigKill, SigTerm, Fault };

class ResendTest : public ::testing::TestWithParam<int> {
 protected:
  ResendTest()
      : rig_(GetParam() == 1
                 ? std::vector<std::string>{"--formatting", "6100", "--model", "6100T"}
                 : std::vector<std::string>{"--model", "4200T"}) {}

  std::vector<std::string> Keys() const {
    std::vector<std::string> keys = kPatientKeys;
    keys.push_back("ProtocolFormatting=" + std::to_string(GetParam()));
    return keys;
  }
  std::vector<std::string> Args() const { return {"--request-id", id_, "cmd.txt"}; }

  DriverOutcome Call(const std::string& file) { return rig_.Run(file, Keys(), Args()); }

  // A call stopped as `stop` says; for the signals, while the register
  // holds back the answer to the command the fault `held` names ("data/B2:2":
  // the second B2), once the register has run it.
  DriverOutcome Stopped(Stop stop, const std::string& file, const std::string& held) {
    if (stop == Stop::Fault) return Call(file);
    Emu().Control("fault delay=" + std::to_string(kHeldMs) + "@" + held);
    const size_t slash = held.find('/'), colon = held.find(':');
    const std::string code = held.substr(slash + 1, colon - slash - 1);
    const int count = std::stoi(held.substr(colon + 1));
    const size_t seen = Emu().Commands().size();
    auto ran = [this, seen, code, count] {
      return TimesRun(Emu().Commands().substr(seen), code) >= count;
    };
    return rig_.RunSignalled({{stop == Stop::SigKill ? SIGKILL : SIGTERM, 0, ran}}, file,
                             Keys(), Args());
  }

  DriverOutcome GiveUp() {
    return rig_.Run("", Keys(), {"--give-up", "--request-id", id_});
  }

  std::string State(const char* key) { return JsonValue(Emu().State(), key); }
  Emulator& Emu() { return rig_.Emu(); }

  // Every document stopped as `stop` says after the register ran it, then
  // resent.
  void ExpectNoDocumentRunAgain(Stop stop);

  DriverRig rig_;
  std::string id_ = "till7:2027-01-04:0001";
};

INSTANTIATE_TEST_SUITE_P(Formattings, ResendTest, ::testing::Values(0, 1),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return info.param == 1 ? std::string("Formatting6100")
                                                  : std::string("Formatting7400");
                         });

// Reports, cash movements and the receipt copy show in no counter of the
// status: the register's last number being the document's own with result
// 0 is what shows that it ran. Killed after it ran (the register still in
// fiscal mode), or ended 101 after it ran (its answers lost; fiscal mode
// left), the resend sends nothing and says it ran.
TEST_P(ResendTest, EveryDocumentThatRanIsNeverRunAgainAfterAKill) {
  ExpectNoDocumentRunAgain(Stop::SigKill);
}

TEST_P(ResendTest, EveryDocumentThatRanIsNeverRunAgainAfterA101) {
  ExpectNoDocumentRunAgain(Stop::Fault);
}

void ResendTest::ExpectNoDocumentRunAgain(Stop stop) {
  struct Case {
    const char* name;
    const char* file;
    const char* code;
  } cases[] = {
      {"Z report", "REPORT: TYPE=Z\n", "C5"},
      {"X report", "REPORT: TYPE=X\n", "C5"},
      {"paid-out", "PAID_OUT: AMOUNT=20.00\n", "C3"},
      {"receipt copy", "LAST_RECEIPT_COPY\n", "BB"},
  };
  // A receipt for the copy to copy.
  ASSERT_EQ(rig_.Run("SALE: DEPTNR=1; AMOUNT=1.00\nTENDER\n", Keys()).exitCode, 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + (stop == Stop::SigKill ? ", killed" : ", 101"));
    id_ = std::string("doc-") + c.code + (stop == Stop::SigKill ? "-k-" : "-f-") +
          std::to_string(&c - cases);
    const std::string before = Emu().Commands();
    const std::string held = std::string("eof/") + c.code + ":1";
    if (stop == Stop::Fault)
      Emu().Control(std::string("fault corrupt@data/") + c.code + ":1+");
    const DriverOutcome first = Stopped(stop, c.file, held);
    Emu().Control("fault clear");
    if (stop == Stop::SigKill) {
      EXPECT_EQ(first.exitCode, -1) << "not killed: " << first.result;
      EXPECT_EQ(State("fiscal_mode"), "true");
    } else {
      EXPECT_EQ(first.exitCode, 101) << first.result;
    }
    ASSERT_EQ(Codes(first).find(c.code) != std::string::npos, true)
        << "the register did not run it before the stop: " << Codes(first) << "\n"
        << first.result;

    const DriverOutcome resend = Call(c.file);
    EXPECT_EQ(resend.exitCode, 0) << resend.result;
    EXPECT_EQ(ResultValue(resend.result, "Repeated"), "1") << resend.result;
    // Killed, the register was left in fiscal mode: the resend leaves it
    // as the file's own run would have, and sends nothing else.
    EXPECT_EQ(Codes(resend), stop == Stop::SigKill ? "B1" : "");
    EXPECT_EQ(State("fiscal_mode"), "false");
    const std::string log = Emu().Commands().substr(before.size());
    EXPECT_EQ(TimesRun(log, c.code), 1);
  }
  EXPECT_EQ(State("z_reports"), "1");
}

// Header comments print before the first sale opens the receipt. Stopped
// after the second one ran, the resend goes on after it: every line is on
// the paper once, the receipt closed once.
TEST_P(ResendTest, LinesBeforeTheReceiptArePrintedOnce) {
  const std::string file =
      "COMMENT: TEXT=\"Shop header\"\nCOMMENT: TEXT=\"Second line\"\n"
      "SALE: DEPTNR=1; NAME=Bread; AMOUNT=1.50\nTENDER: MEDIA=CASH; AMOUNT=2.00\n";
  struct Case {
    const char* name;
    Stop stop;
    const char* fault;  // for Stop::Fault
  } cases[] = {
      {"killed", Stop::SigKill, ""},
      {"stopped by SIGTERM", Stop::SigTerm, ""},
      {"NAK to the sale's request", Stop::Fault, "fault nak@request/B3:1+"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    id_ = "header-" + std::to_string(&c - cases);
    const std::string before = Emu().Commands();
    if (c.stop == Stop::Fault) Emu().Control(c.fault);
    const DriverOutcome first = Stopped(c.stop, file, "data/B2:2");
    Emu().Control("fault clear");
    EXPECT_NE(first.exitCode, 0) << first.result;
    ASSERT_EQ(TimesRun(Emu().Commands().substr(before.size()), "B2"), 2)
        << "both comments ran before the stop: " << first.result << first.err;
    ASSERT_EQ(TimesRun(Emu().Commands().substr(before.size()), "B3"), 0);

    if (c.stop == Stop::Fault) {
      // Fiscal mode was left: the cashier rings a receipt meanwhile. The
      // resend waits for it to be finished, sending nothing.
      ASSERT_EQ(State("fiscal_mode"), "false");
      Emu().Control("open-receipt");
      const DriverOutcome refused = Call(file);
      EXPECT_EQ(refused.exitCode, 2) << refused.result;
      EXPECT_EQ(ResultValue(refused.result, "ErrorCode"), "105");
      EXPECT_TRUE(refused.commands.empty()) << Codes(refused);
      Emu().Control("close-receipt");
    }
    const DriverOutcome resend = Call(file);
    EXPECT_EQ(resend.exitCode, 0) << resend.result;
    const std::string log = Emu().Commands().substr(before.size());
    EXPECT_EQ(TimesRun(log, "B2"), 2) << Codes(resend);
    EXPECT_EQ(TimesRun(log, "B3"), 1);
    EXPECT_EQ(TimesRun(log, "BC"), 1);
    EXPECT_EQ(State("fiscal_mode"), "false");
  }
  EXPECT_EQ(State("receipts_closed"), "4") << "three of them and the cashier's";
}

// A receipt stopped in the middle stays in fiscal mode, the register's
// keyboard locked: the resend sends exactly the commands that did not run
// and closes it.
TEST_P(ResendTest, AReceiptStoppedInTheMiddleIsFinishedByItsResend) {
  const std::string file =
      "SALE: DEPTNR=1; NAME=Bread; AMOUNT=1.50\nSALE: DEPTNR=1; NAME=Milk; AMOUNT=0.99\n"
      "SALE: DEPTNR=2; NAME=Tea; AMOUNT=2.10\nTENDER: MEDIA=CASH; AMOUNT=5.00\n";
  struct Case {
    const char* name;
    Stop stop;
    const char* fault;  // armed for Stop::Fault
    bool paperEnd;      // the paper runs out once the second sale ran
  } cases[] = {
      {"killed", Stop::SigKill, "", false},
      {"stopped by SIGTERM", Stop::SigTerm, "", false},
      {"NAK to the third sale's request", Stop::Fault, "fault nak@request/B3:3+", false},
      {"NAK to the tender's request", Stop::Fault, "fault nak@request/BC:1+", false},
      {"paper end", Stop::Fault, "fault delay=1000@data/B3:2", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    id_ = "middle-" + std::to_string(&c - cases);
    const std::string before = Emu().Commands();
    if (c.stop == Stop::Fault) Emu().Control(c.fault);
    std::thread paper;
    if (c.paperEnd)
      paper = std::thread([&] {
        // While the second sale's answer is held back.
        while (TimesRun(Emu().Commands().substr(before.size()), "B3") < 2)
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        Emu().Control("paper-end on");
      });
    const DriverOutcome first = Stopped(c.stop, file, "data/B3:2");
    if (paper.joinable()) paper.join();
    Emu().Control("fault clear");
    if (c.paperEnd) {
      EXPECT_EQ(ResultValue(first.result, "ErrorCode"), "201") << first.result;
      Emu().Control("paper-end off");  // the paper is loaded
    }
    EXPECT_NE(first.exitCode, 0) << first.result;
    EXPECT_EQ(State("fiscal_mode"), "true") << "the keyboard was given back";
    EXPECT_EQ(State("receipt_open"), "true");

    const DriverOutcome resend = Call(file);
    EXPECT_EQ(resend.exitCode, 0) << resend.result;
    EXPECT_EQ(ResultValue(resend.result, "Message"), "OK");
    EXPECT_EQ(ResultValue(resend.result, "LastReceiptNo"), State("receipt_number"));
    const std::string log = Emu().Commands().substr(before.size());
    EXPECT_EQ(TimesRun(log, "B3"), 3) << Codes(first) << " / " << Codes(resend);
    EXPECT_EQ(TimesRun(log, "BC"), 1);
    EXPECT_EQ(State("receipt_open"), "false");
    EXPECT_EQ(State("fiscal_mode"), "false");
    // And once more: the outcome on record.
    const DriverOutcome again = Call(file);
    EXPECT_EQ(again.exitCode, 0) << again.result;
    EXPECT_EQ(ResultValue(again.result, "Repeated"), "1");
    EXPECT_TRUE(again.commands.empty());
  }
  EXPECT_EQ(State("receipts_closed"), "5");
}

// Giving up a request whose receipt is open in fiscal mode hands the
// receipt to the cashier; a resend after that sends nothing, and a second
// give-up answers the same.
TEST_P(ResendTest, GivingUpHandsTheReceiptToTheCashier) {
  const std::string file =
      "SALE: DEPTNR=1; NAME=Bread; AMOUNT=1.50\nTENDER: MEDIA=CASH; AMOUNT=2.00\n";
  Emu().Control("fault nak@request/BC:1+");
  const DriverOutcome failed = Call(file);
  Emu().Control("fault clear");
  ASSERT_EQ(failed.exitCode, 101) << failed.result;
  ASSERT_EQ(State("fiscal_mode"), "true");

  for (int time = 0; time < 2; ++time) {
    const DriverOutcome gaveUp = GiveUp();
    EXPECT_EQ(gaveUp.exitCode, 0) << gaveUp.result << gaveUp.err;
    EXPECT_EQ(ResultValue(gaveUp.result, "Message"), "Request given up");
    EXPECT_EQ(Codes(gaveUp), time == 0 ? "B1" : "");
    EXPECT_EQ(State("fiscal_mode"), "false");
    EXPECT_EQ(State("receipt_open"), "true") << "the cashier's to finish";
  }
  const DriverOutcome resend = Call(file);
  EXPECT_EQ(resend.exitCode, 2) << resend.result;
  EXPECT_EQ(ResultValue(resend.result, "ErrorCode"), "168");
  EXPECT_TRUE(resend.commands.empty());

  // A request that printed is not given up: the POS learns it printed.
  Emu().Control("close-receipt");
  id_ = "printed";
  Emu().Control("fault corrupt@data/BC:1+");
  ASSERT_EQ(Call(file).exitCode, 101);
  Emu().Control("fault clear");
  const DriverOutcome late = GiveUp();
  EXPECT_EQ(late.exitCode, 0) << late.result;
  EXPECT_EQ(ResultValue(late.result, "Repeated"), "1");
  EXPECT_EQ(ResultValue(late.result, "LastReceiptNo"), State("receipt_number"));
}

// A register that restarts forgets its numbering and shows 0; it keeps its
// receipts and fiscal mode. The run's own count of the commands it got done
// then decides the resend, with the receipt showing whether the one command
// in doubt ran. The run stops where it is: the register restarts instead of
// answering a request or the tender's data frame, and a NAK to the request
// sent again ends the run (after the restart the register's answers are
// waited for only as long as the base time-outs).
TEST_P(ResendTest, AReceiptWhoseRegisterRestartedIsDecidedFromItsState) {
  const std::string file =
      "COMMENT: TEXT=Welcome\nSALE: DEPTNR=1; NAME=Bread; AMOUNT=1.50\n"
      "SALE: DEPTNR=1; NAME=Milk; AMOUNT=0.99\nTENDER: MEDIA=CASH; AMOUNT=5.00\n";
  struct Case {
    const char* name;
    const char* faults;
    bool keptInFiscalMode;  // by the first call, its receipt open
    bool printedBefore;     // by the first call: the resend sends nothing
  } cases[] = {
      // Closed: the tender in doubt ran.
      {"restart instead of the tender's answer", "fault restart@data/BC:1", false, true},
      // Open: the resend finishes the receipt from the second sale.
      {"restart at the second sale's request",
       "fault restart@request/B3:2\n"
       "fault nak@request/B3:3+",
       true, false},
      // No receipt yet, the comment printed: the resend goes on from the
      // first sale.
      {"restart at the first sale's request",
       "fault restart@request/B3:1\n"
       "fault nak@request/B3:2+",
       false, false},
  };
  const std::vector<std::string> keys = {"ProtocolFormatting=" +
                                         std::to_string(GetParam())};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    id_ = "restarted-" + std::to_string(&c - cases);
    const std::string before = Emu().Commands();
    const int receiptsBefore = std::stoi(State("receipts_closed"));
    Emu().Control(c.faults);
    const DriverOutcome first = rig_.Run(file, keys, Args());
    Emu().Control("fault clear");
    EXPECT_EQ(first.exitCode, 101) << first.result;
    EXPECT_EQ(State("fiscal_mode"), c.keptInFiscalMode ? "true" : "false");
    if (c.keptInFiscalMode) {
      EXPECT_EQ(State("last_seq"), "0") << "the register forgot its numbering";
    }

    const DriverOutcome resend = rig_.Run(file, keys, Args());
    EXPECT_EQ(resend.exitCode, 0) << resend.result;
    EXPECT_EQ(ResultValue(resend.result, "LastReceiptNo"), State("receipt_number"));
    EXPECT_EQ(ResultValue(resend.result, "Repeated"), c.printedBefore ? "1" : "");
    if (c.printedBefore) {
      EXPECT_TRUE(resend.commands.empty()) << Codes(resend);
    }
    const std::string log = Emu().Commands().substr(before.size());
    const std::string runs = Codes(first) + " / " + Codes(resend);
    EXPECT_EQ(TimesRun(log, "B2"), 1) << runs;
    EXPECT_EQ(TimesRun(log, "B3"), 2) << runs;
    EXPECT_EQ(TimesRun(log, "BC"), 1) << runs;
    EXPECT_EQ(State("receipts_closed"), std::to_string(receiptsBefore + 1));
    EXPECT_EQ(State("receipt_open"), "false");
    EXPECT_EQ(State("fiscal_mode"), "false");
  }
}

}  // namespace
