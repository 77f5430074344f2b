#include "run/RequestStore.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "base/Common.h"
#include "base/DriverException.h"
#include "base/Scoped.h"
#include "config/Defaults.h"
#include "posix/AtomicFile.h"
#include "posix/LockedFile.h"
#include "run/RequestRules.h"

namespace zkr {

std::string RequestStateDir() {
  const char* dir = getenv(stateDirEnvVar);
  return dir != nullptr && *dir != '\0' ? std::string(dir)
                                        : std::string(linuxStateDirPath);
}

namespace {

constexpr const char* recordPrefix = "request-";
// A register's marker: this, a name made from the port, this suffix.
constexpr const char* markerPrefix = "register-";
constexpr const char* markerSuffix = ".unsettled";
constexpr const char* recordSuffix = ".rec";
constexpr const char* lockSuffix = ".lock";
// A record being written: the request's name, this, six random characters.
constexpr const char* tempInfix = ".tmp.";
// Written when the records were last pruned: at most once a day.
constexpr const char* pruneStampName = "prune.stamp";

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

// Removes one request's files when they are past the retention and
// settled; looked at again under the request's lock, since a run may have
// written the record meanwhile.
void PruneRequest(const std::string& base, time_t cutoff, Logger& log) {
  try {
    ScopedFd lock(TryLock(base + lockSuffix));
    if (!lock.IsOpen() || !PastRetention(base, cutoff)) return;
    RequestRecord record;
    const bool hasRecord = LoadRecordFile(base + recordSuffix, record);
    if (hasRecord && !IsSettled(record)) return;
    if (hasRecord) unlink((base + recordSuffix).c_str());
    unlink((base + lockSuffix).c_str());  // while held: see TryLock
  } catch (const DriverException& e) {
    log.LogMessage(DBG_LOG, "Request record not pruned: " + e.Message, true);
  }
}

// Whether a day has passed since the last pruning; if so, the stamp is
// renewed first, so that of the runs starting together only one prunes. A
// stamp that cannot be made leaves every run pruning, as before there was
// one.
bool PruningDue(const std::string& dir) {
  const std::string stamp = Path::Combine(dir, pruneStampName);
  ScopedFd fd(
      open(stamp.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0664));
  if (!fd.IsOpen()) return true;
  if (flock(fd.Get(), LOCK_EX | LOCK_NB) != 0) return false;  // another run looks
  struct stat st;
  const time_t now = time(nullptr);
  if (fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode)) return true;
  constexpr time_t day = time_t(24) * 60 * 60;
  const bool recent = st.st_size > 0 && st.st_mtime <= now && now - st.st_mtime < day;
  if (recent) return false;
  if (pwrite(fd.Get(), "1", 1, 0) != 1) return true;
  futimens(fd.Get(), nullptr);
  return true;
}

void PruneRecords(const std::string& keepBasePath, int days, Logger& log) {
  if (days <= 0) return;
  const std::string dir = RequestStateDir();
  if (!PruningDue(dir)) return;
  const time_t cutoff = time(nullptr) - time_t(days) * 24 * 60 * 60;
  // One entry at a time, as the directory lists them: a request is looked
  // at by its record, or by its lock when it has no record.
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return;
  while (dirent* entry = readdir(d)) {
    const std::string name = entry->d_name;
    if (name.compare(0, 8, recordPrefix) != 0) continue;
    const std::string path = Path::Combine(dir, name);
    // What a run killed while writing its record left behind.
    time_t written = 0;
    if (name.find(tempInfix) != std::string::npos) {
      if (WrittenAt(path, written) && written < cutoff) unlink(path.c_str());
      continue;
    }
    std::string base;
    if (EndsWith(name, recordSuffix)) {
      base = path.substr(0, path.size() - strlen(recordSuffix));
    } else if (EndsWith(name, lockSuffix)) {
      base = path.substr(0, path.size() - strlen(lockSuffix));
      struct stat st;
      if (lstat((base + recordSuffix).c_str(), &st) == 0) continue;  // by its record
    } else {
      continue;
    }
    if (base == keepBasePath || !PastRetention(base, cutoff)) continue;
    PruneRequest(base, cutoff, log);
  }
  closedir(d);
}

std::string MarkerPath(const std::string& port) {
  return Path::Combine(
      RequestStateDir(),
      markerPrefix + Format("%016llx", (unsigned long long)Fnv1a64(port)) + markerSuffix);
}

// The marker's text, false with errno set when it cannot be read.
bool ReadMarker(const std::string& path, std::string& text) {
  ScopedFd fd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st;
  if (fd.Get() < 0 || fstat(fd.Get(), &st) != 0) return false;
  if (!S_ISREG(st.st_mode)) {
    errno = EINVAL;
    return false;
  }
  return ReadAll(fd.Get(), text);
}

}  // namespace

std::string RequestStore_PortKey(const Config& config) {
  if (config.SelectsEthernet()) return "udp:" + config.ipAddress + ":" + config.udpPort;
  std::string device = config.comDevice;
  if (device.empty()) return Format("serial:ComNumber %d", config.comNumber);
  // A device that is not there (yet) is known by the name it was given.
  char real[PATH_MAX];
  if (realpath(device.c_str(), real) != nullptr) device = real;
  return "serial:" + device;
}

std::string RequestStore_UnsettledRequest(const std::string& port, Logger* log) {
  const std::string path = MarkerPath(port);
  std::string id;
  std::string why;
  if (!ReadMarker(path, id)) {
    if (errno == ENOENT) return "";
    why = GetSystemErrorMessage("Can't read register marker '" + path + "'");
  } else if (RequestId_IsValid(id)) {
    return id;
  } else {
    why = "Register marker '" + path + "' names no request";
  }
  LogTo(log, ALL_LOGS, why + "; the run goes on without it", true);
  return "";
}

void RequestStore_MarkUnsettled(const std::string& port, const std::string& id) {
  const std::string path = MarkerPath(port);
  ReplaceFailure failure;
  if (ReplaceFileAtomically(path, id, 0664, DirectorySync_Required, failure,
                            path + tempInfix))
    return;
  errno = failure.error;
  ThrowRecordError("Can't write register marker", failure.path);
}

void RequestStore_ClearUnsettled(const std::string& port, const std::string& id,
                                 Logger* log) {
  const std::string path = MarkerPath(port);
  std::string named;
  if (!ReadMarker(path, named) || named != id) return;
  if (unlink(path.c_str()) != 0 && errno != ENOENT)
    LogTo(log, ALL_LOGS, GetSystemErrorMessage("Can't remove '" + path + "'"), true);
}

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
