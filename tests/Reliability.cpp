#include "Reliability.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <random>
#include <sstream>
#include <thread>

const char kReferenceReceipt[] =
    "SALE: DEPTNR=1; NAME=Bread; PRICE=1.50; QNTY=2\n"
    "SALE: PLUNR=2\n"
    "DISCOUNT: TYPE=ITEM; PERCENTS=10\n"
    "COMMENT: TEXT=Thanks\n"
    "TENDER: MEDIA=CASH; AMOUNT=5\n";

const std::vector<std::string> kFaultKindsAwaitingLinkMends = {};

bool AllFaultKindsAsked() {
  const char* kinds = getenv("ZKR_SOAK_KINDS");
  return kinds != nullptr && std::string(kinds) == "all";
}

bool FaultKindPlayed(const std::string& kind) {
  for (const std::string& awaiting : kFaultKindsAwaitingLinkMends)
    if (kind == awaiting) return AllFaultKindsAsked();
  return true;
}

void ParallelFor(size_t count, size_t threads, const std::function<void(size_t)>& job) {
  std::atomic<size_t> next{0};
  std::vector<std::thread> pool;
  // The threads start one after the other, a little apart: each begins with
  // an emulator and a driver to start, and all at once (with the other
  // tests doing the same) they would queue for the processors long enough
  // to miss their first time-outs. Later runs spread out by themselves.
  constexpr auto kStartApart = std::chrono::milliseconds(100);
  for (size_t t = 0; t < threads && t < count; ++t)
    pool.emplace_back([&, t] {
      std::this_thread::sleep_for(kStartApart * t);
      for (size_t i = next++; i < count; i = next++) job(i);
    });
  for (std::thread& thread : pool) thread.join();
}

void AddMismatch(std::vector<std::string>& to, int lane, int point,
                 const std::string& what, const std::string& detail) {
  to.push_back("lane " + std::to_string(lane) + " point " + std::to_string(point) + ": " +
               what + "\n" + detail);
}

std::vector<int> CleanRun::RandomPointsMs(unsigned seed, int count) const {
  std::mt19937 random(seed);
  std::vector<int> points;
  points.reserve(size_t(count));
  for (int i = 0; i < count; ++i) points.push_back(1 + int(random() % unsigned(ms + 50)));
  return points;
}

bool RunClean(const std::function<DriverOutcome()>& run, int lane,
              std::vector<std::string>& mismatches, CleanRun& clean) {
  const auto start = std::chrono::steady_clock::now();
  const DriverOutcome outcome = run();
  clean.ms = int(std::chrono::duration_cast<std::chrono::milliseconds>(
                     std::chrono::steady_clock::now() - start)
                     .count());
  // Filled in before the exit code is checked, so a failed run also leaves its commands and time
  // in `clean`.
  clean.executed = FiscalExecuted(outcome.commands);
  if (outcome.exitCode == 0) return true;
  AddMismatch(mismatches, lane, 0, "the clean run failed", outcome.result);
  return false;
}

size_t ReliabilityThreads() {
  // Not the processor count: a run waits on its line, so a two-processor
  // machine carries as many at once as a large one, and with a few the
  // suite takes minutes. Per test: the fault matrix's parts run side by
  // side, both formattings and both builds.
  return 24;
}

// GCC names AddressSanitizer with a macro, clang as a feature.
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZKR_ADDRESS_SANITIZER 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define ZKR_ADDRESS_SANITIZER 1
#endif

bool SanitizerBuild() {
#if defined(ZKR_ADDRESS_SANITIZER)
  return true;
#else
  return false;
#endif
}

std::vector<std::string> FastLinkKeys() {
  return {"CmdTimeout_Default=200", "CmdTimeout_Tender=200",
          "CmdTimeout_Report=200",  "ComRTTC=200",
          "GarbageSleepTime=5",     "NakSleepTime=5",
          "DbgErrorLog=2",          "StandardLog=1"};
}

std::vector<std::string> PatientLinkKeys() {
  std::vector<std::string> keys = FastLinkKeys();
  // "CmdTimeout_Tender=200" becomes "CmdTimeout_Tender=3000"; keys without that prefix, such as
  // ComRTTC, keep their fast values.
  for (std::string& key : keys)
    if (key.rfind("CmdTimeout_", 0) == 0) key = key.substr(0, key.find('=')) + "=3000";
  // A paced emulator on a loaded machine may pause between two bytes of a
  // frame far longer than a real line would.
  keys.push_back("ComByteTimeMult=1000");
  return keys;
}

