#include "run/RequestRecord.h"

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
#include <vector>

#include "base/Commands.h"
#include "base/Common.h"
#include "base/DriverException.h"
#include "base/Globals.h"
#include "base/Scoped.h"
#include "config/Config.h"
#include "config/Defaults.h"
#include "fiscal/FiscalCommandProcessor.h"
#include "link/ECR.h"
#include "log/Logger.h"
#include "posix/Signals.h"

namespace zkr {

// ---- Digest ----------------------------------------------------------------

namespace {

constexpr DWORD sha256K[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4,
    0xab1c5ed5, 0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe,
    0x9bdc06a7, 0xc19bf174, 0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f,
    0x4a7484aa, 0x5cb0a9dc, 0x76f988da, 0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7,
    0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967, 0x27b70a85, 0x2e1b2138, 0x4d2c6dfc,
    0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85, 0xa2bfe8a1, 0xa81a664b,
    0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070, 0x19a4c116,
    0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7,
    0xc67178f2};

DWORD Rotr(DWORD x, int n) { return (x >> n) | (x << (32 - n)); }

void Sha256Block(DWORD h[8], const BYTE* block) {
  DWORD w[64];
  for (size_t i = 0; i < 16; ++i)
    w[i] = DWORD(block[4 * i]) << 24 | DWORD(block[4 * i + 1]) << 16 |
           DWORD(block[4 * i + 2]) << 8 | DWORD(block[4 * i + 3]);
  for (int i = 16; i < 64; ++i) {
    DWORD s0 = Rotr(w[i - 15], 7) ^ Rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
    DWORD s1 = Rotr(w[i - 2], 17) ^ Rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
    w[i] = w[i - 16] + s0 + w[i - 7] + s1;
  }
  DWORD a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], k = h[7];
  for (int i = 0; i < 64; ++i) {
    DWORD t1 = k + (Rotr(e, 6) ^ Rotr(e, 11) ^ Rotr(e, 25)) + ((e & f) ^ (~e & g)) +
               sha256K[i] + w[i];
    DWORD t2 = (Rotr(a, 2) ^ Rotr(a, 13) ^ Rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
    k = g;
    g = f;
    f = e;
    e = d + t1;
    d = c;
    c = b;
    b = a;
    a = t1 + t2;
  }
  h[0] += a;
  h[1] += b;
  h[2] += c;
  h[3] += d;
  h[4] += e;
  h[5] += f;
  h[6] += g;
  h[7] += k;
}

// FNV-1a, 64 bits: the request's file name from its port and ID.
UINT64 Fnv1a64(const std::string& text) {
  UINT64 hash = 0xcbf29ce484222325ULL;
  for (char c : text) {
    hash ^= BYTE(c);
    hash *= 0x100000001b3ULL;
  }
  return hash;
}

}  // namespace

std::string Sha256Hex(const std::string& data) {
  DWORD h[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  std::string padded = data;
  padded += char(0x80);
  while (padded.size() % 64 != 56) padded += char(0);
  UINT64 bits = UINT64(data.size()) * 8;
  for (int i = 7; i >= 0; --i) padded += char(BYTE(bits >> (8 * i)));
  for (size_t i = 0; i < padded.size(); i += 64)
    Sha256Block(h, reinterpret_cast<const BYTE*>(padded.data() + i));
  std::string hex;
  for (DWORD word : h) hex += Format("%08x", word);
  return hex;
}

// ---- The ID and the file ---------------------------------------------------

namespace {

bool IsAsciiAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

}  // namespace

bool RequestId_IsValid(const std::string& id) {
  if (id.empty() || id.size() > 64 || !IsAsciiAlnum(id[0])) return false;
  for (char c : id)
    if (!IsAsciiAlnum(c) && c != '.' && c != '_' && c != '-' && c != ':') return false;
  return true;
}

std::string RequestId_WhyNotOneReceipt(const FiscalCommandFile& commands) {
  bool items = false;
  bool tenders = false;
  for (int i = 0; i < commands.GetCommandCount(); ++i) {
    const std::string name = commands.GetCommand(i).GetCommand();
    const std::string where = Format(" (line: %d)", commands.GetCommandLineNumber(i));
    CommandRole role = CommandRole::Status;
    if (!FiscalCommandProcessor_FindRole(name, role))
      return name + " makes no receipt" + where;
    switch (role) {
      case CommandRole::DrawerDisplay:  // prints nothing, may stand anywhere
        break;
      case CommandRole::Tender:
        if (!items) return "a tender before any sale or return" + where;
        tenders = true;
        break;
      case CommandRole::Item:
      case CommandRole::ReceiptLine:
        if (tenders) return name + " after the tenders starts another receipt" + where;
        if (role == CommandRole::Item) items = true;
        break;
      default:
        return name + " makes no receipt" + where;
    }
  }
  if (!items) return "no sale or return";
  if (!tenders) return "the receipt is not closed by a tender";
  return "";
}

// ---- The record as text ----------------------------------------------------

namespace {

std::string Escape(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '\n')
      out += "\\n";
    else if (c == '\r')
      out += "\\r";
    else
      out += c;
  }
  return out;
}

std::string Unescape(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\' || i + 1 == text.size()) {
      out += text[i];
      continue;
    }
    char next = text[++i];
    out += next == 'n' ? '\n' : next == 'r' ? '\r' : next;
  }
  return out;
}

