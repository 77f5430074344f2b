// The fault matrix: one reference receipt (two sales, a discount, a comment,
// a cash tender), run clean once to count its frames, then once for every
// frame of its exchange in both directions and every fault the register
// emulator can put on that frame, alone and repeated on every later frame of
// its kind until the retry limits give out. Every run must either report OK
// with the receipt printed exactly once and complete, or report an error
// whose result code tells how far it got and leave the register out of
// fiscal mode, and never print anything twice nor give one sequence number
// to two commands.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <sstream>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "DriverRunFixture.h"
#include "Reliability.h"
#include "TestSupport.h"

namespace {

// What one run left behind: the driver's answer and the register's view.
struct MatrixRun {
  DriverOutcome outcome;
  std::string journal;
  std::string state;
  std::string stdLog;
  std::string faults;        // the emulator's fault log
  std::string harnessError;  // the run could not be set up
};

// Runs `file` on a fresh register with `faults` armed (none: the clean
// run). With `warmUp` the register first runs the file once without faults,
// so that it has numbers of its own to show, and the run judged is the
// second: its journal is what that run printed.
MatrixRun RunFile(const std::string& formatting, const std::string& file,
                  const std::vector<std::string>& faults, bool warmUp = false,
                  const std::vector<std::string>& keys = {}) {
  std::vector<std::string> args = {"--model",          "4200T",        "--clock",
                                   "2024-01-02 10:00", "--formatting", formatting};
  DriverRig rig(args);
  std::vector<std::string> patient = PatientLinkKeys(), fast = FastLinkKeys();
  const std::string formattingKey =
      std::string("ProtocolFormatting=") + (formatting == "6100" ? "1" : "0");
  patient.push_back(formattingKey);
  fast.push_back(formattingKey);
  patient.insert(patient.end(), keys.begin(), keys.end());
  fast.insert(fast.end(), keys.begin(), keys.end());
  size_t journalBefore = 0;
  if (warmUp) {
    const DriverOutcome first = rig.Run(file, patient);
    if (first.exitCode != 0) throw std::runtime_error("warm-up: " + first.result);
    journalBefore = rig.Emu().Journal().size();
  }
  for (const std::string& f : faults) rig.Emu().Control("fault " + f);
  // The clean run must not fail on a busy machine; the others are quick to
  // give up.
  MatrixRun run;
  run.outcome = rig.Run(file, faults.empty() ? patient : fast);
  run.journal = rig.Emu().Journal().substr(journalBefore);
  run.state = rig.Emu().State();
  run.stdLog = ReadFileText(rig.Dir().StdLog());
  run.faults = rig.Emu().Faults();
  return run;
}

MatrixRun RunReceipt(const std::string& formatting, const std::string& fault) {
  return RunFile(
      formatting, kReferenceReceipt,
      fault.empty() ? std::vector<std::string>{} : std::vector<std::string>{fault});
}

// A frame target of the emulator, how many frames of it the clean run has,
// and the fault kinds that fit it.
struct Target {
  std::string name;
  long frames;
  std::vector<std::string> kinds;
};

const std::vector<std::string> kSentKinds = {"silence", "corrupt",  "cut",       "nak",
                                             "bsy",     "delay=60", "delay=400", "stale",
                                             "dup",     "restart"};
const std::vector<std::string> kReceivedKinds = {"lost", "corrupt"};
// Played on every frame alone only (their repeats add nothing the kinds
// above do not): copies out of turn later, damaged bytes, numbers a
// register may show after a restart, a restart while a frame comes in.
// Those awaiting the link's mends only when asked for (FaultKindPlayed).
const std::vector<std::string> kSentKindsOnce = {
    "dup=12", "dup-held", "noise-held", "drop",    "insert",
    "cut=1",  "baud",     "zero",       "old-seq", "restart-prev"};
const std::vector<std::string> kReceivedKindsOnce = {"restart"};

std::vector<std::string> Kinds(const std::vector<std::string>& always,
                               const std::vector<std::string>& once, bool status) {
  std::vector<std::string> kinds = always;
  for (const std::string& k : once)
    if (FaultKindPlayed(k) && (k != "old-seq" || status)) kinds.push_back(k + "!");
  return kinds;
}

long JsonNumber(const std::string& json, const std::string& key) {
  return atol(JsonValue(json, key).c_str());
}

// The frames of the clean run by target. Every command is a request, a data
// frame and an EOF frame, each answered; every status read is a request, a
// data frame and an EOF frame from the register, the last two answered by
// the driver.
std::vector<Target> Targets(const MatrixRun& clean) {
  const long commands = JsonNumber(clean.state, "commands_executed");
  const long statusReads = JsonNumber(clean.state, "status_reads");
  const std::vector<std::string> sent = Kinds(kSentKinds, kSentKindsOnce, false);
  const std::vector<std::string> received =
      Kinds(kReceivedKinds, kReceivedKindsOnce, false);
  return {{"request", commands + statusReads, sent},
          {"data", commands, sent},
          {"eof", commands, sent},
          {"status", statusReads, Kinds(kSentKinds, kSentKindsOnce, true)},
          {"status-eof", statusReads, sent},
          {"in-request", commands + statusReads, received},
          {"in-data", commands, received},
          {"in-eof", commands, received},
          {"in-answer", 2 * statusReads, received}};
}

std::string Outcome(const MatrixRun& run, const MatrixRun& clean) {
  const DriverOutcome& o = run.outcome;
  if (o.exitCode == 0) return "OK, printed once";
  std::string printed = run.journal.empty()            ? "nothing printed"
                        : run.journal == clean.journal ? "receipt complete"
                                                       : "receipt partly printed";
  return "exit " + std::to_string(o.exitCode) + ", error " +
         ResultValue(o.result, "ErrorCode") + ", " + printed;
}

// Whether a fault came after the last command the register took in: then
// the error path's own status read or leaving fiscal mode may have failed.
bool ErrorPathDisturbed(const MatrixRun& run) {
  for (const std::string& line : NonEmptyLines(run.faults))
    if (atol(line.c_str()) >= long(run.outcome.commands.size())) return true;
  return false;
}

// The invariant; "" when the run keeps it, else what went wrong.
std::string Violation(const MatrixRun& run, const MatrixRun& clean) {
  const DriverOutcome& o = run.outcome;
  if (!run.harnessError.empty()) return "harness: " + run.harnessError;
  const std::vector<std::string> executed = FiscalExecuted(o.commands);
  const std::vector<std::string> reference = FiscalExecuted(clean.outcome.commands);
  if (!IsPrefix(executed, reference)) return "a command executed twice or out of order";
  std::string reused = NumberServedTwoCommands(o.commands);
  if (!reused.empty()) return reused;
  if (!IsLinePrefix(run.journal, clean.journal)) return "the journal is not the receipt";
  if (!o.resultWritten) return "no result file";
  if (ResultValue(o.result, "ResultCode") != std::to_string(o.exitCode))
    return "result code differs from the exit code";
  if (o.exitCode == 0) {
    if (o.result != clean.outcome.result) return "a different result file";
    if (executed != reference) return "OK but not every command executed";
    if (run.journal != clean.journal) return "OK but the receipt is not complete";
    if (JsonValue(run.state, "receipts_closed") !=
        JsonValue(clean.state, "receipts_closed"))
      return "OK but not the receipts of the clean run closed";
    if (JsonValue(run.state, "receipt_open") != JsonValue(clean.state, "receipt_open"))
      return "OK but the receipt is not left as the clean run leaves it";
    if (JsonValue(run.state, "grand_total") != JsonValue(clean.state, "grand_total"))
      return "OK but the register's total differs";
    if (JsonValue(run.state, "fiscal_mode") != JsonValue(clean.state, "fiscal_mode"))
      return "OK but the register's fiscal mode is not the clean run's";
    return "";
  }
  // After an error the driver leaves fiscal mode, so that the cashier can
  // finish at the keyboard what the run left open.
  if (JsonValue(run.state, "fiscal_mode") != "false" && !ErrorPathDisturbed(run))
    return "the register is still in fiscal mode after the error";
  if (ResultValue(o.result, "ErrorCode").empty() ||
      ResultValue(o.result, "ErrorCode") == "0")
    return "error without an error code";
  switch (o.exitCode) {
    case 1:
      if (!o.commands.empty()) return "result code 1 after a command was sent";
      break;
    case 2:
      if (AnyFiscalCommand(o.commands)) return "result code 2 after a fiscal command";
      if (!run.journal.empty()) return "result code 2 with something printed";
      break;
    case 101:
      break;
    default:
      return "unexpected exit code";
  }
  return "";
}

std::string Describe(const std::string& fault, const MatrixRun& run) {
  std::ostringstream out;
  out << fault << ": exit " << run.outcome.exitCode << "\n" << run.outcome.result << "\n";
  for (const CommandRecord& r : run.outcome.commands)
    out << "  " << r.kind << " " << r.code << " " << r.seq << "\n";
  out << run.journal;
  return out.str();
}

// The matrix is played in this many parts, each its own test, so that they
// run side by side: part k takes every kParts-th case from k on, slow and
// quick alike, so that the parts end together.
constexpr size_t kParts = 4;

void RunMatrix(const std::string& formatting, size_t part) {
  const MatrixRun clean = RunReceipt(formatting, "");
  ASSERT_EQ(clean.outcome.exitCode, 0) << clean.outcome.result;
  ASSERT_EQ(JsonValue(clean.state, "receipts_closed"), "1");

  const std::vector<Target> targets = Targets(clean);
  long sent = 0, received = 0;
  for (const Target& t : targets)
    (t.name.rfind("in-", 0) == 0 ? received : sent) += t.frames;
  // The targets must cover every frame of the clean run, both ways.
  ASSERT_EQ(sent, JsonNumber(clean.state, "frames_out")) << clean.state;
  ASSERT_EQ(received, SumIoStatistics(clean.stdLog)["OUT frames"]) << clean.stdLog;

  // Each fault alone on frame N of its target, and on frame N and the next
  // ones, enough to pass every retry limit (3 each by default). The slow
  // build takes the single faults only.
  struct Case {
    std::string fault;
    int weight;  // the slow ones start first, so that the pool ends together
  };
  std::vector<Case> cases;
  for (const Target& t : targets)
    for (std::string kind : t.kinds) {
      // A kind marked "!" is played alone only.
      const bool once = kind.back() == '!';
      if (once) kind.pop_back();
      for (long n = 1; n <= t.frames; ++n)
        for (bool repeated : {false, true}) {
          if (repeated && (SanitizerBuild() || once)) continue;
          // Stale bytes, copies and late answers cost a drain of the line
          // each.
          const bool slow = kind == "stale" || kind == "dup" || kind == "delay=400" ||
                            t.name == "in-answer";
          cases.push_back(
              {kind + "@" + t.name + ":" + std::to_string(n) + (repeated ? "*4" : ""),
               (repeated ? 2 : 0) + (slow ? 1 : 0)});
        }
    }
  std::stable_sort(cases.begin(), cases.end(),
                   [](const Case& a, const Case& b) { return a.weight > b.weight; });
  const size_t allCases = cases.size();
  std::vector<Case> mine;
  for (size_t i = part; i < cases.size(); i += kParts) mine.push_back(cases[i]);
  cases.swap(mine);

  std::vector<MatrixRun> runs(cases.size());
  ParallelFor(cases.size(), ReliabilityThreads(), [&](size_t i) {
    try {
      runs[i] = RunReceipt(formatting, cases[i].fault);
    } catch (const std::exception& e) {
      runs[i].harnessError = e.what();
    }
  });

  OutcomeTally tally;
  long violations = 0;
  for (size_t i = 0; i < cases.size(); ++i) {
    tally.Add(Outcome(runs[i], clean));
    std::string violation = Violation(runs[i], clean);
    if (!violation.empty()) {
      ++violations;
      ADD_FAILURE() << violation << "\n" << Describe(cases[i].fault, runs[i]);
    }
  }
  printf(
      "Fault matrix, %s formatting: %ld frames out, %ld frames in, %zu cases, part %zu "
      "of %zu: %zu cases\n%s"
      "violations: %ld\n",
      formatting.c_str(), sent, received, allCases, part + 1, kParts, cases.size(),
      tally.Table("outcomes").c_str(), violations);
  EXPECT_EQ(violations, 0);
}

}  // namespace