DriverOutcome RunOnRig(DriverRig& rig, const std::string& commandFile,
                       const std::vector<std::string>& keys, int killAfterMs) {
  return killAfterMs > 0 ? rig.RunKilledAfter(killAfterMs, commandFile, keys)
                         : rig.Run(commandFile, keys);
}

namespace {

bool IsFiscalModeCommand(const CommandRecord& r) {
  return r.code == "B0" || r.code == "B1";
}

}  // namespace

std::vector<std::string> FiscalExecuted(const std::vector<CommandRecord>& commands) {
  std::vector<std::string> executed;
  for (const CommandRecord& r : commands)
    if (r.kind == "EXEC" && !IsFiscalModeCommand(r)) executed.push_back(r.code + r.data);
  return executed;
}

bool AnyFiscalCommand(const std::vector<CommandRecord>& commands) {
  for (const CommandRecord& r : commands)
    if (!IsFiscalModeCommand(r)) return true;
  return false;
}

std::string NumberServedTwoCommands(const std::vector<CommandRecord>& commands,
                                    size_t from) {
  const CommandRecord* lastExecuted = nullptr;
  for (size_t i = 0; i < commands.size(); ++i) {
    const CommandRecord& r = commands[i];
    if (r.kind == "EXEC") lastExecuted = &r;
    // Commands before `from` are not judged but still update lastExecuted, so a DUP right at
    // `from` has its command to compare with. A DUP before any EXEC is passed over.
    if (r.kind != "DUP" || lastExecuted == nullptr || i < from) continue;
    if (r.code != lastExecuted->code || r.data != lastExecuted->data)
      return "number " + r.seq + " served " + lastExecuted->code + " " +
             lastExecuted->data + " and then " + r.code + " " + r.data;
  }
  return "";
}

bool IsPrefix(const std::vector<std::string>& prefix,
              const std::vector<std::string>& all) {
  if (prefix.size() > all.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i)
    if (prefix[i] != all[i]) return false;
  return true;
}

bool IsLinePrefix(const std::string& prefix, const std::string& all) {
  if (prefix.empty()) return true;
  // For "a\nb\n", "a\n" passes but "a" does not, as it stops inside a line.
  return all.compare(0, prefix.size(), prefix) == 0 && prefix.back() == '\n';
}

std::map<std::string, long> SumIoStatistics(const std::string& log) {
  std::map<std::string, long> sums;
  std::istringstream in(log);
  std::string line;
  while (std::getline(in, line)) {
    size_t at = line.find("I/O statistics : ");
    if (at == std::string::npos) continue;
    // 17 is the length of the marker text, so `fields` starts at the first name.
    std::istringstream fields(line.substr(at + 17));
    std::string field;
    while (std::getline(fields, field, ',')) {
      size_t eq = field.find(" = ");
      if (eq == std::string::npos) continue;
      size_t begin = field.find_first_not_of(' ');
      // For " NAK = 2", begin is 1 and eq is 4: the key is "NAK" and the number starts at eq + 3.
      sums[field.substr(begin, eq - begin)] += atol(field.c_str() + eq + 3);
    }
  }
  return sums;
}

// Dropping the point gives hundredths only when the text has two decimals: "-0.34" leaves "034"
// and returns -34, while "5" would return 5.
long long Cents(const std::string& money) {
  bool negative = !money.empty() && money[0] == '-';
  std::string digits;
  for (char c : money)
    if (c >= '0' && c <= '9') digits += c;
  long long value = digits.empty() ? 0 : atoll(digits.c_str());
  return negative ? -value : value;
}

std::string OutcomeTally::Table(const std::string& title) const {
  std::ostringstream out;
  long total = 0;
  for (const auto& entry : counts_) total += entry.second;
  out << title << ": " << total << " runs\n";
  for (const auto& entry : counts_) {
    out << "  ";
    // The width applies only to the next output, so it is set again for each count.
    out.width(8);
    out << entry.second << "  " << entry.first << "\n";
  }
  return out.str();
}
