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
#include <string>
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

MatrixRun RunReceipt(const std::string& formatting, const std::string& fault) {
  std::vector<std::string> args = {"--model",          "4200T",        "--clock",
                                   "2024-01-02 10:00", "--formatting", formatting};
  if (!fault.empty()) args.insert(args.end(), {"--fault", fault});
  DriverRig rig(args);
  // The clean run must not fail on a busy machine; the others are quick to
  // give up.
  std::vector<std::string> keys = fault.empty() ? PatientLinkKeys() : FastLinkKeys();
  keys.push_back(std::string("ProtocolFormatting=") + (formatting == "6100" ? "1" : "0"));
  MatrixRun run;
  run.outcome = rig.Run(kReferenceReceipt, keys);
  run.journal = rig.Emu().Journal();
  run.state = rig.Emu().State();
  run.stdLog = ReadFileText(rig.Dir().StdLog());
  run.faults = rig.Emu().Faults();
  return run;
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
  return {{"request", commands + statusReads, kSentKinds},
          {"data", commands, kSentKinds},
          {"eof", commands, kSentKinds},
          {"status", statusReads, kSentKinds},
          {"status-eof", statusReads, kSentKinds},
          {"in-request", commands + statusReads, kReceivedKinds},
          {"in-data", commands, kReceivedKinds},
          {"in-eof", commands, kReceivedKinds},
          {"in-answer", 2 * statusReads, kReceivedKinds}};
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
    if (JsonValue(run.state, "receipts_closed") != "1") return "OK but no receipt closed";
    if (JsonValue(run.state, "grand_total") != JsonValue(clean.state, "grand_total"))
      return "OK but the register's total differs";
    if (JsonValue(run.state, "fiscal_mode") != "false")
      return "OK but the register is still in fiscal mode";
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

void RunMatrix(const std::string& formatting) {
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
    for (const std::string& kind : t.kinds)
      for (long n = 1; n <= t.frames; ++n)
        for (bool repeated : {false, true}) {
          if (repeated && SanitizerBuild()) continue;
          // Stale bytes, copies and late answers cost a drain of the line
          // each.
          const bool slow = kind == "stale" || kind == "dup" || kind == "delay=400" ||
                            t.name == "in-answer";
          cases.push_back(
              {kind + "@" + t.name + ":" + std::to_string(n) + (repeated ? "*4" : ""),
               (repeated ? 2 : 0) + (slow ? 1 : 0)});
        }
  std::stable_sort(cases.begin(), cases.end(),
                   [](const Case& a, const Case& b) { return a.weight > b.weight; });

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
      "Fault matrix, %s formatting: %ld frames out, %ld frames in, %zu cases\n%s"
      "violations: %ld\n",
      formatting.c_str(), sent, received, cases.size(), tally.Table("outcomes").c_str(),
      violations);
  EXPECT_EQ(violations, 0);
}

}  // namespace

TEST(FaultMatrixTest, EveryFaultOnEveryFrameOf7400Receipt) { RunMatrix("7400"); }

TEST(FaultMatrixTest, EveryFaultOnEveryFrameOf6100Receipt) { RunMatrix("6100"); }
