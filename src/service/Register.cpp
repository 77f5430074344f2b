#include "service/Register.h"

#include <algorithm>
#include <chrono>
#include <iostream>

namespace zkr::service {

namespace {

const std::string statusCommandFile = "GET_STATUS\n";

// How long the worker waits before it tries again to settle a document
// whose resend could not run (another run held the register).
constexpr int settleRetrySeconds = 2;
constexpr int settleRetryMaxSeconds = 60;

// How often an idle register forgets the documents past their retention.
constexpr time_t pruneIntervalSeconds = time_t(60) * 60;

// A run whose outcome the driver did not decide: killed, or ended 101
// without its result file. Only a resend under the same key can tell.
bool InDoubt(const DriverResult& r) {
  if (r.termSignal != 0) return true;
  return r.exitCode == 101 && !r.resultWritten;
}

// A resend that ended before the driver decided the request: it could not
// run (another run held the register or the request), or it ended with 2
// for any reason but a decision of the request record (160: the receipt is
// open, 161: it cannot be decided), such as a register that did not answer
// or a port that could not be set up. The document stays in doubt: its
// first run may have printed.
bool ResendUndecided(const DriverResult& r) {
  if (r.exitCode != 2) return false;
  const std::string code = ResultLine(r.result, "ErrorCode");
  return !r.resultWritten || (code != "160" && code != "161");
}

bool IsLineFault(const nlohmann::json& outcome) {
  const int code = outcome.value("errorCode", 0);
  return (code >= 100 && code <= 102) || (code >= 150 && code <= 153);
}

double SecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

std::string IsoTime(time_t t) {
  struct tm tm {};
  gmtime_r(&t, &tm);
  char buffer[32];
  strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buffer;
}

nlohmann::json NotRunNow(const DocumentRecord& r, const std::string& why) {
  if (r.everStarted && r.outcome.is_object()) return r.outcome;
  return NeverStartedOutcome(why);
}

nlohmann::json NeverStartedOutcome(const std::string& why) {
  return {{"exit", 2},
          {"message", why},
          {"started", false},
          {"repeated", false},
          {"next", "retry"}};
}

Register::Register(const RegisterConfig& config, const ServiceConfig& service,
                   const RegisterPlace& place, const std::string& documentDir)
    : config_(config),
      queueLength_(service.queueLength),
      queueMaxAge_(service.queueMaxAge),
      statusInterval_(service.statusInterval),
      place_(place),
      store_(documentDir) {
  counters_.durationBuckets.assign(std::size(durationBounds), 0);
}

Register::~Register() { Stop(); }

void Register::Start() {
  std::vector<std::string> damaged;
  std::vector<DocumentRecord> records = store_.LoadAll(damaged);
  damaged_.insert(damaged.begin(), damaged.end());
  std::sort(records.begin(), records.end(),
            [](const DocumentRecord& a, const DocumentRecord& b) {
              return a.acceptedAtMs != b.acceptedAtMs ? a.acceptedAtMs < b.acceptedAtMs
                                                      : a.key < b.key;
            });
  for (DocumentRecord& r : records) {
    if (r.state == DocumentState::Queued) queue_.push_back({false, r.key});
    if (r.state == DocumentState::Running) inDoubt_.push_back(r.key);
    docs_[r.key] = r;
  }
  PruneLocked();
  worker_ = std::thread([this] { Work(); });
}

void Register::PruneLocked() {
  lastPruneAt_ = time(nullptr);
  if (config_.retentionDays <= 0) return;
  const time_t cutoff = lastPruneAt_ - time_t(config_.retentionDays) * 24 * 60 * 60;
  for (auto it = docs_.begin(); it != docs_.end();) {
    if (it->second.state == DocumentState::Done && it->second.finishedAt < cutoff) {
      store_.Remove(it->first);
      generations_.erase(it->first);
      it = docs_.erase(it);
    } else {
      ++it;
    }
  }
}

void Register::BeginStop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  ended_.notify_all();
}

void Register::Stop() {
  BeginStop();
  if (worker_.joinable()) worker_.join();
}

void Register::SaveOrLog(const DocumentRecord& r) {
  try {
    store_.Save(r);
  } catch (const std::exception& e) {
    std::cerr << "zkr_kasbd: register " << config_.id << ": " << e.what() << "\n";
  }
}

SubmitStatus Register::Submit(const std::string& key, const std::string& commandFile,
                              unsigned long& generation) {
  std::unique_lock<std::mutex> lock(mutex_);
  generation = generations_[key];
  if (damaged_.count(key) != 0) return SubmitStatus::Damaged;
  auto it = docs_.find(key);
  if (it != docs_.end()) {
    if (it->second.commandFile != commandFile) return SubmitStatus::Conflict;
    if (it->second.state != DocumentState::Done) return SubmitStatus::Joined;
  }
  const long queued =
      std::count_if(queue_.begin(), queue_.end(), [](const Job& j) { return !j.giveUp; });
  if (queued >= queueLength_) return SubmitStatus::QueueFull;
  // A new document, or a done one sent again: the driver decides the
  // resend under the same key, as for the command line.
  DocumentRecord r = it != docs_.end() ? it->second : DocumentRecord{};
  r.key = key;
  r.commandFile = commandFile;
  r.state = DocumentState::Queued;
  r.acceptedAtMs = NowMs();
  // The last outcome stays in the record: should this run never start, it
  // is still what the document's earlier runs did.
  try {
    store_.Save(r);
  } catch (const std::exception& e) {
    std::cerr << "zkr_kasbd: register " << config_.id << ": " << e.what() << "\n";
    return SubmitStatus::NotStored;
  }
  docs_[key] = r;
  queue_.push_back({false, key});
  lock.unlock();
  wake_.notify_all();
  return SubmitStatus::Accepted;
}

unsigned long Register::GiveUp(const std::string& key) {
  std::unique_lock<std::mutex> lock(mutex_);
  auto it = docs_.find(key);
  if (it == docs_.end()) return 0;
  const unsigned long ticket = nextTicket_++;
  DocumentRecord& r = it->second;
  if (r.state == DocumentState::Queued && !r.everStarted) {
    // Not started yet: nothing to ask the driver, it simply never starts.
    queue_.erase(std::remove_if(queue_.begin(), queue_.end(),
                                [&](const Job& j) { return !j.giveUp && j.key == key; }),
                 queue_.end());
    const nlohmann::json outcome = NeverStartedOutcome("Given up before it started");
    giveUpOutcomes_[ticket] = outcome;
    lock.unlock();
    Finish(key, outcome, 0);
    return ticket;
  }
  if (std::find(inDoubt_.begin(), inDoubt_.end(), key) != inDoubt_.end())
    giveUpWanted_[key] = ticket;
  else
    queue_.push_back({true, key, ticket});
  lock.unlock();
  wake_.notify_all();
  return ticket;
}

bool Register::WaitGiveUp(unsigned long ticket, int seconds, nlohmann::json& outcome) {
  std::unique_lock<std::mutex> lock(mutex_);
  ended_.wait_for(lock, std::chrono::seconds(seconds),
                  [&] { return stopping_ || giveUpOutcomes_.count(ticket) != 0; });
  auto it = giveUpOutcomes_.find(ticket);
  if (it == giveUpOutcomes_.end()) return false;
  outcome = it->second;
  giveUpOutcomes_.erase(it);
  return true;
}

void Register::FinishGiveUp(const std::string& key, unsigned long ticket,
                            const DriverResult& result, double seconds) {
  const nlohmann::json outcome = OutcomeOf(result);
  if (result.resultWritten) Finish(key, outcome, seconds);
  std::lock_guard<std::mutex> lock(mutex_);
  if (ticket != 0) giveUpOutcomes_[ticket] = outcome;
  ended_.notify_all();
}

DocumentView Register::View(const std::string& key) {
  std::lock_guard<std::mutex> lock(mutex_);
  DocumentView v;
  auto it = docs_.find(key);
  if (it == docs_.end()) return v;
  v.known = true;
  v.state = it->second.state;
  v.outcome = it->second.outcome;
  v.generation = generations_[key];
  return v;
}

DocumentView Register::WaitDone(const std::string& key, unsigned long generation,
                                int seconds) {
  std::unique_lock<std::mutex> lock(mutex_);
  ended_.wait_for(lock, std::chrono::seconds(seconds),
                  [&] { return stopping_ || generations_[key] > generation; });
  lock.unlock();
  return View(key);
}

bool Register::IdleLocked() const {
  return running_.empty() && queue_.empty() && inDoubt_.empty();
}

std::string Register::State() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!inDoubt_.empty()) return "unsettled";
  if (!running_.empty() || !queue_.empty()) return "busy";
  if (offline_) return "offline";
  return "idle";
}

