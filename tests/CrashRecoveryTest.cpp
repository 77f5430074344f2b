// Crash recovery: the driver is killed (SIGKILL) at random points of a
// receipt, on a line paced like a real one so that the points spread over
// the whole exchange; then the POS runs its next files. Whatever the kill
// left, the next run tells the register's state (a receipt left open gives
// "Previous receipt not finished", which a CONTINUE file finishes), neither
// the single-instance marker nor the port lock is in its way, and the result
// file is never half written.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "DriverRunFixture.h"
#include "Reliability.h"
#include "TestSupport.h"

namespace {

const std::string kFinish = "CONTINUE\nTENDER\n";
const std::string kPreviousNotFinished =
    "[ZKR_KASB]\nResultCode=2\nMessage=Previous receipt not finished\nErrorCode=105\n"
    "Next=cashier";
constexpr int kLanes = 8;
constexpr int kPointsPerLane = 7;
constexpr unsigned kSeed = 4711;

std::vector<std::string> Split(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

bool StartsWith(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

// A result file as a whole run writes it: the header, the message, the
// receipt number or the error code, and the next step as the last line,
// without a line end.
bool CompleteResult(const std::string& text) {
  if (text.empty() || text.back() == '\n') return false;
  std::vector<std::string> lines = Split(text);
  if (lines.empty() || !StartsWith(lines.back(), "Next=")) return false;
  lines.pop_back();
  if (lines.size() < 4 || lines[0] != "[ZKR_KASB]" ||
      !StartsWith(lines[1], "ResultCode=") || !StartsWith(lines[2], "Message="))
    return false;
  if (lines.size() == 4)
    return StartsWith(lines[3], "LastReceiptNo=") || StartsWith(lines[3], "ErrorCode=");
  return lines.size() == 5 && StartsWith(lines[3], "CurrentReceiptNo=") &&
         StartsWith(lines[4], "Subtotal=");
}

// Files in `dir` whose name starts with `prefix`.
int CountFiles(const std::string& dir, const std::string& prefix) {
  int n = 0;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d))
      if (StartsWith(e->d_name, prefix)) ++n;
    closedir(d);
  }
  return n;
}

// Reads the result file over and over while a run goes on, as a POS that
// polls for it would, and keeps what it saw that was not a whole result.
class ResultWatcher {
 public:
  explicit ResultWatcher(const std::string& path)
      : path_(path), thread_([this] { Watch(); }) {}
  ~ResultWatcher() { Stop(); }
  // Stops watching; the partial results seen, if any.
  std::vector<std::string> Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return partial_;
  }

 private:
  void Watch() {
    while (!stop_) {
      int fd = open(path_.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd >= 0) {
        std::string text;
        char buffer[512];
        for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;)
          text.append(buffer, n);
        close(fd);
        if (!CompleteResult(text)) partial_.push_back(text);
      }
      usleep(500);
    }
  }

  const std::string path_;
  std::atomic<bool> stop_{false};
  std::vector<std::string> partial_;
  std::thread thread_;
};

struct CrashFigures {
  int points = 0;
  int killedMidway = 0;     // killed before the driver ended
  int endedBeforeKill = 0;  // the run was over already
  int leftOpen = 0;         // a receipt open afterwards, refused and finished
  int markersLeft = 0;      // the marker a killed run left behind
  int tempFilesLeft = 0;    // a result being written when the kill came
  std::vector<std::string> mismatches;
};

