// A driver stopped by its caller, end to end: SIGTERM, SIGINT and SIGHUP end
// the run at its next point between two exchanges with the register, through
// the error path of a failed command, and soon. Judged at the register: what
// it executed, whether it is left in fiscal mode, whether a receipt is open,
// and whether the POS's next file runs.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "DriverRunFixture.h"
#include "Reliability.h"
#include "TestSupport.h"
#include "base/Scoped.h"

using namespace zkr;

namespace {

const std::string kSale = "SALE: DEPTNR=1; NAME=Bread; PRICE=1.50; QNTY=2\n";
const std::string kTender = "TENDER: MEDIA=CASH; AMOUNT=5\n";
// What an earlier run left at the result's name.
const std::string kOldResult = "[ZKR_KASB]\nResultCode=0\nMessage=OK\nLastReceiptNo=77";

// The result of a run without a request ID stopped by `signalName`: sent
// again when nothing was sent, else the register is looked at first.
std::string Interrupted(int resultCode, const std::string& signalName) {
  return "[ZKR_KASB]\nResultCode=" + std::to_string(resultCode) +
         "\nMessage=Interrupted by signal " + signalName +
         "\nErrorCode=50\nNext=" + (resultCode == 101 ? "check-register" : "retry");
}

// The command codes of the commands the register executed, in order.
std::vector<std::string> ExecutedCodes(const DriverOutcome& run) {
  std::vector<std::string> codes;
  for (const CommandRecord& r : run.commands)
    if (r.kind == "EXEC") codes.push_back(r.code);
  return codes;
}

std::string Joined(const std::vector<std::string>& items) {
  std::string text;
  for (const std::string& item : items) text += (text.empty() ? "" : " ") + item;
  return text;
}

}  // namespace

// The signal comes while the file waits 30 s on the register's display: the
// wait ends at once, fiscal mode is left, the receipt stays open for the
// cashier, and the result file names the signal.
TEST(InterruptedRunTest, EachSignalEndsALongWaitAtOnce) {
  struct Case {
    int signal;
    const char* name;
    std::string wait;
    std::vector<std::string> executed;  // command codes, in order
    bool displayOn;
  } cases[] = {
      {SIGTERM, "SIGTERM", "PAUSE: SECONDS=30\n", {"B0", "B3", "B1"}, false},
      {SIGINT,
       "SIGINT",
       "SHOW_TOTAL: SECONDS=30\n",
       {"B0", "B3", "BE", "BB", "B1"},
       true},
      {SIGHUP,
       "SIGHUP",
       "SHOW_SUBTOTAL: SECONDS=30\n",
       {"B0", "B3", "BE", "BB", "B1"},
       true},
  };
  DriverRig rig;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The sale is long done after 2.5 s; the wait has more than 27 s to go.
    const DriverOutcome run =
        rig.RunSignalled({{c.signal, 2500}}, kSale + c.wait + kTender);
    EXPECT_EQ(run.exitCode, 101);
    EXPECT_EQ(run.result, Interrupted(101, c.name));
    EXPECT_EQ(Joined(ExecutedCodes(run)), Joined(c.executed));
    EXPECT_GE(run.msFromSignalToExit, 0);
    EXPECT_LT(run.msFromSignalToExit, 10000) << "the wait ran on after the signal";
    const std::string state = rig.Emu().State();
    EXPECT_EQ(JsonValue(state, "fiscal_mode"), "false") << state;
    EXPECT_EQ(JsonValue(state, "receipt_open"), "true") << state;
    EXPECT_EQ(JsonValue(state, "display_on"), c.displayOn ? "true" : "false") << state;

    // The cashier finishes the receipt; the POS's next file prints.
    rig.Emu().Control("close-receipt");
    const DriverOutcome next = rig.Run(kSale + kTender);
    EXPECT_EQ(next.exitCode, 0) << next.result;
    EXPECT_EQ(Joined(ExecutedCodes(next)), "B0 B3 BC B1");
  }
}

