// Shared pieces of the reliability tests (the fault matrix, the soak and the
// crash recovery): running many driver runs side by side, and judging a run
// by what the register took in and printed against a clean reference run.
#pragma once

#include <cstddef>
#include <exception>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "DriverRunFixture.h"

// The receipt that the fault matrix and the crash test run: two sales, an
// item discount, a comment and a cash tender with change.
extern const char kReferenceReceipt[];

// Calls job(0) .. job(count - 1) on `threads` threads; each index once.
void ParallelFor(size_t count, size_t threads, const std::function<void(size_t)>& job);

// Runs lane(0) .. lane(count - 1) side by side, one thread each, every lane
// with its own Figures (which has a std::vector<std::string> mismatches); an
// exception that ends a lane becomes one of its mismatches.
template <typename Figures, typename Lane>
std::vector<Figures> RunLanes(int count, Lane lane) {
  std::vector<Figures> figures(static_cast<size_t>(count));
  ParallelFor(size_t(count), size_t(count), [&](size_t i) {
    try {
      lane(int(i), figures[i]);
    } catch (const std::exception& e) {
      figures[i].mismatches.push_back(e.what());
    }
  });
  return figures;
}

// "lane L point P: what" and the detail on the next lines, added to `to`.
void AddMismatch(std::vector<std::string>& to, int lane, int point,
                 const std::string& what, const std::string& detail);

// The reference receipt run once, as a lane starts: the commands it makes
// the register execute and how long the run takes here, so that the lane's
// points can be spread over it. False, with a mismatch added, when it
// failed.
struct CleanRun {
  std::vector<std::string> executed;  // FiscalExecuted
  int ms = 0;
  // `count` random times from 1 ms to 50 ms past the run's end, from `seed`.
  std::vector<int> RandomPointsMs(unsigned seed, int count) const;
};
bool RunClean(const std::function<DriverOutcome()>& run, int lane,
              std::vector<std::string>& mismatches, CleanRun& clean);

// The emulator's fault kinds that today's link does not yet survive in
// every file (a status frame with the number before the last, after a run
// of one data frame; a restart that comes back showing that number, after a
// line whose amount the file does not fix): the soak and the fault
// matrix leave them out unless ZKR_SOAK_KINDS is "all". When the link
// settles them they leave this list and are played always.
extern const std::vector<std::string> kFaultKindsAwaitingLinkMends;
// Whether `kind` is played: not awaiting the link's mends, or asked for.
bool FaultKindPlayed(const std::string& kind);
bool AllFaultKindsAsked();

// How many driver runs go side by side: they spend nearly all their time
// waiting on the line, so as many on any machine.
size_t ReliabilityThreads();

// True in the sanitizer build, whose binaries run several times slower: the
// heaviest loops take a smaller sample there.
bool SanitizerBuild();

// The configuration keys that make a run quick to give up: short time-outs
// and pauses, so that a fault costs a fraction of a second.
std::vector<std::string> FastLinkKeys();
// The same with time-outs (first byte and between bytes) long enough for a
// machine under load: for runs that must not fail, on a line without
// faults, where waiting costs nothing.
std::vector<std::string> PatientLinkKeys();

// One driver run on the rig's emulator: killed as by DriverRig::RunKilledAfter
// after `killAfterMs`, or to its end when it is 0.
DriverOutcome RunOnRig(DriverRig& rig, const std::string& commandFile,
                       const std::vector<std::string>& keys, int killAfterMs = 0);

// The commands of a run that print or move money: everything but entering
// and leaving fiscal mode. "B3" + data for every EXEC line.
std::vector<std::string> FiscalExecuted(const std::vector<CommandRecord>& commands);
bool AnyFiscalCommand(const std::vector<CommandRecord>& commands);

// "" when every repeat the register suppressed (DUP) carries the code and
// data of the command it last executed; else the first repeat that does not:
// a sequence number that served two different commands, so that the second
// one was taken for a repeat and never run.
// Only repeats from index `from` on are looked at.
std::string NumberServedTwoCommands(const std::vector<CommandRecord>& commands,
                                    size_t from = 0);

bool IsPrefix(const std::vector<std::string>& prefix,
              const std::vector<std::string>& all);
// `prefix` is `all` cut after one of its lines (or empty).
bool IsLinePrefix(const std::string& prefix, const std::string& all);

// The driver's I/O statistics lines in a log: "OUT frames", "IN frames",
// "BSY", "NAK", "LOST", "GARB" summed over the lines.
std::map<std::string, long> SumIoStatistics(const std::string& log);

// "12.34" -> 1234 (hundredths); the emulator's money texts.
long long Cents(const std::string& money);

// Counts of named outcomes, printed as a small table.
class OutcomeTally {
 public:
  void Add(const std::string& outcome) { ++counts_[outcome]; }
  void Merge(const OutcomeTally& other) {
    for (const auto& entry : other.counts_) counts_[entry.first] += entry.second;
  }
  std::string Table(const std::string& title) const;

 private:
  std::map<std::string, long> counts_;
};
