// One register as the service serves it: its bounded first-come queue of
// documents, the one worker thread that runs them one at a time through the
// driver, the settling of documents left in doubt by an earlier life of the
// service, the last status read and the register's counters.
#pragma once

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "service/DocumentStore.h"
#include "service/DriverRun.h"
#include "service/ServiceConfig.h"

namespace zkr::service {

enum class SubmitStatus {
  Accepted,   // recorded and queued
  Joined,     // the same document is already queued or running
  Conflict,   // the key was used for another document
  QueueFull,  // the queue holds QueueLength documents
  Damaged,    // the key's record cannot be read: refused until mended by hand
  NotStored,  // the record could not be written: not accepted
};

// What a caller learns of a document.
// As DocumentRecord.
// NOLINTNEXTLINE(bugprone-exception-escape)
struct DocumentView {
  bool known = false;
  DocumentState state = DocumentState::Queued;
  nlohmann::json outcome;        // when done
  unsigned long generation = 0;  // counts the runs that ended
};

// Counters of one register, for /metrics.
struct RegisterCounters {
  std::map<std::string, unsigned long> documents;  // "exit,code" -> count
  unsigned long lineFaults = 0;
  std::vector<unsigned long> durationBuckets;  // cumulative per bound
  double durationSum = 0;
  unsigned long durationCount = 0;
};

constexpr double durationBounds[] = {0.5, 1, 2, 5, 10, 30, 60, 120, 300};

class Register {
 public:
  Register(const RegisterConfig& config, const ServiceConfig& service,
           const RegisterPlace& place, const std::string& documentDir);
  ~Register();
  Register(const Register&) = delete;
  Register& operator=(const Register&) = delete;

  // Loads the records, queues what was queued and marks what was running as
  // in doubt, then starts the worker. Throws std::runtime_error.
  void Start();
  // Takes no further work and wakes every waiter; the document under way
  // runs to its end. Stop() also waits for that.
  void BeginStop();
  void Stop();

  const RegisterConfig& Config() const { return config_; }

  // `generation` is set to the document's count of ended runs at the moment
  // it was accepted or joined: WaitDone waits for the next one.
  SubmitStatus Submit(const std::string& key, const std::string& commandFile,
                      unsigned long& generation);
  // Asks for the request to be given up; returns a ticket for WaitGiveUp,
  // 0 when the key is unknown.
  unsigned long GiveUp(const std::string& key);
  // The give-up's outcome once it ran within `seconds`; false while it has
  // not. The document takes that outcome when the driver wrote a result.
  bool WaitGiveUp(unsigned long ticket, int seconds, nlohmann::json& outcome);
  DocumentView View(const std::string& key);
  // Waits up to `seconds` until the document has ended a run after
  // `generation`; returns what it is then.
  DocumentView WaitDone(const std::string& key, unsigned long generation, int seconds);

  // "idle", "busy", "offline" or "unsettled".
  std::string State();
  // The last status read, with its time; when the register is idle a fresh
  // one is read first (waiting up to `seconds`), never behind a document.
  nlohmann::json Status(int seconds);
  bool Ready();
  size_t QueueLength();
  RegisterCounters Counters();
  // The last documents, newest first, for the status page.
  nlohmann::json Recent(size_t count);

 private:
  struct Job {
    bool giveUp = false;
    std::string key;
    unsigned long ticket = 0;  // a give-up's
  };

  void Work();
  // Forgets the done documents that ended longer ago than the retention.
  // REQUIRES: mutex_ held (or the worker not yet started).
  void PruneLocked();
  bool IdleLocked() const;
  void RunDocument(std::unique_lock<std::mutex>& lock, const Job& job);
  void Settle(std::unique_lock<std::mutex>& lock, const std::string& key);
  void ReadStatus(std::unique_lock<std::mutex>& lock);
  // Records the end of a run of `key` (durably) and wakes its waiters.
  void Finish(const std::string& key, const nlohmann::json& outcome, double seconds);
  // Hands a give-up's outcome to its caller; the document takes it when the
  // driver wrote a result (it decided), else it keeps what it had.
  void FinishGiveUp(const std::string& key, unsigned long ticket,
                    const DriverResult& result, double seconds);
  void SaveOrLog(const DocumentRecord& r);
  void Count(const nlohmann::json& outcome, double seconds);

  const RegisterConfig config_;
  const int queueLength_;
  const int queueMaxAge_;
  const int statusInterval_;
  const RegisterPlace place_;
  DocumentStore store_;

  std::mutex mutex_;
  std::condition_variable wake_;   // the worker
  std::condition_variable ended_;  // waiters for documents and status reads
  bool stopping_ = false;
  std::map<std::string, DocumentRecord> docs_;
  std::map<std::string, unsigned long> generations_;
  std::set<std::string> damaged_;
  std::deque<Job> queue_;
  std::vector<std::string> inDoubt_;                   // in the order they were started
  std::map<std::string, unsigned long> giveUpWanted_;  // in doubt: key -> ticket
  unsigned long nextTicket_ = 1;
  std::set<std::string> agedGiveUpTried_;
  std::map<std::string, int> settleAttempts_;
  std::map<unsigned long, nlohmann::json> giveUpOutcomes_;
  std::string running_;    // the document being run, "" when none
  nlohmann::json status_;  // the last status read, null before the first
  bool statusAnswered_ = false;
  bool offline_ = false;
  bool statusWanted_ = false;
  unsigned long statusReads_ = 0;
  time_t lastStatusAt_ = 0;
  time_t lastPruneAt_ = 0;
  RegisterCounters counters_;
  std::thread worker_;
};

// The outcome of a document that never started: nothing was sent.
nlohmann::json NeverStartedOutcome(const std::string& why);

// The outcome of a document that does not run now: what its earlier runs
// ended with, when it had any, else never started for `why`.
nlohmann::json NotRunNow(const DocumentRecord& r, const std::string& why);

// "2027-01-04T10:47:59Z".
std::string IsoTime(time_t t);

}  // namespace zkr::service