void AddStatus(std::string& text, const std::string& prefix, const RequestStatus& s) {
  if (!s.taken) return;
  text += prefix + "ReceiptNumber=" + Format("%lld", (long long)s.receiptNumber) + "\n";
  text += prefix + "ReceiptOpen=" + (s.receiptOpen ? "1" : "0") + "\n";
  text += prefix + "FiscalMode=" + (s.fiscalMode ? "1" : "0") + "\n";
  text += prefix + "LastSeq=" + Format("%u", unsigned(s.lastSeq)) + "\n";
}

bool ToNumber(const std::string& text, long long& number) {
  if (text.empty()) return false;
  char* end = nullptr;
  errno = 0;
  number = strtoll(text.c_str(), &end, 10);
  return errno == 0 && *end == '\0';
}

// One "key=value" line into the record; false for an unknown key or a bad number.
bool SetField(RequestRecord& r, const std::string& key, const std::string& value) {
  if (key == "Id") {
    r.id = value;
    return true;
  }
  if (key == "Port") {
    r.port = value;
    return true;
  }
  if (key == "Digest") {
    r.digest = value;
    return true;
  }
  if (key == "Result") {
    r.result = Unescape(value);
    return true;
  }
  long long n = 0;
  if (!ToNumber(value, n)) return false;
  struct {
    const char* prefix;
    RequestStatus* status;
  } statuses[] = {{"Connection", &r.atConnection}, {"BeforeLeaving", &r.beforeLeaving}};
  for (auto& s : statuses) {
    const std::string prefix = s.prefix;
    if (key.compare(0, prefix.size(), prefix) != 0) continue;
    const std::string field = key.substr(prefix.size());
    s.status->taken = true;
    if (field == "ReceiptNumber")
      s.status->receiptNumber = n;
    else if (field == "ReceiptOpen")
      s.status->receiptOpen = n != 0;
    else if (field == "FiscalMode")
      s.status->fiscalMode = n != 0;
    else if (field == "LastSeq")
      s.status->lastSeq = WORD(n);
    else
      return false;
    return true;
  }
  if (key == "FirstSeq")
    r.firstSeq = WORD(n);
  else if (key == "NextSeq")
    r.nextSeq = WORD(n);
  else if (key == "FirstFiscalSeq")
    r.firstFiscalSeq = WORD(n);
  else if (key == "LastAckedSeq")
    r.lastAckedSeq = WORD(n);
  else if (key == "LastAckedCommand")
    r.lastAckedCmd = BYTE(n);
  else if (key == "ResultCode")
    r.resultCode = int(n);
  else if (key == "Verdict")
    r.verdict = RequestVerdict(n);
  else if (key == "VerdictReceipt")
    r.verdictReceipt = n;
  else
    return false;
  return true;
}

}  // namespace

