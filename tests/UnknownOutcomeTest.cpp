// Runs whose outcome the driver cannot know at once: the register executed a
// command and its answer went astray, and the status read that should settle
// it failed too; an EOF frame that was not acknowledged; an answer to a
// request that came late, after the driver had sent the request again;
// answers sent twice, so that the driver may take one for the answer to its
// next frame; a register that restarts and forgets its numbering while a
// command is in doubt. Each schedule of faults is judged at the register:
// what it executed, whether a sequence number served two commands, and the
// state the run left it in.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "DriverRunFixture.h"
#include "Reliability.h"
#include "TestSupport.h"

namespace {

const char kFile[] =
    "SALE: DEPTNR=1; NAME=Bread; PRICE=1.50; QNTY=2\n"
    "SALE: DEPTNR=2; NAME=Milk; PRICE=0.99; QNTY=1\n"
    "TENDER\n";

struct Schedule {
  const char* what;
  std::vector<std::string> faults;  // emulator --fault specs
  int exitCode;
  const char* errorCode;  // "" for a run that ends OK
  size_t executed;        // commands of the file executed, in order, once each
  bool receiptOpen;       // the register's receipt afterwards
};

// Status frames 1 and 2 are the connection's (the presence check, then the
// second look at the number); the one after a lost answer is the next one.
// The driver waits 600 ms for an answer here (long enough for an emulator
// held up on a busy machine), so an answer 900 ms late comes after it has
// sent its request again.
const std::vector<Schedule> kSchedules = {
    {"sale executed, its answer and then the status frame lost",
     {"silence@data/B3:1", "silence@status:3"},
     101,
     "150",
     1,
     true},
    {"sale executed, its answer lost, four status frames garbled",
     {"silence@data/B3:1", "corrupt@status:3*4"},
     101,
     "152",
     1,
     true},
    // The status shows the first sale in the subtotal: it is not sent again,
    // and the answer lost next is the second sale's.
    {"sale executed, its answer and the next sale's answer lost, then the status",
     {"silence@data/B3:1*2", "silence@status:4"},
     101,
     "150",
     2,
     true},
    {"sale executed, the answer to its EOF frame lost, then the status frame",
     {"silence@eof/B3:1", "silence@status:3"},
     101,
     "150",
     1,
     true},
    {"sale executed, the answer to its EOF frame garbled, then the status frame",
     {"corrupt@eof/B3:1", "corrupt@status:3*4"},
     101,
     "152",
     1,
     true},
    {"the answer to the sale's EOF frame lost", {"silence@eof/B3:1"}, 0, "", 3, false},
    {"the answer to the sale's EOF frame garbled", {"corrupt@eof/B3:1"}, 0, "", 3, false},
    {"the answer to the sale's EOF frame NAK", {"nak@eof/B3:1"}, 0, "", 3, false},
    // Status frame 3 is the one read before the payment.
    {"tender executed, its answer and then the status frame lost",
     {"silence@data/BC:1", "silence@status:4"},
     101,
     "150",
     3,
     false},
    {"the answer to the sale's request late",
     {"delay=900@request/B3:1"},
     0,
     "",
     3,
     false},
    {"the answer to the sale's request late, the sale refused on the line",
     {"delay=900@request/B3:1", "bsy@data/B3:1"},
     0,
     "",
     3,
     false},
    {"the answer to the sale's request late, the sale's answer garbled",
     {"delay=900@request/B3:1", "corrupt@data/B3:1"},
     0,
     "",
     3,
     false},
    {"the answer to the second sale's request late twice, the sale refused on the line",
     {"delay=900@request/B3:2*2", "nak@data/B3:2"},
     0,
     "",
     3,
     false},
    // Answers out of turn: whatever the driver takes for an answer, the sale
    // is settled at the register and runs once.
    {"the answer to the sale's request sent twice",
     {"dup@request/B3:1"},
     0,
     "",
     3,
     false},
    {"the answer to the sale's data frame sent twice",
     {"dup@data/B3:1"},
     0,
     "",
     3,
     false},
    {"the answer to the sale's request garbled",
     {"corrupt@request/B3:1"},
     0,
     "",
     3,
     false},
    {"noise behind the answer to the sale's data frame",
     {"noise@data/B3:1"},
     0,
     "",
     3,
     false},
    {"the answer to the sale's data frame in two pieces",
     {"split@data/B3:1"},
     0,
     "",
     3,
     false},
    {"the answer to the sale's data frame just before the time-out",
     {"late=600@data/B3:1"},
     0,
     "",
     3,
     false},
    // The register restarts where its answer was due and forgets the number
    // of the sale it ran: a repeat would run again, but the subtotal shows
    // the sale, so none is sent.
    {"sale executed, the register restarts instead of answering it",
     {"restart@data/B3:1"},
     0,
     "",
     3,
     false},
    {"sale executed, the register restarts instead of answering its EOF frame",
     {"restart@eof/B3:1"},
     0,
     "",
     3,
     false},
    // The status read after the doubt shows the sale in the subtotal: it is
    // not sent again, and the restart meets the next sale's request, which
    // goes again (no data frame of it went out).
    {"sale executed, noise behind its answer, the register restarts instead of "
     "answering the next request",
     {"noise@data/B3:1", "restart@request/B3:2"},
     0,
     "",
     3,
     false},
};

// The commands of the file, as the register executes them on a clean line.
std::vector<std::string> CleanRun(const std::string& formatting) {
  DriverRig rig({"--model", "4200T", "--formatting", formatting});
  std::vector<std::string> keys = PatientLinkKeys();
  keys.push_back(std::string("ProtocolFormatting=") + (formatting == "6100" ? "1" : "0"));
  DriverOutcome run = rig.Run(kFile, keys);
  EXPECT_EQ(run.exitCode, 0) << run.result;
  return FiscalExecuted(run.commands);
}

void RunSchedules(const std::string& formatting) {
  const std::vector<std::string> all = CleanRun(formatting);
  ASSERT_EQ(all.size(), 3u);
  std::vector<std::string> failures(kSchedules.size());
  ParallelFor(kSchedules.size(), kSchedules.size(), [&](size_t i) {
    const Schedule& s = kSchedules[i];
    std::vector<std::string> args = {"--model", "4200T", "--formatting", formatting};
    for (const std::string& f : s.faults) args.insert(args.end(), {"--fault", f});
    DriverRig rig(args);
    std::vector<std::string> keys = FastLinkKeys();
    for (const char* key :
         {"CmdTimeout_Default=600", "CmdTimeout_Tender=600", "CmdTimeout_Report=600"})
      keys.push_back(key);
    keys.push_back(std::string("ProtocolFormatting=") +
                   (formatting == "6100" ? "1" : "0"));
    const DriverOutcome run = rig.Run(kFile, keys);
    const std::string state = rig.Emu().State();
    const std::vector<std::string> executed = FiscalExecuted(run.commands);
    std::string wrong;
    if (run.exitCode != s.exitCode) wrong += "exit code " + std::to_string(run.exitCode);
    if (ResultValue(run.result, "ErrorCode") != s.errorCode)
      wrong += "; error code " + ResultValue(run.result, "ErrorCode");
    if (executed != std::vector<std::string>(all.begin(), all.begin() + long(s.executed)))
      wrong += "; other commands executed";
    const std::string reused = NumberServedTwoCommands(run.commands);
    if (!reused.empty()) wrong += "; " + reused;
    // The run either closed its receipt or, after an error, left fiscal mode
    // so that the cashier can finish it at the keyboard.
    if (JsonValue(state, "fiscal_mode") != "false") wrong += "; still in fiscal mode";
    if (JsonValue(state, "receipt_open") != (s.receiptOpen ? "true" : "false"))
      wrong += "; receipt open: " + JsonValue(state, "receipt_open");
    if (wrong.empty()) return;
    std::string detail = std::string(s.what) + ":" + wrong + "\n" + run.result + "\n";
    for (const CommandRecord& r : run.commands)
      detail += "  " + r.kind + " " + r.code + " " + r.seq + "\n";
    failures[i] = detail + ReadFileText(rig.Dir().DbgLog());
  });
  for (const std::string& f : failures)
    if (!f.empty()) ADD_FAILURE() << formatting << " " << f;
}

}  // namespace