// Further signals while the run is on its way out change nothing: the
// message names the first, and leaving fiscal mode, slow here, is neither
// cut nor repeated.
TEST(InterruptedRunTest, ASecondSignalChangesNothing) {
  DriverRig rig({"--model", "4200T", "--fault", "delay=1500@data/B1:1"});
  const DriverOutcome run = rig.RunSignalled(
      {{SIGTERM, 2500}, {SIGINT, 3000}, {SIGTERM, 3300}, {SIGHUP, 3600}},
      kSale + "PAUSE: SECONDS=30\n" + kTender, {"CmdTimeout_Default=5000"});
  EXPECT_EQ(run.exitCode, 101);
  EXPECT_EQ(run.result, Interrupted(101, "SIGTERM"));
  EXPECT_EQ(Joined(ExecutedCodes(run)), "B0 B3 B1");
  EXPECT_GE(run.msFromSignalToExit, 1400) << "the driver did not wait for the answer";
  const std::string state = rig.Emu().State();
  EXPECT_EQ(JsonValue(state, "fiscal_mode"), "false") << state;
  EXPECT_EQ(JsonValue(state, "receipt_open"), "true") << state;
}

// The register falls silent during a payment: after the signal the driver
// waits out the answer in progress and gives the status request one try,
// then goes, instead of trying every request again with the payment's long
// time-out. Fiscal mode cannot be left without the status.
TEST(InterruptedRunTest, ASilentRegisterHoldsTheWayOutAtMostTwoTimeOuts) {
  const int tenderTimeoutMs = 4000;
  // The status read before the payment (the third, after the two of the
  // connection) still answers.
  DriverRig rig({"--model", "4200T", "--fault", "silence@data/BC:1+", "--fault",
                 "lost@in-request/D1:4+"});
  const DriverOutcome run =
      rig.RunSignalled({{SIGTERM, 2500}}, kSale + kTender,
                       {"CmdTimeout_Tender=" + std::to_string(tenderTimeoutMs)});
  EXPECT_EQ(run.exitCode, 101);
  EXPECT_EQ(run.result, Interrupted(101, "SIGTERM"));
  EXPECT_EQ(Joined(ExecutedCodes(run)), "B0 B3 BC")
      << "the signal came before the payment went out";
  EXPECT_GE(run.msFromSignalToExit, 0);
  EXPECT_LE(run.msFromSignalToExit, 2 * tenderTimeoutMs + 1500);
  const std::string state = rig.Emu().State();
  EXPECT_EQ(JsonValue(state, "receipt_open"), "false") << state;
  EXPECT_EQ(JsonValue(state, "fiscal_mode"), "true") << state;
}

// Before the register is contacted: the command file is a FIFO that nobody
// writes, and the signal comes while the driver waits for it. (It comes
// again until the driver goes: one that came before the wait began would
// not end it, and the test would hang on a slow machine.)
TEST(InterruptedRunTest, ASignalBeforeTheFileIsReadEndsTheRunBeforeAnyContact) {
  DriverRig rig;
  const std::string before = rig.Emu().State();
  rig.Dir().WriteIni(BaseConfig(rig.Emu().Device()));
  ASSERT_EQ(mkfifo(rig.Dir().File("cmd.txt").c_str(), 0644), 0);
  const RunResult run = RunDriverSignalled(
      rig.Dir(), {"cmd.txt"}, {{SIGTERM, 500}, {SIGTERM, 1500}, {SIGTERM, 3000}}, 20000);
  EXPECT_EQ(run.exitCode, 2);
  EXPECT_EQ(rig.Dir().Read("result.txt"), Interrupted(2, "SIGTERM"));
  EXPECT_LT(run.msFromSignalToExit, 5000);
  EXPECT_EQ(JsonValue(rig.Emu().State(), "status_reads"),
            JsonValue(before, "status_reads"))
      << "the register was contacted";
  EXPECT_EQ(rig.Emu().Commands(), "");
}