std::string FormatRequestRecord(const RequestRecord& r) {
  std::string text =
      "Id=" + r.id + "\nPort=" + Escape(r.port) + "\nDigest=" + r.digest + "\n";
  AddStatus(text, "Connection", r.atConnection);
  text += Format("FirstSeq=%u\nNextSeq=%u\nFirstFiscalSeq=%u\n", unsigned(r.firstSeq),
                 unsigned(r.nextSeq), unsigned(r.firstFiscalSeq));
  text += Format("LastAckedSeq=%u\nLastAckedCommand=%u\n", unsigned(r.lastAckedSeq),
                 unsigned(r.lastAckedCmd));
  AddStatus(text, "BeforeLeaving", r.beforeLeaving);
  text += Format("ResultCode=%d\n", r.resultCode);
  text += "Result=" + Escape(r.result) + "\n";
  text += Format("Verdict=%d\nVerdictReceipt=%lld\n", int(r.verdict),
                 (long long)r.verdictReceipt);
  return text;
}

bool ParseRequestRecord(const std::string& text, RequestRecord& record) {
  RequestRecord r;
  size_t start = 0;
  bool ended = false;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) return false;  // cut short: no record
    const std::string line = text.substr(start, end - start);
    start = end + 1;
    size_t eq = line.find('=');
    if (eq == std::string::npos || !SetField(r, line.substr(0, eq), line.substr(eq + 1)))
      return false;
    ended = line.compare(0, 15, "VerdictReceipt=") == 0;
  }
  if (!ended || r.id.empty()) return false;
  r.port = Unescape(r.port);
  record = r;
  return true;
}

// ---- The decision ----------------------------------------------------------

namespace {

// Sequence numbers run 1..0xFFFE and then start at 1 again.
int SeqDistance(WORD from, WORD to) {
  constexpr int cycle = 0xFFFE;
  return ((int(to) - 1) - (int(from) - 1) + cycle) % cycle;
}

bool SeqInRange(WORD seq, WORD first, WORD last) {
  if (first == 0 || seq == 0) return false;
  return SeqDistance(first, seq) <= SeqDistance(first, last);
}

// The register's last number shows that no fiscal command of this run
// reached it: it is the one it had at connection, or one of this run's
// numbers before its first fiscal command.
bool NoFiscalCommandArrived(const RequestRecord& r, WORD lastSeq) {
  if (r.firstFiscalSeq == 0) return true;  // none was ever sent
  if (lastSeq == r.atConnection.lastSeq) return true;
  return SeqInRange(lastSeq, r.firstSeq, r.firstFiscalSeq) && lastSeq != r.firstFiscalSeq;
}

RequestDecision Decision(RequestDecisionKind kind, INT64 receiptNumber = 0) {
  RequestDecision d;
  d.kind = kind;
  d.receiptNumber = receiptNumber;
  return d;
}

}  // namespace

RequestDecision DecideRequest(const RequestRecord* record, const std::string& digest,
                              const RequestStatus& now) {
  if (record == nullptr) return Decision(RequestDecision_RunAsNew);
  const RequestRecord& r = *record;
  const bool settledDecision = r.verdict == RequestVerdict_Open ||
                               r.verdict == RequestVerdict_Undecided ||
                               r.verdict == RequestVerdict_Printed;
  const bool notSent = !settledDecision && (r.resultCode == 1 || r.resultCode == 2);
  if (notSent) return Decision(RequestDecision_RunAsNew);
  const bool mayHaveReached =
      settledDecision || r.resultCode == 0 || r.firstFiscalSeq != 0;
  if (!mayHaveReached) return Decision(RequestDecision_RunAsNew);
  if (digest != r.digest) return Decision(RequestDecision_OtherFile);
  if (r.verdict == RequestVerdict_Open)
    return Decision(RequestDecision_Open, r.verdictReceipt);
  if (r.verdict == RequestVerdict_Undecided)
    return Decision(RequestDecision_CannotDecide);
  if (r.resultCode == 0) {
    RequestDecision d = Decision(RequestDecision_Repeat);
    d.result = r.result;
    return d;
  }

  // Ended 101 or not at all: only a status nobody else can have changed
  // counts, read before this run left fiscal mode, or now while the register
  // is still in it and its last frame was this run's.
  const RequestStatus* evidence = nullptr;
  if (r.beforeLeaving.taken)
    evidence = &r.beforeLeaving;
  else if (now.fiscalMode && SeqInRange(now.lastSeq, r.firstSeq, r.nextSeq))
    evidence = &now;
  if (evidence == nullptr) {
    if (NoFiscalCommandArrived(r, now.lastSeq)) return Decision(RequestDecision_RunAsNew);
    return Decision(RequestDecision_CannotDecide);
  }
  const INT64 before = r.atConnection.receiptNumber;
  if (evidence->receiptNumber == before + 1)
    return Decision(
        evidence->receiptOpen ? RequestDecision_Open : RequestDecision_Printed,
        evidence->receiptNumber);
  if (evidence->receiptNumber == before && !evidence->receiptOpen)
    return Decision(RequestDecision_RunAsNew);
  return Decision(RequestDecision_CannotDecide);
}