// Schedules of several faults that real lines and registers produce
// together, each scripted on a file of its own in both formattings (where
// the formatting can show it) and judged as the matrix judges a run. Those
// that today's link does not survive wait for its mends: they run only with
// ZKR_SOAK_KINDS=all.
// What a schedule needs besides its faults.
enum ScheduleFlags : unsigned {
  Only7400 = 1,         // the 6100 checks refuse what it plays
  WarmUp = 2,           // the register has run the file once before
  AwaitsLinkMends = 4,  // today's link does not survive it yet
};

struct Schedule {
  const char* name;
  std::string file;
  std::vector<std::string> faults;  // "LAST": the number of the last status read
  unsigned flags;
  std::vector<std::string> keys;  // configuration besides the usual
};

const char kTwoItems[] =
    "SALE: DEPTNR=1; NAME=Bread; PRICE=1.50; QNTY=2\n"
    "SALE: PLUNR=2\n"
    "TENDER: MEDIA=CASH; AMOUNT=5\n";
// A priced line after an article: the receipt's sum is the register's.
const char kArticleFirst[] =
    "SALE: PLUNR=2\n"
    "SALE: DEPTNR=1; NAME=Bread; PRICE=1.50; QNTY=2\n"
    "TENDER: MEDIA=CASH; AMOUNT=10\n";