nlohmann::json Register::Status(int seconds) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (IdleLocked() && !stopping_) {
    const unsigned long before = statusReads_;
    statusWanted_ = true;
    wake_.notify_all();
    ended_.wait_for(lock, std::chrono::seconds(seconds),
                    [&] { return stopping_ || statusReads_ > before || !IdleLocked(); });
  }
  return status_.is_null() ? nlohmann::json{{"readAt", nullptr}} : status_;
}

bool Register::Ready() {
  std::lock_guard<std::mutex> lock(mutex_);
  return statusAnswered_;
}

size_t Register::QueueLength() {
  std::lock_guard<std::mutex> lock(mutex_);
  return queue_.size();
}

RegisterCounters Register::Counters() {
  std::lock_guard<std::mutex> lock(mutex_);
  return counters_;
}

nlohmann::json Register::Recent(size_t count) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<const DocumentRecord*> all;
  for (const auto& entry : docs_) all.push_back(&entry.second);
  std::sort(all.begin(), all.end(), [](const DocumentRecord* a, const DocumentRecord* b) {
    return a->acceptedAtMs > b->acceptedAtMs;
  });
  nlohmann::json list = nlohmann::json::array();
  for (size_t i = 0; i < all.size() && i < count; ++i) {
    nlohmann::json d = {{"key", all[i]->key},
                        {"state", DocumentStateName(all[i]->state)},
                        {"acceptedAt", IsoTime(time_t(all[i]->acceptedAtMs / 1000))}};
    if (!all[i]->outcome.is_null()) d["outcome"] = all[i]->outcome;
    list.push_back(d);
  }
  return list;
}

