// The durable record of every document a register's queue accepted: its
// key, its command file, its state and, once done, its outcome. One file per
// document, replaced atomically and synced before the service answers or
// starts the document, so that after a crash every key tells where it got.
#pragma once

#include <ctime>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace zkr::service {

enum class DocumentState { Queued, Running, Done };

const char* DocumentStateName(DocumentState state);

// The time of day in milliseconds since the epoch.
int64_t NowMs();

// json's moves are noexcept; clang-tidy takes its asserts for calls that may
// throw.
// NOLINTNEXTLINE(bugprone-exception-escape)
struct DocumentRecord {
  std::string key;
  std::string commandFile;
  DocumentState state = DocumentState::Queued;
  int64_t acceptedAtMs = 0;  // milliseconds since the epoch: a queue's age is short
  time_t startedAt = 0;      // the last run's start; 0 when never started
  time_t finishedAt = 0;     // when it became done
  // The document has been handed to the driver at least once: a later run
  // under its key is a resend that the driver settles.
  bool everStarted = false;
  nlohmann::json outcome;  // the outcome object once done, else null
};

nlohmann::json RecordToJson(const DocumentRecord& r);
// False for a text that is no record.
bool RecordFromJson(const std::string& text, DocumentRecord& r);

class DocumentStore {
 public:
  // The records live in `dir`, which is created (with its parents) when
  // missing; throws std::runtime_error when that fails.
  explicit DocumentStore(const std::string& dir);

  // Writes the record durably (temporary file, fsync, rename, fsync of the
  // directory); throws std::runtime_error when it could not.
  void Save(const DocumentRecord& r) const;
  // Every readable record; a damaged one is reported on standard error,
  // left in place and its key added to `damagedKeys`.
  std::vector<DocumentRecord> LoadAll(std::vector<std::string>& damagedKeys) const;
  void Remove(const std::string& key) const;

  const std::string& Dir() const { return dir_; }

 private:
  std::string PathOf(const std::string& key) const;
  std::string dir_;
};

// Creates `dir` and its missing parents (mode 0775 before the umask).
// Throws std::runtime_error naming the directory.
void MakeDirectories(const std::string& dir);

// Writes `text` to `path` through a temporary file in the same directory,
// synced and renamed into place. Throws std::runtime_error.
void WriteFileDurably(const std::string& path, const std::string& text);

// The system's text for errno `err`.
std::string SystemError(int err);

}  // namespace zkr::service