TEST(UnknownOutcomeTest, EveryDoubtIsSettledAtTheRegister7400) { RunSchedules("7400"); }

TEST(UnknownOutcomeTest, EveryDoubtIsSettledAtTheRegister6100) { RunSchedules("6100"); }

namespace {

// Two items of different command codes, so that a fault can pick the second
// one however often the first is sent, and a tender.
const char kTwoItemFile[] =
    "SALE: DEPTNR=1; NAME=Bread; PRICE=1.50; QNTY=2\n"
    "SALE: PLUNR=1\n"
    "TENDER\n";

// The answers to both items' requests sent twice, and the second item's data
// frame taken as damaged (not executed) and its NAK garbled on the way. The
// copies put the driver's reading out of step with the register's answers,
// so that an earlier ACK can be taken for the second item's. The run must
// end with every item executed once and a result that says so, or with a
// failure whose result tells the POS what the register did: never exit 0
// with an item missing.
void DuplicatedAnswers(const std::string& formatting) {
  const std::vector<std::string> args = {"--model", "4200T", "--formatting", formatting};
  std::vector<std::string> keys = FastLinkKeys();
  for (const char* key :
       {"CmdTimeout_Default=600", "CmdTimeout_Tender=600", "CmdTimeout_Report=600"})
    keys.push_back(key);
  keys.push_back(std::string("ProtocolFormatting=") + (formatting == "6100" ? "1" : "0"));

  DriverRig clean(args);
  const DriverOutcome reference = clean.Run(kTwoItemFile, keys);
  ASSERT_EQ(reference.exitCode, 0) << reference.result;
  const std::vector<std::string> all = FiscalExecuted(reference.commands);
  ASSERT_EQ(all.size(), 3u);

  std::vector<std::string> faulty = args;
  for (const char* f : {"dup@request/B3:1", "dup@request/B5:1", "corrupt@in-data/B5:1",
                        "corrupt@data/B5:1"})
    faulty.insert(faulty.end(), {"--fault", f});
  DriverRig rig(faulty);
  const DriverOutcome run = rig.Run(kTwoItemFile, keys);
  const std::string state = rig.Emu().State();
  const std::vector<std::string> executed = FiscalExecuted(run.commands);
  std::string detail = run.result + "\n";
  for (const CommandRecord& r : run.commands)
    detail += "  " + r.kind + " " + r.code + " " + r.seq + "\n";
  detail += rig.Emu().Faults() + state + "\n" + ReadFileText(rig.Dir().DbgLog());

  EXPECT_NE(JsonValue(state, "faults_injected"), "0") << detail;
  EXPECT_EQ(NumberServedTwoCommands(run.commands), "") << detail;
  EXPECT_TRUE(IsPrefix(executed, all)) << "a command executed twice or out of order\n"
                                       << detail;
  EXPECT_EQ(ResultValue(run.result, "ResultCode"), std::to_string(run.exitCode))
      << detail;
  if (run.exitCode == 0) {
    EXPECT_EQ(executed, all) << "exit 0 with an item missing\n" << detail;
    EXPECT_EQ(run.result, "[ZKR_KASB]\nResultCode=0\nMessage=OK\nLastReceiptNo=" +
                              JsonValue(state, "receipt_number") + "\nNext=none")
        << detail;
    EXPECT_EQ(JsonValue(state, "receipt_open"), "false") << detail;
  } else {
    EXPECT_EQ(run.exitCode, 101) << detail;
    EXPECT_NE(ResultValue(run.result, "ErrorCode"), "") << detail;
  }
}

}  // namespace

TEST(UnknownOutcomeTest, DuplicatedAnswersNeverLoseAnItem7400) {
  DuplicatedAnswers("7400");
}

TEST(UnknownOutcomeTest, DuplicatedAnswersNeverLoseAnItem6100) {
  DuplicatedAnswers("6100");
}