// A command file written whole into a FIFO under a request ID: the digest
// is taken from what was read, so the driver goes on to the register (here
// a port that does not exist) instead of opening the FIFO again and waiting
// there for a writer that has gone. The signals only end a driver that
// waits anyway, which would then report a read error of the command file.
TEST(InterruptedRunTest, ARequestFromAFifoIsNotReadTwice) {
  TempDir dir;
  dir.WriteIni(BaseConfig(dir.File("no-such-port")));
  ASSERT_EQ(mkdir(dir.StateDir().c_str(), 0755), 0);
  const std::string fifo = dir.File("cmd.txt");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  std::thread writer([&] {
    // Waits for the driver to open the FIFO, then writes the file and goes.
    for (int i = 0; i < 1000; ++i) {
      ScopedFd fd(open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
      if (fd.IsOpen()) {
        const std::string text = kSale + kTender;
        EXPECT_EQ(write(fd.Get(), text.data(), text.size()), ssize_t(text.size()));
        return;
      }
      usleep(10 * 1000);
    }
    ADD_FAILURE() << "the driver never opened the command file";
  });
  const RunResult run = RunDriverSignalled(dir, {"--request-id", "fifo-1", "cmd.txt"},
                                           {{SIGTERM, 6000}, {SIGTERM, 9000}}, 20000);
  writer.join();
  EXPECT_EQ(run.exitCode, 2) << run.err;
  EXPECT_EQ(run.msFromSignalToExit, -1) << "the driver waited until the signal";
  const std::string result = dir.Read("result.txt");
  EXPECT_NE(result.find("ResultCode=2\n"), std::string::npos) << result;
  EXPECT_NE(result.find("no-such-port"), std::string::npos) << result << run.err;
}

// A run that waits for another run sharing its log directory is stopped by
// a signal too: it does not sit out the other run's file.
TEST(InterruptedRunTest, ASignalEndsTheWaitForAnotherRunsLogs) {
  DriverRig rig;
  DriverOutcome first;
  std::thread firstRun([&] { first = rig.Run("PAUSE: SECONDS=6\n"); });
  // The first run holds the standard log locked from its start to its end.
  bool held = false;
  for (int i = 0; i < 500 && !held; ++i) {
    ScopedFd log(open(rig.Dir().StdLog().c_str(), O_RDONLY | O_CLOEXEC));
    held = log.IsOpen() && flock(log.Get(), LOCK_EX | LOCK_NB) != 0;
    if (!held) usleep(10 * 1000);
  }
  ASSERT_TRUE(held) << "the first run never locked its log";

  TempDir second;
  ASSERT_EQ(rmdir(second.LogDir().c_str()), 0);
  ASSERT_EQ(symlink(rig.Dir().LogDir().c_str(), second.LogDir().c_str()), 0);
  second.WriteIni(BaseConfig(rig.Emu().Device()));
  second.Write("cmd.txt", kSale + kTender);
  second.Write("result.txt", kOldResult);
  const RunResult run = RunDriverSignalled(second, {"cmd.txt"}, {{SIGTERM, 500}}, 20000);
  firstRun.join();
  EXPECT_EQ(run.exitCode, 2);
  EXPECT_EQ(run.err, "zkr_kasb: Interrupted by signal SIGTERM\n");
  // It ends before its command file, with no result; the previous run's
  // must not pass for its own.
  EXPECT_FALSE(PathExists(second.File("result.txt")));
  EXPECT_GE(run.msFromSignalToExit, 0);
  EXPECT_LT(run.msFromSignalToExit, 3000) << "it waited for the other run";
  EXPECT_EQ(first.exitCode, 0) << first.result;
  EXPECT_EQ(rig.Emu().Commands().find(" B3 "), std::string::npos)
      << "the second run's sale reached the register";
}

// The driver's start-up time in this build on this machine: the shortest of
// a few runs that only show the usage.
int StartUpMs(const TempDir& dir) {
  int shortest = 1000;
  for (int i = 0; i < 3; ++i) {
    const auto start = std::chrono::steady_clock::now();
    RunDriver(dir, {"/?"});
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    shortest = std::min(shortest, int(ms.count()));
  }
  return shortest;
}

// SIGTERM in the first moments of a run, at seeded points up to twice the
// driver's start-up time: before it has set up its handling of signals,
// while it starts, or later.
// Every other point comes while another run holds the logs, so that the
// signal finds the driver waiting for them, before its command file. A run
// that ends with an exit code leaves its own result or none, never the
// previous run's; one that dies of the signal has done nothing at all (the
// POS deletes the result before the call for that).
TEST(InterruptedRunTest, ASignalAtTheStartNeverLeavesTheOldResult) {
  constexpr unsigned kEarlySeed = 2112;
  constexpr int kEarlyPoints = 40;
  DriverRig rig;
  const int startUpMs = StartUpMs(rig.Dir());
  std::mt19937 random(kEarlySeed);
  std::uniform_int_distribution<int> afterMs(0, 2 * startUpMs + 2);
  int died = 0, waiting = 0, withoutResult = 0, withOwnResult = 0;
  for (int point = 0; point < kEarlyPoints; ++point) {
    const int ms = afterMs(random);
    const bool logsHeld = point % 2 == 1;
    SCOPED_TRACE("point " + std::to_string(point) + ": SIGTERM after " +
                 std::to_string(ms) + " ms" + (logsHeld ? ", logs held" : ""));
    rig.Dir().Write("result.txt", kOldResult);
    ScopedFd heldLog;
    if (logsHeld) {
      heldLog = ScopedFd(open(rig.Dir().StdLog().c_str(),
                              O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0664));
      ASSERT_EQ(flock(heldLog.Get(), LOCK_EX), 0);
    }
    const DriverOutcome run = rig.RunSignalled({{SIGTERM, ms}}, kSale + kTender);
    heldLog.Close();
    if (run.termSignal == SIGTERM) {
      ++died;
      EXPECT_TRUE(run.commands.empty());
      continue;
    }
    EXPECT_NE(run.result, kOldResult) << "exit " << run.exitCode;
    if (logsHeld) {
      ++waiting;
      EXPECT_EQ(run.exitCode, 2);
      EXPECT_TRUE(run.commands.empty());
    }
    if (!run.resultWritten) {
      ++withoutResult;
    } else {
      ++withOwnResult;
      EXPECT_EQ(ResultValue(run.result, "ResultCode"), std::to_string(run.exitCode))
          << run.result;
    }
    if (run.exitCode == 2) {
      EXPECT_FALSE(AnyFiscalCommand(run.commands));
    }
  }
  printf(
      "Early signals: %d points (seed %u) within %d ms: %d died of the signal, %d "
      "stopped while waiting for the logs, %d ended without a result, %d with their "
      "own\n",
      kEarlyPoints, kEarlySeed, 2 * startUpMs + 2, died, waiting, withoutResult,
      withOwnResult);
}

// A receipt cut short by a signal, as the POS finds it afterwards. The
// status tells whether the computer can continue it: with fiscal mode given
// back (the default) a CONTINUE file is refused before anything is sent,
// and the register is not blocked by it; kept in fiscal mode, the file
// finishes the receipt.
TEST(InterruptedRunTest, AReceiptCutShortIsContinuedOnlyWhereTheRegisterTakesIt) {
  const std::string cannotContinue =
      "Receipt cannot be continued from the computer - finish it at the register";
  struct Case {
    const char* name;
    std::vector<std::string> keys;
    const char* fiscalMode;  // in the status after the signal
    int continueExit;
    std::string continueResult;
    std::string continueSent;  // codes of the commands the register got
  } const cases[] = {
      {"fiscal mode given back",
       {},
       "0",
       2,
       "[ZKR_KASB]\nResultCode=2\nMessage=" + cannotContinue +
           "\nErrorCode=109\nNext=cashier",
       ""},
      {"kept in fiscal mode",
       {"KeepEcrBlockedAfterError=1"},
       "1",
       0,
       "[ZKR_KASB]\nResultCode=0\nMessage=OK\nLastReceiptNo=1\nNext=none",
       "BC B1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DriverRig rig;
    const DriverOutcome cut = rig.RunSignalled(
        {{SIGTERM, 2500}}, kSale + "PAUSE: SECONDS=30\n" + kTender, c.keys);
    ASSERT_EQ(cut.exitCode, 101) << cut.result;

    const DriverOutcome status = rig.Run("GET_STATUS\n", c.keys);
    EXPECT_EQ(status.exitCode, 0) << status.result;
    EXPECT_EQ(ResultValue(status.result, "Message"), "Receipt not finished");
    EXPECT_EQ(ResultValue(status.result, "FiscalMode"), c.fiscalMode);

    const DriverOutcome continued = rig.Run("CONTINUE\n" + kTender, c.keys);
    EXPECT_EQ(continued.exitCode, c.continueExit);
    EXPECT_EQ(continued.result, c.continueResult);
    std::vector<std::string> codes;
    for (const CommandRecord& r : continued.commands) codes.push_back(r.code);
    EXPECT_EQ(Joined(codes), c.continueSent);

    // Whatever the answer, the register still takes the POS's next files.
    const DriverOutcome after = rig.Run("GET_STATUS\n", c.keys);
    EXPECT_EQ(after.exitCode, 0) << after.result;
    if (ResultValue(after.result, "Message") != "OK") rig.Emu().Control("close-receipt");
    const DriverOutcome next = rig.Run(kSale + kTender, c.keys);
    EXPECT_EQ(next.exitCode, 0) << next.result;
    EXPECT_EQ(Joined(ExecutedCodes(next)), "B0 B3 BC B1");
  }
}

namespace {

constexpr int kLanes = 6;
constexpr int kPointsPerLane = 6;
constexpr unsigned kSeed = 1207;

struct LaneFigures {
  int points = 0;
  int endedBeforeSignal = 0;  // exit 0: the run was over, or nearly
  int beforeStart = 0;        // the signal came before the driver had started
  int beforeRun = 0;          // exit 2 with no result: stopped while starting
  int beforeFiscal = 0;       // exit 2
  int afterFiscal = 0;        // exit 101
  int leftOpen = 0;           // a receipt open afterwards
  int slowestExitMs = 0;
  std::vector<std::string> mismatches;

  void Add(const LaneFigures& lane) {
    points += lane.points;
    endedBeforeSignal += lane.endedBeforeSignal;
    beforeStart += lane.beforeStart;
    beforeRun += lane.beforeRun;
    beforeFiscal += lane.beforeFiscal;
    afterFiscal += lane.afterFiscal;
    leftOpen += lane.leftOpen;
    slowestExitMs = std::max(slowestExitMs, lane.slowestExitMs);
    mismatches.insert(mismatches.end(), lane.mismatches.begin(), lane.mismatches.end());
  }
};

// One register, one POS: SIGTERM at random points of the reference receipt,
// each followed by what the POS does next. Odd lanes keep the register in
// fiscal mode after an error, so that CONTINUE can finish an open receipt;
// even lanes hand it to the cashier.
void SignalLane(int lane, LaneFigures& figures) {
  const bool keepBlocked = lane % 2 == 1;
  DriverRig rig({"--model", "4200T", "--clock", "2024-01-02 10:00", "--baud", "4800"});
  std::vector<std::string> keys = PatientLinkKeys();
  if (keepBlocked) keys.push_back("KeepEcrBlockedAfterError=1");
  auto mismatch = [&](int point, const std::string& what, const std::string& detail) {
    AddMismatch(figures.mismatches, lane, point, what, detail);
  };
  CleanRun clean;
  if (!RunClean([&] { return rig.Run(kReferenceReceipt, keys); }, lane,
                figures.mismatches, clean))
    return;
  const std::vector<std::string>& reference = clean.executed;
  int point = 0;
  for (int signalAfterMs : clean.RandomPointsMs(kSeed + unsigned(lane), kPointsPerLane)) {
    ++point;
    ++figures.points;
    const std::string stateBefore = rig.Emu().State();
    const bool fiscalBefore = JsonValue(stateBefore, "fiscal_mode") == "true";
    const DriverOutcome run =
        rig.RunSignalled({{SIGTERM, signalAfterMs}}, kReferenceReceipt, keys);
    const std::string state = rig.Emu().State();
    const std::vector<std::string> executed = FiscalExecuted(run.commands);
    std::ostringstream detail;
    detail << "SIGTERM after " << signalAfterMs << " ms of " << clean.ms << ", exit "
           << run.exitCode << " after " << run.msFromSignalToExit << " ms\n"
           << run.result << "\n"
           << state << "\n";
    if (run.msFromSignalToExit > figures.slowestExitMs)
      figures.slowestExitMs = run.msFromSignalToExit;

    // A signal in the first moment, before the driver has set up its
    // handling (milliseconds in a sanitizer build), ends it before it has
    // done anything at all.
    if (run.termSignal == SIGTERM) {
      ++figures.beforeStart;
      if (!run.commands.empty() ||
          JsonValue(state, "status_reads") != JsonValue(stateBefore, "status_reads"))
        mismatch(point, "the driver died of the signal after it had started",
                 detail.str());
    } else if (!run.resultWritten) {
      // A signal while the driver is still starting, before its run has
      // the logs, ends it there: the previous result is gone, none is
      // written (the POS reads that as a run that never began), and the
      // register has seen nothing.
      ++figures.beforeRun;
      if (run.exitCode != 2 || !run.commands.empty() ||
          JsonValue(state, "status_reads") != JsonValue(stateBefore, "status_reads"))
        mismatch(point, "no result file, but the run had got further", detail.str());
    } else {
      // The result file and the register agree.
      if (ResultValue(run.result, "ResultCode") != std::to_string(run.exitCode))
        mismatch(point, "the result code is not the exit code", detail.str());
      switch (run.exitCode) {
        case 0:
          ++figures.endedBeforeSignal;
          if (ResultValue(run.result, "Message") != "OK" || executed != reference)
            mismatch(point, "a successful run did not print the whole receipt",
                     detail.str());
          break;
        case 2:
          ++figures.beforeFiscal;
          if (run.result != Interrupted(2, "SIGTERM") || AnyFiscalCommand(run.commands))
            mismatch(point, "exit 2, but not a clean interruption before the receipt",
                     detail.str());
          break;
        case 101:
          ++figures.afterFiscal;
          if (run.result != Interrupted(101, "SIGTERM"))
            mismatch(point, "exit 101 without the interruption", detail.str());
          if (!IsPrefix(executed, reference))
            mismatch(point, "what the register executed is no prefix of the file",
                     detail.str());
          break;
        default:
          mismatch(point, "an exit code a signal cannot give", detail.str());
      }
    }
    // Fiscal mode is left after the signal unless the configuration keeps it.
    bool fiscalExpected = fiscalBefore;
    for (const CommandRecord& r : run.commands)
      if (r.kind == "EXEC" && (r.code == "B0" || r.code == "B1"))
        fiscalExpected = r.code == "B0";
    if (run.termSignal == 0 && run.exitCode != 0 && !keepBlocked) fiscalExpected = false;
    if ((JsonValue(state, "fiscal_mode") == "true") != fiscalExpected)
      mismatch(point, "fiscal mode is not where it should be", detail.str());
    const bool open = JsonValue(state, "receipt_open") == "true";
    if (open != (!executed.empty() && executed.size() < reference.size()))
      mismatch(point, "the open receipt does not match what was executed", detail.str());
    if (run.msFromSignalToExit > 2 * 3000 + 2000)
      mismatch(point, "the driver took too long to go", detail.str());

    // The POS's next files: an open receipt is finished first.
    if (open) {
      ++figures.leftOpen;
      if (keepBlocked) {
        const DriverOutcome finish = rig.Run("CONTINUE\nTENDER\n", keys);
        if (finish.exitCode != 0)
          mismatch(point, "CONTINUE did not finish the open receipt",
                   detail.str() + finish.result);
      } else {
        rig.Emu().Control("close-receipt");
      }
    }
    const DriverOutcome next = rig.Run(kReferenceReceipt, keys);
    if (next.exitCode != 0 || FiscalExecuted(next.commands) != reference)
      mismatch(point, "the next receipt was not printed once and complete",
               detail.str() + "next: " + next.result);
  }
}

}  // namespace

TEST(InterruptedRunTest, SigtermAtRandomPointsLeavesResultAndRegisterInAgreement) {
  const std::vector<LaneFigures> lanes = RunLanes<LaneFigures>(kLanes, SignalLane);
  LaneFigures all;
  for (const LaneFigures& lane : lanes) all.Add(lane);
  for (const std::string& m : all.mismatches) ADD_FAILURE() << m;
  printf(
      "Interrupted runs: %d SIGTERM points (seed %u): %d before the driver had started, "
      "%d while it started (no result), %d ended before the signal, %d stopped before "
      "the receipt (exit 2), %d within it (exit 101), %d receipts left open and "
      "finished, slowest exit %d ms after the signal, %zu mismatches\n",
      all.points, kSeed, all.beforeStart, all.beforeRun, all.endedBeforeSignal,
      all.beforeFiscal, all.afterFiscal, all.leftOpen, all.slowestExitMs,
      all.mismatches.size());
  EXPECT_GT(all.afterFiscal, 0) << "no signal came within a receipt";
}