void CrashLane(int lane, CrashFigures& figures) {
  DriverRig rig({"--model", "4200T", "--clock", "2024-01-02 10:00", "--baud", "9600"});
  std::vector<std::string> keys = PatientLinkKeys();
  // A receipt left open stays in fiscal mode, so that CONTINUE can finish it.
  keys.push_back("KeepEcrBlockedAfterError=1");
  auto mismatch = [&](int point, const std::string& what, const std::string& detail) {
    AddMismatch(figures.mismatches, lane, point, what, detail);
  };
  auto run = [&](const std::string& file, int killAfterMs = 0) {
    return RunOnRig(rig, file, keys, killAfterMs);
  };

  // The clean run: what a whole receipt sends and how long it takes here.
  CleanRun clean;
  if (!RunClean([&] { return run(kReferenceReceipt); }, lane, figures.mismatches, clean))
    return;
  const std::vector<std::string>& reference = clean.executed;
  const int cleanMs = clean.ms;
  const std::vector<int> killTimes =
      clean.RandomPointsMs(kSeed + unsigned(lane), kPointsPerLane);

  for (int point = 1; point <= kPointsPerLane; ++point) {
    ++figures.points;
    const std::string before = rig.Dir().Read("result.txt");
    const int killAfterMs = killTimes[size_t(point - 1)];
    ResultWatcher watcher(rig.Dir().File("result.txt"));
    const DriverOutcome killed = run(kReferenceReceipt, killAfterMs);
    const std::vector<std::string> partial = watcher.Stop();
    // A frame the killed driver had written reaches the register after the
    // kill; the run returns once the register has dealt with it.
    const std::string state = rig.Emu().State();
    std::ostringstream detail;
    detail << "killed after " << killAfterMs << " ms of " << cleanMs << ", exit "
           << killed.exitCode << "\n"
           << killed.result << "\n"
           << state << "\n";

    if (killed.exitCode == -1) {
      ++figures.killedMidway;
    } else {
      ++figures.endedBeforeKill;
      if (killed.exitCode != 0) mismatch(point, "a run not killed failed", detail.str());
    }
    if (killed.resultWritten && killed.result != before && !CompleteResult(killed.result))
      mismatch(point, "a half written result file", detail.str());
    if (!partial.empty())
      mismatch(point, "a half written result file seen during the run",
               detail.str() + partial.front());
    if (!IsPrefix(FiscalExecuted(killed.commands), reference))
      mismatch(point, "the killed run executed a command twice", detail.str());
    if (PathExists(rig.Dir().File("zkr_kasb.started.tmp"))) ++figures.markersLeft;

    // The POS sells the next receipt.
    const bool open = JsonValue(state, "receipt_open") == "true";
    const long closedBefore = atol(JsonValue(state, "receipts_closed").c_str());
    const DriverOutcome next = run(kReferenceReceipt);
    detail << "next: exit " << next.exitCode << "\n" << next.result << "\n";
    if (open) {
      ++figures.leftOpen;
      if (next.exitCode != 2 || next.result != kPreviousNotFinished ||
          AnyFiscalCommand(next.commands))
        mismatch(point, "an open receipt was not reported as such", detail.str());
      const DriverOutcome finish = run(kFinish);
      detail << "finish: exit " << finish.exitCode << "\n" << finish.result << "\n";
      if (finish.exitCode != 0 || ResultValue(finish.result, "Message") != "OK" ||
          FiscalExecuted(finish.commands) != std::vector<std::string>{"BC0100000000"})
        mismatch(point, "CONTINUE did not finish the open receipt", detail.str());
    } else if (next.exitCode != 0 || FiscalExecuted(next.commands) != reference) {
      mismatch(point, "the next receipt was not printed once and complete", detail.str());
    }
    const std::string after = rig.Emu().State();
    const long closed = atol(JsonValue(after, "receipts_closed").c_str()) - closedBefore;
    if (JsonValue(after, "receipt_open") != "false" || closed != 1)
      mismatch(point, "the register is not where the POS believes it",
               detail.str() + after);
  }
  figures.tempFilesLeft = CountFiles(rig.Dir().Path(), ".result.txt.");
}

}  // namespace

TEST(CrashRecoveryTest, KilledAtRandomPointsTheNextFilesAgreeWithTheRegister) {
  const std::vector<CrashFigures> lanes = RunLanes<CrashFigures>(kLanes, CrashLane);
  CrashFigures all;
  for (const CrashFigures& f : lanes) {
    all.points += f.points, all.killedMidway += f.killedMidway;
    all.endedBeforeKill += f.endedBeforeKill, all.leftOpen += f.leftOpen;
    all.markersLeft += f.markersLeft, all.tempFilesLeft += f.tempFilesLeft;
    all.mismatches.insert(all.mismatches.end(), f.mismatches.begin(), f.mismatches.end());
  }
  for (const std::string& m : all.mismatches) ADD_FAILURE() << m;
  printf(
      "Crash recovery: %d kill points (seed %u): %d killed midway, %d runs ended before "
      "the "
      "kill, %d receipts left open and finished by CONTINUE, %d markers and %d temporary "
      "result files left behind, %zu mismatches\n",
      all.points, kSeed, all.killedMidway, all.endedBeforeKill, all.leftOpen,
      all.markersLeft, all.tempFilesLeft, all.mismatches.size());
  EXPECT_TRUE(all.mismatches.empty());
}
