#include "run/RequestStore.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <set>

#include "base/Common.h"
#include "base/DriverException.h"
#include "base/Scoped.h"
#include "config/Defaults.h"
#include "posix/AtomicFile.h"
#include "posix/LockedFile.h"

namespace zkr {

std::string RequestStateDir() {
  const char* dir = getenv(stateDirEnvVar);
  return dir != nullptr && *dir != '\0' ? std::string(dir)
                                        : std::string(linuxStateDirPath);
}

namespace {

constexpr const char* recordPrefix = "request-";
constexpr const char* recordSuffix = ".rec";
constexpr const char* lockSuffix = ".lock";
// A record being written: the request's name, this, six random characters.
constexpr const char* tempInfix = ".tmp.";

// FNV-1a, 64 bits: the request's file name from its port and ID.
UINT64 Fnv1a64(const std::string& text) {
  UINT64 hash = 0xcbf29ce484222325ULL;
  for (char c : text) {
    hash ^= BYTE(c);
    hash *= 0x100000001b3ULL;
  }
  return hash;
}

[[noreturn]] void ThrowRecordError(const std::string& what, const std::string& path) {
  throw DriverException(GetSystemErrorMessage(what + " '" + path + "'"), 50);
}

bool ReadAll(int fd, std::string& text) {
  char buffer[4096];
  for (;;) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    text.append(buffer, size_t(n));
  }
}

// Reads a record file: false when there is none; raises for one that is a
// link, not a regular file, unreadable or damaged.
bool LoadRecordFile(const std::string& path, RequestRecord& record) {
  ScopedFd fd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.Get() < 0) {
    if (errno == ENOENT) return false;
    ThrowRecordError("Can't open request record", path);
  }
  struct stat st;
  if (fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode))
    throw DriverException("Request record '" + path + "' is not a regular file",
                          ERR_REQUEST_RECORD);
  std::string text;
  if (!ReadAll(fd.Get(), text)) ThrowRecordError("Can't read request record", path);
  if (!ParseRequestRecord(text, record))
    throw DriverException("Request record '" + path + "' is damaged", ERR_REQUEST_RECORD);
  return true;
}

// Replaces the record; the directory is synced when the record must stay.
void SaveRecord(const std::string& basePath, const RequestRecord& record,
                Durability durability) {
  ReplaceFailure failure;
  if (ReplaceFileAtomically(
          basePath + recordSuffix, FormatRequestRecord(record), 0664,
          durability == Durability_Durable ? DirectorySync_Required : DirectorySync_None,
          failure, basePath + tempInfix))
    return;
  errno = failure.error;
  switch (failure.step) {
    case ReplaceFailure::CreateTemp:
      ThrowRecordError("Can't create request record", failure.path);
    case ReplaceFailure::SyncDirectory:
      ThrowRecordError("Can't sync directory", RequestStateDir());
    default:
      ThrowRecordError("Can't write request record", failure.path);
  }
}

// Locks `lockPath`, taken over only while the name still names the file
// locked (a pruning run may remove it meanwhile). -1 when another run holds it.
int TryLock(const std::string& lockPath) {
  LockedFile lock = LockOwnFile(lockPath, O_RDWR, LockWait_Try);
  switch (lock.outcome) {
    case LockedFile::Locked:
      return lock.fd;
    case LockedFile::OpenFailed:
      if (lock.open.error == 0)
        throw DriverException("Request lock '" + lockPath + "' is not a regular file",
                              ERR_REQUEST_RECORD);
      errno = lock.open.error;
      ThrowRecordError("Can't open request lock", lockPath);
    case LockedFile::LockFailed:
      errno = lock.error;
      ThrowRecordError("Can't lock request lock", lockPath);
    case LockedFile::HeldByAnother:
    case LockedFile::NameMoved:
      break;
  }
  return -1;
}

bool IsSettled(const RequestRecord& r) {
  if (r.verdict == RequestVerdict_Open || r.verdict == RequestVerdict_Undecided)
    return false;
  return r.resultCode == 0 || r.resultCode == 1 || r.resultCode == 2;
}

bool EndsWith(const std::string& text, const std::string& end) {
  return text.size() >= end.size() &&
         text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// The time `path` was last written; false when it is not a regular file.
bool WrittenAt(const std::string& path, time_t& when) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  when = st.st_mtime;
  return true;
}

// Whether a request's files are past the retention: its record not written
// since `cutoff`, or, for a call that ended before it made a record (the file
// refused, no register), its lock not made since then.
bool PastRetention(const std::string& base, time_t cutoff) {
  time_t written = 0;
  if (WrittenAt(base + recordSuffix, written)) return written < cutoff;
  struct stat st;
  if (lstat((base + recordSuffix).c_str(), &st) == 0) return false;  // no regular file
  return WrittenAt(base + lockSuffix, written) && written < cutoff;
}

void PruneRecords(const std::string& keepBasePath, int days, Logger& log) {
  if (days <= 0) return;
  const std::string dir = RequestStateDir();
  const time_t cutoff = time(nullptr) - time_t(days) * 24 * 60 * 60;
  std::set<std::string> names;
  {
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return;
    while (dirent* entry = readdir(d)) {
      std::string name = entry->d_name;
      if (name.compare(0, 8, recordPrefix) != 0) continue;
      // What a run killed while writing its record left behind.
      time_t written = 0;
      if (name.find(tempInfix) != std::string::npos &&
          WrittenAt(Path::Combine(dir, name), written) && written < cutoff)
        unlink(Path::Combine(dir, name).c_str());
      for (const char* suffix : {recordSuffix, lockSuffix})
        if (EndsWith(name, suffix))
          names.insert(name.substr(0, name.size() - strlen(suffix)));
    }
    closedir(d);
  }
  for (const std::string& name : names) {
    const std::string base = Path::Combine(dir, name);
    if (base == keepBasePath || !PastRetention(base, cutoff)) continue;
    try {
      ScopedFd lock(TryLock(base + lockSuffix));
      // Looked at again under the lock: a run may have written the record
      // since.
      if (!lock.IsOpen() || !PastRetention(base, cutoff)) continue;
      RequestRecord record;
      const bool hasRecord = LoadRecordFile(base + recordSuffix, record);
      if (hasRecord && !IsSettled(record)) continue;
      if (hasRecord) unlink((base + recordSuffix).c_str());
      unlink((base + lockSuffix).c_str());  // while held: see TryLock
    } catch (const DriverException& e) {
      log.LogMessage(DBG_LOG, "Request record not pruned: " + e.Message, true);
    }
  }
}

}  // namespace

std::string RequestStore_BasePath(const std::string& port, const std::string& id) {
  return Path::Combine(
      RequestStateDir(),
      recordPrefix + Format("%016llx", (unsigned long long)Fnv1a64(port + "\n" + id)));
}

std::string RequestStore_RecordPath(const std::string& basePath) {
  return basePath + recordSuffix;
}

bool RequestStore_Load(const std::string& basePath, RequestRecord& record) {
  return LoadRecordFile(basePath + recordSuffix, record);
}

void RequestStore_Save(const std::string& basePath, const RequestRecord& record,
                       Durability durability) {
  SaveRecord(basePath, record, durability);
}

int RequestStore_TryLock(const std::string& basePath) {
  return TryLock(basePath + lockSuffix);
}

void RequestStore_Prune(const std::string& keepBasePath, int retentionDays, Logger& log) {
  PruneRecords(keepBasePath, retentionDays, log);
}

}  // namespace zkr