// An article priced in the file: protocol 2 only.
const char kPricedArticle[] =
    "SALE: PLUNR=2; PRICE=0.99\n"
    "TENDER\n";
const char kPartPaid[] =
    "SALE: DEPTNR=1; NAME=Bread; PRICE=3.00; QNTY=1\n"
    "TENDER: MEDIA=CASH; AMOUNT=1.00\n"
    "CONTINUE\n";

// clang-format off
const Schedule kSchedules[] = {
    {"copies of two items' request answers, the second's data answered with garbage",
     kTwoItems, {"dup@request/B3:1", "dup@request/B5:1", "baud@data/B5:1"}, 0, {}},
    {"the same with the copies 12 ms late",
     kTwoItems, {"dup=12@request/B3:1", "dup=12@request/B5:1", "baud@data/B5:1"}, 0, {}},
    {"the same with the copies held until the driver writes",
     kTwoItems, {"dup-held@request/B3:1", "dup-held@request/B5:1", "corrupt@data/B5:1"},
     0, {}},
    {"noise when the driver writes, then a byte lost and one inserted",
     kTwoItems, {"noise-held@request/B3:1", "drop@data/B3:1", "insert@eof/B5:1"}, 0, {}},
    {"a status frame of zero bytes at the last status read of a part-paid receipt",
     kPartPaid, {"zero@status:LAST"}, Only7400, {}},
    {"a status frame of zero bytes at connection (the model code of a 7400T of protocol 1)",
     kPricedArticle, {"zero@status:1"}, Only7400, {}},
    {"a status frame with the number before the last at connection",
     kTwoItems, {"old-seq@status:1"}, WarmUp, {}},
    {"the same with the register kept in fiscal mode",
     kTwoItems, {"old-seq@status:1"}, WarmUp, {"KeepEcrBlocked=1"}},
    {"a restart after a sale that comes back showing the number before it",
     kTwoItems, {"restart-prev@data/B3:1"}, 0, {}},
    {"the same after an article the register prices",
     kTwoItems, {"restart-prev@data/B5:1"}, 0, {}},
    {"the same after a priced line that follows an article",
     kArticleFirst, {"restart-prev@data/B3:1"}, 0, {}},
    {"two restarts in a row after a sale",
     kTwoItems, {"restart@data/B3:1", "restart@request:4"}, 0, {}},
    {"a restart inside a data frame",
     kTwoItems, {"restart@in-data/B5:1"}, 0, {}},
    {"the register busy, then the line dead, for a second each",
     kTwoItems, {"bsy=1000@request/B3:1", "dead=1000@data/B5:1"}, 0, {}},
};
// clang-format on