void Register::Count(const nlohmann::json& outcome, double seconds) {
  if (IsLineFault(outcome)) offline_ = true;
  if (outcome.value("exit", -1) == 0) offline_ = false;
  const std::string code =
      outcome.contains("errorCode") ? std::to_string(outcome.value("errorCode", 0)) : "";
  counters_.documents[std::to_string(outcome.value("exit", -1)) + "," + code]++;
  if (IsLineFault(outcome)) counters_.lineFaults++;
  for (size_t i = 0; i < std::size(durationBounds); ++i)
    if (seconds <= durationBounds[i]) counters_.durationBuckets[i]++;
  counters_.durationSum += seconds;
  counters_.durationCount++;
}

void Register::Finish(const std::string& key, const nlohmann::json& outcome,
                      double seconds) {
  std::unique_lock<std::mutex> lock(mutex_);
  DocumentRecord& r = docs_[key];
  r.state = DocumentState::Done;
  r.outcome = outcome;
  r.finishedAt = time(nullptr);
  SaveOrLog(r);
  generations_[key]++;
  // Idle from the moment its waiters learn the outcome: a status asked for
  // right after it is read afresh, not answered from before the document.
  if (running_ == key) running_.clear();
  Count(outcome, seconds);
  lock.unlock();
  ended_.notify_all();
}

void Register::Work() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stopping_) {
    // The register's status is read before its first document, so that a
    // status call while a document runs always has a reading to answer with.
    if (status_.is_null()) {
      ReadStatus(lock);
      continue;
    }
    if (!inDoubt_.empty()) {
      Settle(lock, inDoubt_.front());
      continue;
    }
    if (!queue_.empty()) {
      const Job job = queue_.front();
      queue_.pop_front();
      RunDocument(lock, job);
      continue;
    }
    if (statusWanted_ || time(nullptr) - lastStatusAt_ >= statusInterval_) {
      ReadStatus(lock);
      continue;
    }
    if (time(nullptr) - lastPruneAt_ >= pruneIntervalSeconds) PruneLocked();
    wake_.wait_for(lock, std::chrono::seconds(statusInterval_));
  }
}