// ---- Files of the state directory ------------------------------------------

std::string RequestStateDir() {
  const char* dir = getenv(stateDirEnvVar);
  return dir != nullptr && *dir != '\0' ? std::string(dir)
                                        : std::string(linuxStateDirPath);
}

namespace {

constexpr const char* recordPrefix = "request-";
constexpr const char* recordSuffix = ".rec";
constexpr const char* lockSuffix = ".lock";
constexpr const char* tempSuffix = ".tmp";

// The request of this run.
struct Request {
  bool active = false;
  std::string id;
  std::string port;
  std::string basePath;  // the state directory and the request's file name, no suffix
  int lockFd = -1;
  bool hadRecord = false;
  RequestRecord stored;  // as loaded, when hadRecord
  std::string digest;
  bool running = false;   // this run makes a new attempt and records it
  RequestRecord record;   // the attempt's record
  Logger* log = nullptr;  // the run's logs, set while active
};
Request request;

std::string PortKey(const Config& config) {
  if (config.SelectsEthernet()) return "udp:" + config.ipAddress + ":" + config.udpPort;
  const std::string& device = config.comDevice;
  if (!device.empty()) return "serial:" + device;
  return Format("serial:ComNumber %d", config.comNumber);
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

void SyncDirectory(const std::string& dir) {
  ScopedFd dirFd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dirFd.Get() < 0 || fsync(dirFd.Get()) != 0)
    ThrowRecordError("Can't sync directory", dir);
}

// How far a record written must survive a power cut.
enum Durability {
  // The record, or the one it replaced, whole: the directory is not synced.
  // For progress, whose loss only leaves a resend less sure of the outcome.
  Durability_WholeFile,
  Durability_Durable,  // this record
};

// Replaces the record: a temporary file written and synced, renamed over the
// record, and the directory synced when the record must stay. Links are
// never followed.
void SaveRecord(const RequestRecord& record, Durability durability = Durability_Durable) {
  const std::string path = request.basePath + recordSuffix;
  const std::string temp = request.basePath + tempSuffix;
  unlink(temp.c_str());  // what a run that was killed while writing left
  ScopedFd fd(
      open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0664));
  if (fd.Get() < 0) ThrowRecordError("Can't create request record", temp);
  if (fchmod(fd.Get(), 0664) != 0 || !WriteAll(fd.Get(), FormatRequestRecord(record)) ||
      fsync(fd.Get()) != 0 || fd.Close() != 0) {
    int error = errno != 0 ? errno : EIO;
    unlink(temp.c_str());
    errno = error;
    ThrowRecordError("Can't write request record", temp);
  }
  if (rename(temp.c_str(), path.c_str()) != 0) {
    int error = errno;
    unlink(temp.c_str());
    errno = error;
    ThrowRecordError("Can't write request record", path);
  }
  if (durability == Durability_Durable) SyncDirectory(RequestStateDir());
}

// Locks `lockPath`, taken over only while the name still names the file
// locked (a pruning run may remove it meanwhile). -1 when another run holds it.
int TryLock(const std::string& lockPath) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    OwnFile file = OpenOwnFile(lockPath, O_RDWR);
    if (file.fd < 0) {
      if (file.error == 0)
        throw DriverException("Request lock '" + lockPath + "' is not a regular file",
                              ERR_REQUEST_RECORD);
      errno = file.error;
      ThrowRecordError("Can't open request lock", lockPath);
    }
    if (flock(file.fd, LOCK_EX | LOCK_NB) != 0) {
      int error = errno;
      close(file.fd);
      if (error == EWOULDBLOCK) return -1;
      errno = error;
      ThrowRecordError("Can't lock request lock", lockPath);
    }
    struct stat held, named;
    if (fstat(file.fd, &held) == 0 && lstat(lockPath.c_str(), &named) == 0 &&
        held.st_dev == named.st_dev && held.st_ino == named.st_ino)
      return file.fd;
    close(file.fd);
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