std::string PlaySchedule(const std::string& formatting, const Schedule& s);

void RunSchedules(const std::string& formatting) {
  std::vector<const Schedule*> played;
  for (const Schedule& s : kSchedules)
    if ((!(s.flags & Only7400) || formatting == "7400") &&
        (!(s.flags & AwaitsLinkMends) || AllFaultKindsAsked()))
      played.push_back(&s);
  std::vector<std::string> failures(played.size());
  // A few at a time: their runs give up a first contact after 200 ms, and
  // the schedule must reach its faults.
  ParallelFor(played.size(), 4, [&](size_t i) {
    try {
      failures[i] = PlaySchedule(formatting, *played[i]);
    } catch (const std::exception& e) {
      failures[i] = std::string("harness: ") + e.what();
    }
  });
  for (size_t i = 0; i < played.size(); ++i)
    EXPECT_EQ(failures[i], "") << played[i]->name;
}

// What went wrong in the schedule's run; "" when nothing did.
std::string PlaySchedule(const std::string& formatting, const Schedule& s) {
  const MatrixRun clean =
      RunFile(formatting, s.file, {}, (s.flags & WarmUp) != 0, s.keys);
  if (clean.outcome.exitCode != 0) return "the clean run failed: " + clean.outcome.result;
  std::vector<std::string> faults;
  std::string shown;
  for (std::string f : s.faults) {
    const size_t last = f.find("LAST");
    if (last != std::string::npos)
      f.replace(last, 4, JsonValue(clean.state, "status_reads"));
    faults.push_back(f);
    shown += " --fault " + f;
  }
  const MatrixRun run =
      RunFile(formatting, s.file, faults, (s.flags & WarmUp) != 0, s.keys);
  if (JsonNumber(run.state, "faults_injected") == 0)
    return "no fault hit:" + shown + "\n" + Describe(shown, run);
  // A fault on the line is never the file's: the file the clean run took
  // is not refused.
  if (run.outcome.exitCode == 1) return "a valid file refused\n" + Describe(shown, run);
  const std::string violation = Violation(run, clean);
  return violation.empty() ? "" : violation + "\n" + Describe(shown, run);
}

TEST(FaultMatrixTest, ScriptedSchedulesOf7400) { RunSchedules("7400"); }

TEST(FaultMatrixTest, ScriptedSchedulesOf6100) { RunSchedules("6100"); }

// Parameters: the formatting and the part.
class FaultMatrixTest : public testing::TestWithParam<std::tuple<std::string, size_t>> {};

TEST_P(FaultMatrixTest, EveryFaultOnEveryFrame) {
  RunMatrix(std::get<0>(GetParam()), std::get<1>(GetParam()));
}

INSTANTIATE_TEST_SUITE_P(
    Receipt, FaultMatrixTest,
    testing::Combine(testing::Values("7400", "6100"), testing::Range(size_t(0), kParts)),
    [](const testing::TestParamInfo<FaultMatrixTest::ParamType>& info) {
      return std::get<0>(info.param) + "Part" +
             std::to_string(std::get<1>(info.param) + 1) + "of" + std::to_string(kParts);
    });