// REQUIRES: `lock` holds mutex_; it is released while the driver runs.
void Register::RunDocument(std::unique_lock<std::mutex>& lock, const Job& job) {
  auto it = docs_.find(job.key);
  if (it == docs_.end()) return;
  DocumentRecord& r = it->second;
  std::vector<std::string> args;
  std::string commandFile;
  if (job.giveUp) {
    args = {"--give-up", "--request-id", job.key};
  } else {
    if (NowMs() - r.acceptedAtMs > int64_t(queueMaxAge_) * 1000) {
      const nlohmann::json outcome =
          NotRunNow(r, "Never started: it waited longer than QueueMaxAge (" +
                           std::to_string(queueMaxAge_) + " s)");
      lock.unlock();
      Finish(job.key, outcome, 0);
      lock.lock();
      return;
    }
    const bool startedBefore = r.everStarted;
    r.state = DocumentState::Running;
    r.startedAt = time(nullptr);
    r.everStarted = true;
    try {
      store_.Save(r);
    } catch (const std::exception& e) {
      // Not recorded as running: it must not start, or a crash now would
      // leave a key that claims it never did.
      r.state = DocumentState::Queued;
      r.everStarted = startedBefore;
      const nlohmann::json outcome =
          NotRunNow(r, std::string("Never started: ") + e.what());
      lock.unlock();
      Finish(job.key, outcome, 0);
      lock.lock();
      return;
    }
    args = {"--request-id", job.key};
    commandFile = r.commandFile;
  }
  running_ = job.key;
  lock.unlock();
  const auto start = std::chrono::steady_clock::now();
  const DriverResult result = RunDriver(place_, args, commandFile);
  const double seconds = SecondsSince(start);
  if (job.giveUp) {
    FinishGiveUp(job.key, job.ticket, result, seconds);
    lock.lock();
    running_.clear();
    return;
  }
  if (InDoubt(result)) {
    lock.lock();
    running_.clear();
    inDoubt_.push_back(job.key);
    return;
  }
  nlohmann::json outcome = OutcomeOf(result);
  if (result.exitCode == -1 && result.termSignal == 0)
    outcome = NeverStartedOutcome("Never started: " + result.errorLine);
  Finish(job.key, outcome, seconds);
  lock.lock();
  running_.clear();
}

// Sends a document whose run may have reached the register again under its
// key (or gives it up, when asked): the driver's request record decides
// what happened and sends nothing that already printed.
// REQUIRES: `lock` holds mutex_.
void Register::Settle(std::unique_lock<std::mutex>& lock, const std::string& key) {
  const DocumentRecord r = docs_[key];
  const auto wanted = giveUpWanted_.find(key);
  const unsigned long ticket = wanted == giveUpWanted_.end() ? 0 : wanted->second;
  giveUpWanted_.erase(key);
  // A document older than QueueMaxAge is given up rather than sent again:
  // a resend of one whose first run printed nothing would print it late.
  // Only when the driver cannot give it up is it sent again.
  const bool aged = NowMs() - r.acceptedAtMs > int64_t(queueMaxAge_) * 1000 &&
                    agedGiveUpTried_.insert(key).second;
  const bool giveUp = ticket != 0 || aged;
  running_ = key;
  lock.unlock();
  const auto start = std::chrono::steady_clock::now();
  const DriverResult result =
      giveUp ? RunDriver(place_, {"--give-up", "--request-id", key}, "")
             : RunDriver(place_, {"--request-id", key}, r.commandFile);
  const double seconds = SecondsSince(start);
  // A give-up decides only with a result of the driver's; one that could
  // not run leaves the document to be settled by a resend.
  const bool decided = giveUp ? result.resultWritten
                              : !InDoubt(result) && !ResendUndecided(result) &&
                                    !(result.exitCode == -1 && result.termSignal == 0);
  if (giveUp)
    FinishGiveUp(key, ticket, result, seconds);  // ticket 0: nobody waits
  else if (decided)
    Finish(key, OutcomeOf(result), seconds);
  lock.lock();
  running_.clear();
  if (decided) {
    inDoubt_.erase(std::remove(inDoubt_.begin(), inDoubt_.end(), key), inDoubt_.end());
    return;
  }
  if (giveUp) return;
  // Tried again after 2, 4, 8 ... seconds, at most a minute apart: a
  // register that is off is not asked every moment.
  const int attempt = std::min(settleAttempts_[key]++, 5);
  const int delay = std::min(settleRetryMaxSeconds, settleRetrySeconds << attempt);
  const std::string why =
      result.resultWritten ? ResultLine(result.result, "Message") : result.errorLine;
  std::cerr << "zkr_kasbd: register " << config_.id << ": document " << key
            << " not settled yet (" << why << "); trying again in " << delay << " s\n";
  wake_.wait_for(lock, std::chrono::seconds(delay), [&] { return stopping_; });
}

// REQUIRES: `lock` holds mutex_.
void Register::ReadStatus(std::unique_lock<std::mutex>& lock) {
  statusWanted_ = false;
  lock.unlock();
  const DriverResult result = RunDriver(place_, {}, statusCommandFile);
  const time_t now = time(nullptr);
  nlohmann::json status = StatusOf(result, IsoTime(now));
  lock.lock();
  status_ = status;
  statusAnswered_ = status.value("answered", false);
  const int code = status.contains("error") ? status["error"].value("errorCode", 0) : 0;
  offline_ = !statusAnswered_ && (!result.resultWritten || (code >= 100 && code <= 103) ||
                                  (code >= 150 && code <= 153));
  lastStatusAt_ = now;
  statusReads_++;
  ended_.notify_all();
}

}  // namespace zkr::service