// Removes the settled records (with their locks) not written for the
// retention, and the locks of calls that left no record; a record still
// unsettled stays however old.
void PruneRecords(int days) {
  if (days <= 0) return;
  const std::string dir = RequestStateDir();
  std::set<std::string> names;
  {
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return;
    while (dirent* entry = readdir(d)) {
      std::string name = entry->d_name;
      if (name.compare(0, 8, recordPrefix) != 0) continue;
      for (const char* suffix : {recordSuffix, lockSuffix})
        if (EndsWith(name, suffix))
          names.insert(name.substr(0, name.size() - strlen(suffix)));
    }
    closedir(d);
  }
  const time_t cutoff = time(nullptr) - time_t(days) * 24 * 60 * 60;
  for (const std::string& name : names) {
    const std::string base = Path::Combine(dir, name);
    if (base == request.basePath || !PastRetention(base, cutoff)) continue;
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
      request.log->LogMessage(DBG_LOG, "Request record not pruned: " + e.Message, true);
    }
  }
}

RequestStatus ToRequestStatus(const EcrStatus& status, WORD lastSeq) {
  RequestStatus s;
  s.taken = true;
  s.receiptNumber = INT64(status.receiptNumber);
  s.receiptOpen = status.receiptInProgress;
  s.fiscalMode = status.inFiscalMode;
  s.lastSeq = lastSeq;
  return s;
}

std::string SuccessBody(bool oldResultFileFormat, INT64 receiptNumber) {
  const std::string number = Format("%lld", (long long)receiptNumber);
  return oldResultFileFormat ? "OK\nReceiptNo: " + number
                             : "Message=OK\nLastReceiptNo=" + number;
}

}  // namespace

void RequestRun_Begin(const std::string& id, const Config& config, Logger& log) {
  RequestRun_End();
  if (id.empty()) return;
  request.log = &log;
  request.id = id;
  request.port = PortKey(config);
  const std::string dir = RequestStateDir();
  request.basePath = Path::Combine(
      dir, recordPrefix + Format("%016llx", (unsigned long long)Fnv1a64(
                                                request.port + "\n" + request.id)));
  const int waitSeconds = config.requestLockWait;
  const std::string lockPath = request.basePath + lockSuffix;
  for (int waited = 0;; waited += 50) {
    request.lockFd = TryLock(lockPath);
    if (request.lockFd >= 0) break;
    if (waited >= waitSeconds * 1000)
      throw DriverException("Request " + id + " is being worked on by another run",
                            ERR_REQUEST_BUSY);
    ThrowIfInterrupted();  // a POS that gave up on the call
    SleepUnlessInterrupted(50);
  }
  request.active = true;
  PruneRecords(config.requestRetentionDays);
  request.hadRecord = LoadRecordFile(request.basePath + recordSuffix, request.stored);
  if (request.hadRecord &&
      (request.stored.id != id || request.stored.port != request.port))
    throw DriverException("Request record '" + request.basePath + recordSuffix +
                              "' belongs to another request",
                          ERR_REQUEST_RECORD);
}

void RequestRun_CheckFile(const FiscalCommandFile& commands) {
  if (!request.active) return;
  const std::string why = RequestId_WhyNotOneReceipt(commands);
  if (!why.empty())
    throw DriverException(
        "A request ID is only for a file that makes one receipt: " + why,
        ERR_REQUEST_NOT_ONE_RECEIPT);
  ScopedFd fd(open(commands.FileName.c_str(), O_RDONLY | O_CLOEXEC));
  std::string text;
  if (fd.Get() < 0 || !ReadAll(fd.Get(), text))
    ThrowRecordError("Can't read file", commands.FileName);
  request.digest = Sha256Hex(text);
}

bool RequestRun_Settle(const EcrStatus& status, bool oldResultFileFormat,
                       std::string& resultBody) {
  if (!request.active) return false;
  const RequestStatus now = ToRequestStatus(status, GetInFrameSeqNumber());
  const RequestDecision d =
      DecideRequest(request.hadRecord ? &request.stored : nullptr, request.digest, now);
  RequestRecord& stored = request.stored;
  switch (d.kind) {
    case RequestDecision_RunAsNew:
      break;
    case RequestDecision_Repeat:
      resultBody = d.result;
      if (!oldResultFileFormat) resultBody += "\nRepeated=1";
      return true;
    case RequestDecision_Printed:
      stored.verdict = RequestVerdict_Printed;
      stored.verdictReceipt = d.receiptNumber;
      stored.resultCode = 0;
      stored.result = SuccessBody(oldResultFileFormat, d.receiptNumber);
      SaveRecord(stored);
      resultBody = stored.result;
      if (!oldResultFileFormat) resultBody += "\nRepeated=1";
      return true;
    case RequestDecision_Open:
      stored.verdict = RequestVerdict_Open;
      stored.verdictReceipt = d.receiptNumber;
      SaveRecord(stored);
      throw DriverException(
          Format("Receipt %lld of this request is open", (long long)d.receiptNumber),
          ERR_REQUEST_RECEIPT_OPEN);
    case RequestDecision_CannotDecide:
      stored.verdict = RequestVerdict_Undecided;
      SaveRecord(stored);
      throw DriverException("the outcome of request " + request.id +
                                " cannot be decided - check the register",
                            ERR_REQUEST_UNDECIDED);
    case RequestDecision_OtherFile:
      State = STATE_SYNCHECK;
      throw DriverException("request ID already used for another command file",
                            ERR_REQUEST_OTHER_FILE);
  }
  RequestRecord& r = request.record;
  r = RequestRecord();
  r.id = request.id;
  r.port = request.port;
  r.digest = request.digest;
  r.atConnection = now;
  r.firstSeq = GetOutFrameSeqNumber();
  r.nextSeq = r.firstSeq;
  SaveRecord(r);
  request.running = true;
  return false;
}

void RequestRun_Finish(int resultCode, const std::string& resultBody) {
  if (!request.running) return;
  request.record.resultCode = resultCode;
  request.record.result = resultBody;
  request.running = false;
  try {
    SaveRecord(request.record);
  } catch (const DriverException& e) {
    // The outcome stands; a resend settles it from the status on record.
    request.log->LogMessage(ALL_LOGS, e.Message, true);
  }
}

void RequestRun_End() {
  if (request.lockFd >= 0) close(request.lockFd);
  request = Request();
}

void EcrDevice_Request::SendCommand(BYTE cmd, const BUF& cmdData, bool fiscalCommand) {
  if (!request.running) {
    inner_.SendCommand(cmd, cmdData, fiscalCommand);
    return;
  }
  RequestRecord& r = request.record;
  const bool leaving = cmd == CMD_EXIT_FISCAL_MODE;
  try {
    bool changed = false;
    if (leaving) {
      // The last status that only this run can have made: the keyboard is
      // locked until fiscal mode is left.
      r.beforeLeaving = ToRequestStatus(inner_.Status(), GetInFrameSeqNumber());
      changed = true;
    }
    // Every number this command may go out under is on record before it does.
    const WORD seq = GetOutFrameSeqNumber();
    if (fiscalCommand && r.firstFiscalSeq == 0) {
      r.firstFiscalSeq = seq;
      changed = true;
    }
    if (!SeqInRange(seq, r.firstSeq, r.nextSeq)) {
      r.nextSeq = seq;
      changed = true;
    }
    if (changed) SaveRecord(r);
  } catch (const DriverException& e) {
    // Fiscal mode is left all the same: a record without this status only
    // leaves a resend undecided.
    if (!leaving) throw;
    r.beforeLeaving = RequestStatus();
    request.log->LogMessage(ALL_LOGS, e.Message, true);
  }
  const WORD seq = GetOutFrameSeqNumber();
  inner_.SendCommand(cmd, cmdData, fiscalCommand);
  r.lastAckedSeq = seq;
  r.lastAckedCmd = cmd;
  // The next command's number counts as sent from here on, so that it needs
  // no write of its own before it goes out.
  r.nextSeq = GetOutFrameSeqNumber();
  try {
    // Lost in a power cut, the progress leaves the range it showed shorter:
    // a resend may then find the outcome undecided, never wrongly decided.
    SaveRecord(r, Durability_WholeFile);
  } catch (const DriverException& e) {
    if (!leaving) throw;
    request.log->LogMessage(ALL_LOGS, e.Message, true);
  }
}

}  // namespace zkr
