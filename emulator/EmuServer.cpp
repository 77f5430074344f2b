#include "EmuServer.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "EmuControl.h"
#include "EmuFaults.h"
#include "EmuFrames.h"
#include "EmuJournal.h"
#include "EmuLine.h"
#include "EmuPaper.h"
#include "EmuRegister.h"
#include "EmuStateFile.h"
#include "base/Commands.h"
#include "base/DriverException.h"
#include "base/EcrComm.h"
#include "base/Scoped.h"

namespace zkr::emu {

namespace {

constexpr int maxResends = 20;  // of one status or EOF frame the driver refuses
constexpr BYTE staleBytes[] = {0x00, 0x00, 0x00};
constexpr BYTE noiseBytes[] = {0xFF, 0x5A, 0x00, 0xA5};

EmuConfig serverConfig;
ScopedFile commandsLog;
ScopedFile faultLog;

// Frames of each target and command code since the driver opened the port.
std::map<std::pair<FaultTarget, BYTE>, long> sessionFrames;
long session = 0;

WORD lastSeq = 0;  // of the last command data frame received
WORD lastExecutedSeq = 0;
bool hasExecuted = false;
// The same numbers as they stood before the last data frame received: what
// a stale status frame shows and a register that loses its last step keeps.
WORD previousSeq = 0;
WORD previousExecutedSeq = 0;
bool previousHasExecuted = false;

// Until when every request is answered BSY (a `bsy=MS` fault).
long long busyUntilNs = 0;

long commandsExecuted = 0;
long duplicates = 0;
long refusals = 0;
long statusReads = 0;

std::string Hex(const BUF& bytes) {
  static const char digits[] = "0123456789ABCDEF";
  std::string text;
  for (DWORD i = 0; i < bytes.GetSize(); ++i) {
    text += digits[bytes[i] >> 4];
    text += digits[bytes[i] & 0x0F];
  }
  return text.empty() ? "-" : text;
}

std::string StateJson() {
  RegisterSnapshot r = Register_Snapshot();
  const LineCounters& line = Line_Counters();
  char text[2048];
  snprintf(
      text, sizeof text,
      "{\"fiscal_mode\": %s, \"keylock\": %d, \"receipt_open\": %s, \"receipt_number\": "
      "%ld, "
      "\"subtotal\": \"%s\", \"last_result\": %d, \"last_seq\": %d, "
      "\"commands_executed\": %ld, \"duplicates\": %ld, \"refusals\": %ld, "
      "\"frames_in\": %ld, \"frames_out\": %ld, \"bytes_in\": %ld, \"bytes_out\": %ld, "
      "\"faults_injected\": %ld, \"receipts_closed\": %ld, \"grand_total\": \"%s\", "
      "\"status_reads\": %ld, \"paper_end\": %d, \"printer_error\": %s, "
      "\"drawer_openings\": %ld, \"display_on\": %s, \"reports\": %ld, \"z_reports\": "
      "%ld}",
      r.fiscalMode ? "true" : "false", r.keylock, r.receiptOpen ? "true" : "false",
      r.receiptNumber, MoneyText(r.subtotal).c_str(), r.lastResult, lastSeq,
      commandsExecuted, duplicates, refusals, line.framesIn, line.framesOut, line.bytesIn,
      line.bytesOut, Faults_Injected(), r.receiptsClosed, MoneyText(r.grandTotal).c_str(),
      statusReads, r.paperEnd, r.printerError ? "true" : "false", r.drawerOpenings,
      r.displayOn ? "true" : "false", r.reports, r.zNumber);
  // What a restart takes back besides (Server_Init).
  std::string json(text, strlen(text) - 1);
  json += ", \"last_executed_seq\": " +
          (hasExecuted ? std::to_string(lastExecutedSeq) : std::string("null"));
  // How many times a driver has opened the line: a peer that must not write
  // before the register listens waits for this to grow.
  json += ", \"sessions\": " + std::to_string(Line_SessionCount());
  return json + Register_MemoryJson() + "}";
}

// The register's memory and the counters of the commands, from the state
// file an earlier run left; the counters of the line and of the faults
// start again with every run.
bool RestoreState(const StateValues& values, std::string& error) {
  if (!Register_Restore(values, error)) return false;
  StateRecall r(values, error);
  int seq = lastSeq;
  r.Number("last_seq", 0, 0xFFFF, seq);
  lastSeq = WORD(seq);
  r.Value("last_executed_seq", [](const std::string& v) {
    hasExecuted = v != "null";
    char* end = nullptr;
    long n = hasExecuted ? strtol(v.c_str(), &end, 10) : 0;
    lastExecutedSeq = WORD(n);
    return !hasExecuted || (!v.empty() && *end == '\0' && n >= 0 && n <= 0xFFFF);
  });
  r.Number("commands_executed", 0, LONG_MAX, commandsExecuted);
  r.Number("duplicates", 0, LONG_MAX, duplicates);
  r.Number("refusals", 0, LONG_MAX, refusals);
  r.Number("status_reads", 0, LONG_MAX, statusReads);
  return r.Ok();
}

// The state file is written by its own thread; see Send for when it is sure
// to be on disk.
void WriteState() { StateFile_Write(StateJson()); }

void LogCommand(const char* outcome, BYTE code, WORD seq, const BUF& data) {
  if (!commandsLog) return;
  fprintf(commandsLog.get(), "%s %02X %u %s\n", outcome, code, unsigned(seq),
          Hex(data).c_str());
  fflush(commandsLog.get());
}

// The fault for the next frame of `target`. Each fault injected goes to the
// fault log as the number of command data frames logged before it and the
// scripted fault that plays it again when armed at the opening of the port:
// "3 silence@data/B3:1".
Fault NextFault(FaultTarget target, BYTE code) {
  const long frame = ++sessionFrames[{target, code}];
  Fault fault = Faults_Next(target, code);
  if (faultLog && fault.kind != FaultKind::None) {
    const std::string kind = FaultSpecKind(fault);
    fprintf(faultLog.get(), "%ld %s@%s/%02X:%ld\n",
            commandsExecuted + duplicates + refusals, kind.c_str(),
            FaultTargetName(target), unsigned(code), frame);
    fflush(faultLog.get());
  }
  return fault;
}

// A restart of the register: what it sent and received on the line is
// gone, and so is the number of the last command it ran; a repeat of that
// command now runs again. Receipts and fiscal mode live on.
void Restart() {
  lastSeq = 0;
  lastExecutedSeq = 0;
  hasExecuted = false;
}

// A restart after which the register shows the numbering it had before the
// last data frame: the command it ran last is forgotten and runs again when
// repeated.
void RestartToPrevious() {
  lastSeq = previousSeq;
  lastExecutedSeq = previousExecutedSeq;
  hasExecuted = previousHasExecuted;
}

long long NowNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (long long)ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

bool Busy() { return NowNs() < busyUntilNs; }

// A byte as a receiver at half the baud rate reads it: each of its bits
// spans two of the sender's, so it samples the sender's data bits 2, 4 and
// 6 and then the stop bit and the idle line.
BYTE AtHalfTheRate(BYTE b) {
  return BYTE(0xF8 | ((b >> 2) & 1) | ((b >> 4) & 1) << 1 | ((b >> 6) & 1) << 2);
}

// Sends one frame as the fault says: not at all, damaged, cut short,
// replaced by NAK or BSY, late, after stale bytes, twice, in two pieces,
// with noise behind it, or not at all because the register restarts.
void Transmit(const BUF& frame, const Fault& fault, bool isDataFrame) {
  switch (fault.kind) {
    case FaultKind::Silence:
      return;
    case FaultKind::Restart:
      Restart();
      return;
    case FaultKind::RestartPrev:
      RestartToPrevious();
      return;
    case FaultKind::Dead:
      Line_Dead(fault.delayMs);
      return;
    case FaultKind::DupHeld:
    case FaultKind::NoiseHeld:
      Line_Write(frame, true);
      Line_WriteOnInput(
          fault.kind == FaultKind::DupHeld ? frame : BUF(noiseBytes, sizeof noiseBytes));
      return;
    case FaultKind::Dup:
      if (fault.delayMs > 0) {
        Line_Write(frame, true);
        Line_WriteAfter(frame, fault.delayMs);
        return;
      }
      [[fallthrough]];
    case FaultKind::Noise: {
      // In one write: what follows the frame waits on the line as soon as
      // the driver has read the frame.
      BUF more = frame;
      if (fault.kind == FaultKind::Dup)
        more.AddBUF(frame);
      else
        more.AddBytes(noiseBytes, sizeof noiseBytes);
      Line_Write(more, true);
      return;
    }
    case FaultKind::Split: {
      const DWORD half = frame.GetSize() / 2;
      if (half == 0) break;
      Line_Write(BUF(frame.Data(), half), true);
      if (!Line_Sleep(fault.delayMs)) return;
      Line_Write(BUF(frame.Data() + half, frame.GetSize() - half), false);
      return;
    }
    case FaultKind::Late:
      if (!Line_Sleep(LateDelayMs(fault.delayMs))) return;
      break;
    case FaultKind::Corrupt: {
      BUF damaged = frame;
      if (damaged.GetSize() > 0)
        damaged[CorruptIndex(serverConfig.formatting, damaged, isDataFrame)] ^= 0x01;
      Line_Write(damaged, true);
      return;
    }
    case FaultKind::Cut: {
      DWORD kept = frame.GetSize() - 1;
      if (fault.delayMs > 0 && DWORD(fault.delayMs) < kept) kept = DWORD(fault.delayMs);
      if (frame.GetSize() > 1) Line_Write(BUF(frame.Data(), kept), true);
      return;
    }
    case FaultKind::Drop: {
      BUF rest = frame;
      if (rest.GetSize() > 0) rest.RemoveAt(rest.GetSize() / 2, 1);
      Line_Write(rest, true);
      return;
    }
    case FaultKind::Insert: {
      const BYTE zero = 0x00;
      BUF more(frame.Data(), frame.GetSize() / 2);
      more.AddBytes(&zero, 1);
      more.AddBytes(frame.Data() + frame.GetSize() / 2,
                    frame.GetSize() - frame.GetSize() / 2);
      Line_Write(more, true);
      return;
    }
    case FaultKind::Zero:
    case FaultKind::Baud: {
      BUF garbage = frame;
      for (DWORD i = 0; i < garbage.GetSize(); ++i)
        garbage[i] = fault.kind == FaultKind::Zero ? 0x00 : AtHalfTheRate(garbage[i]);
      Line_Write(garbage, true);
      return;
    }
    case FaultKind::Nak:
      Line_Write(BuildAnswerFrame(serverConfig.formatting, NAK), true);
      return;
    case FaultKind::Bsy:
      if (fault.delayMs > 0) busyUntilNs = NowNs() + fault.delayMs * 1000000LL;
      Line_Write(BuildAnswerFrame(serverConfig.formatting, BSY), true);
      return;
    case FaultKind::Delay:
      if (!Line_Sleep(fault.delayMs)) return;
      break;
    case FaultKind::Stale:
      Line_Write(BUF(staleBytes, sizeof staleBytes), false);
      break;
    case FaultKind::None:
    case FaultKind::Lost:
    case FaultKind::OldSeq:  // the status transfer built the frame with it
      break;
  }
  Line_Write(frame, true);
}

// The state file follows every frame sent, so that it is current while the
// register waits for the driver. It is written while the driver answers and
// the register takes in what comes next; before the last byte of the next
// frame goes out it is on disk (Server_Init), so whoever sees a frame arrive
// finds the state of everything before it.
void Send(const BUF& frame, const Fault& fault, bool isDataFrame) {
  Transmit(frame, fault, isDataFrame);
  WriteState();
}

Fault Answer(FaultTarget target, BYTE code, BYTE answer) {
  Fault fault = NextFault(target, code);
  Send(BuildAnswerFrame(serverConfig.formatting, answer), fault, false);
  return fault;
}

bool IsRequest(const BUF& chunk) {
  Request r;
  return ParseRequestFrame(serverConfig.formatting, chunk, r) == RequestParse::Ok;
}

// The status read: a driver that gave up on a command asks for the status
// next, and its request must not be taken for a five-byte data frame.
bool IsStatusRequest(const BUF& chunk) {
  Request r;
  return ParseRequestFrame(serverConfig.formatting, chunk, r) == RequestParse::Ok &&
         r.code == CMD_READ_FISCAL_STATUS &&
         (serverConfig.formatting == Formatting::F6100 || r.type == REQUEST_DATA_READ);
}

// A request that came right behind another frame, in the same chunk.
bool TailRequest(const BUF& chunk, BUF& next) {
  if (chunk.GetSize() <= 5) return false;
  BUF tail(chunk.Data() + chunk.GetSize() - 5, 5);
  if (!IsRequest(tail)) return false;
  next = tail;
  return true;
}

// Drops copies of `request` from the front of `chunk` while more follows.
// The driver sends its request again when our answer to it is late; when
// that late answer reaches it, it sends its data frame at once. The bytes of
// the repeat and the data frame then arrive together, and the repeat must
// go: two equal requests in front of a data frame even cancel out in its
// check bytes and would make it a frame of the wrong length.
void DropRepeatedRequests(BUF& chunk, const BUF& request) {
  const DWORD n = request.GetSize();
  while (n > 0 && chunk.GetSize() > n && memcmp(chunk.Data(), request.Data(), n) == 0)
    chunk.RemoveAt(0, n);
}

// Waits for the EOF frame that closes a command's data. True when a request
// came instead; it is then in `next`.
bool CommandEof(BYTE code, const BUF& dataChunk, BUF& next) {
  BUF chunk;
  while (Line_ReadChunk(chunk, serverConfig.waitMs, Expect::Eof, 4) ==
         ReadStatus::Chunk) {
    if (IsRequest(chunk)) {
      next = chunk;
      return true;
    }
    Fault in = NextFault(FaultTarget::InEof, code);
    if (in.kind == FaultKind::Restart) {
      Restart();
      return false;
    }
    if (in.kind == FaultKind::Lost) continue;
    BYTE parsed = in.kind == FaultKind::Corrupt
                      ? GARBAGE
                      : ParseEofFrame(serverConfig.formatting, chunk);
    if (parsed != ACK && TailRequest(chunk, next)) return true;
    // The 6100 EOF frame repeats the check letters of the data frame.
    DWORD n = dataChunk.GetSize();
    if (parsed == ACK && serverConfig.formatting == Formatting::F6100 && n >= 3 &&
        (chunk[0] != dataChunk[n - 3] || chunk[1] != dataChunk[n - 2]))
      parsed = GARBAGE;
    Answer(FaultTarget::Eof, code, parsed == ACK ? ACK : NAK);
    return false;
  }
  return false;
}

// Takes the data frame of an accepted data-send request, runs the command
// and answers. True when a request came instead; it is then in `next`.
bool CommandTransfer(BYTE code, const BUF& requestChunk, BUF& next) {
  int length = Register_DataLength(code);
  int frameSize7400 = length >= 0 ? length + 2 + 2 : 0;
  BUF chunk, payload;
  while (true) {
    if (Line_ReadChunk(chunk, serverConfig.waitMs, Expect::Data, frameSize7400) !=
        ReadStatus::Chunk)
      return false;
    if (serverConfig.formatting == Formatting::F7400)
      DropRepeatedRequests(chunk, requestChunk);
    // The driver repeats its request when our answer to it went astray. A
    // 7400 data frame of five bytes has the same shape as a request; it is
    // taken for data unless it is the very request just answered or a
    // status request.
    if (IsRequest(chunk)) {
      bool dataShaped = serverConfig.formatting == Formatting::F7400 &&
                        int(chunk.GetSize()) == frameSize7400;
      if (!dataShaped || chunk == requestChunk || IsStatusRequest(chunk)) {
        next = chunk;
        return true;
      }
    }
    Fault in = NextFault(FaultTarget::InData, code);
    if (in.kind == FaultKind::Restart) {
      // Restarted while the frame came in: it is gone, and so is the
      // numbering; the register waits for a request again.
      Restart();
      return false;
    }
    if (in.kind == FaultKind::Lost) continue;
    BYTE parsed = in.kind == FaultKind::Corrupt
                      ? GARBAGE
                      : ParseDataFrame(serverConfig.formatting, chunk, payload);
    if (parsed != ACK && TailRequest(chunk, next)) return true;
    if (parsed != ACK || payload.GetSize() < 2) {
      Answer(FaultTarget::Data, code, NAK);
      return false;
    }
    break;
  }
  WORD seq = WORD(payload[0] | payload[1] << 8);
  BUF data(payload.Data() + 2, payload.GetSize() - 2);
  Fault fault = NextFault(FaultTarget::Data, code);
  if (fault.kind == FaultKind::Nak || fault.kind == FaultKind::Bsy) {
    // Refused on the link: the command is not run and the status keeps
    // what it showed.
    Send(BUF(), fault, false);
    return false;
  }
  previousSeq = lastSeq;
  previousExecutedSeq = lastExecutedSeq;
  previousHasExecuted = hasExecuted;
  lastSeq = seq;
  const char* outcome;
  BYTE answer = ACK;
  if (hasExecuted && seq == lastExecutedSeq) {
    outcome = "DUP";
    ++duplicates;
  } else if (Register_Execute(code, data) == CRC_NO_ERROR) {
    outcome = "EXEC";
    ++commandsExecuted;
    lastExecutedSeq = seq;
    hasExecuted = true;
  } else {
    outcome = "REFUSE";
    ++refusals;
    answer = NAK;
  }
  LogCommand(outcome, code, seq, data);
  WriteState();  // on disk before the answer is all out (Line_SetBeforeLastByte)
  Send(BuildAnswerFrame(serverConfig.formatting, answer), fault, false);
  return answer == ACK && CommandEof(code, chunk, next);
}

enum class Delivery { Acked, GaveUp, Interrupted };

// Sends a frame of the status transfer until the driver acknowledges it;
// `stale` is the frame an old-seq fault sends instead. `sent` is the frame
// last sent.
Delivery Deliver(const BUF& frame, const BUF& stale, FaultTarget target, bool isDataFrame,
                 BUF& next, BUF& sent) {
  BUF chunk;
  for (int attempt = 0; attempt <= maxResends; ++attempt) {
    const Fault fault = NextFault(target, CMD_READ_FISCAL_STATUS);
    sent = fault.kind == FaultKind::OldSeq && stale.GetSize() > 0 ? stale : frame;
    Send(sent, fault, isDataFrame);
    while (true) {
      if (Line_ReadChunk(chunk, serverConfig.waitMs, Expect::Answer, 0) !=
          ReadStatus::Chunk)
        return Delivery::GaveUp;
      if (IsRequest(chunk)) {
        next = chunk;
        return Delivery::Interrupted;
      }
      Fault in = NextFault(FaultTarget::InAnswer, CMD_READ_FISCAL_STATUS);
      if (in.kind == FaultKind::Restart) {
        Restart();
        return Delivery::GaveUp;
      }
      if (in.kind == FaultKind::Lost) continue;
      BYTE answer = in.kind == FaultKind::Corrupt
                        ? GARBAGE
                        : ParseAnswerFrame(serverConfig.formatting, chunk);
      if (answer == ACK) return Delivery::Acked;
      if (TailRequest(chunk, next)) return Delivery::Interrupted;
      break;  // NAK or a damaged answer: send the frame again
    }
  }
  return Delivery::GaveUp;
}

bool StatusTransfer(BUF& next) {
  ++statusReads;
  const BUF status = Register_Status();
  BUF payload, stalePayload;
  payload.AddWORD(lastSeq);
  payload.AddBUF(status);
  stalePayload.AddWORD(previousSeq);
  stalePayload.AddBUF(status);
  BUF sent;
  Delivery d = Deliver(BuildDataFrame(serverConfig.formatting, payload),
                       BuildDataFrame(serverConfig.formatting, stalePayload),
                       FaultTarget::Status, true, next, sent);
  if (d == Delivery::Acked) {
    BUF eofSent;
    d = Deliver(BuildEofFrame(serverConfig.formatting, sent), BUF(),
                FaultTarget::StatusEof, false, next, eofSent);
  }
  return d == Delivery::Interrupted;
}

// A request somewhere in a chunk: the whole chunk, or its last five bytes
// when something came before it.
RequestParse FindRequest(const BUF& chunk, Request& request, BUF& requestChunk) {
  requestChunk = chunk;
  RequestParse p = ParseRequestFrame(serverConfig.formatting, chunk, request);
  if (p == RequestParse::NotRequest && chunk.GetSize() > 5) {
    if (TailRequest(chunk, requestChunk)) {
      ParseRequestFrame(serverConfig.formatting, requestChunk, request);
      return RequestParse::Ok;
    }
    bool led = serverConfig.formatting == Formatting::F7400
                   ? chunk[0] == REQUEST_DATA_SEND || chunk[0] == REQUEST_DATA_READ
                   : chunk[0] == STX;
    if (led) {
      request.code = chunk.GetSize() > 2
                         ? chunk[serverConfig.formatting == Formatting::F7400 ? 2 : 1]
                         : 0;
      return RequestParse::BadChecks;
    }
  }
  return p;
}

// Handles what arrived while the register was idle. True when the transfer
// was interrupted by a new request, which is then in `next`.
bool HandleChunk(const BUF& chunk, BUF& next) {
  Request request;
  BUF requestChunk;
  RequestParse p = FindRequest(chunk, request, requestChunk);
  if (p == RequestParse::NotRequest) return false;  // stray bytes
  Fault in = NextFault(FaultTarget::InRequest, request.code);
  if (in.kind == FaultKind::Restart) Restart();
  if (in.kind == FaultKind::Lost || in.kind == FaultKind::Restart) return false;
  if (Busy()) {
    Send(BuildAnswerFrame(serverConfig.formatting, BSY), Fault(), false);
    return false;
  }
  if (in.kind == FaultKind::Corrupt) p = RequestParse::BadChecks;
  if (p == RequestParse::BadChecks) {
    Answer(FaultTarget::Request, request.code, NAK);
    return false;
  }
  if (serverConfig.formatting == Formatting::F7400 &&
      request.networkId != serverConfig.networkId) {
    Answer(FaultTarget::Request, request.code, BSY);
    return false;
  }
  bool isStatus = request.code == CMD_READ_FISCAL_STATUS;
  bool isRead = serverConfig.formatting == Formatting::F7400
                    ? request.type == REQUEST_DATA_READ
                    : isStatus;
  if (isRead != isStatus) {
    // Nothing else can be read, and the status cannot be sent to.
    Answer(FaultTarget::Request, request.code, NAK);
    return false;
  }
  Fault fault = Answer(FaultTarget::Request, request.code, ACK);
  if (fault.kind == FaultKind::Nak || fault.kind == FaultKind::Bsy) return false;
  return isStatus ? StatusTransfer(next)
                  : CommandTransfer(request.code, requestChunk, next);
}

// A line of answer to whoever sent the control command: standard output, or
// its connection on the control socket.
void Reply(long to, const std::string& text) {
  if (to != controlStdio) return Control_Reply(to, text);
  printf("%s\n", text.c_str());
  fflush(stdout);
}

// A command that cannot be done: on standard error, or on the connection.
void Refuse(long to, const std::string& message) {
  if (to != controlStdio) return Control_Reply(to, "zkr_ecr_emu: " + message);
  fprintf(stderr, "zkr_ecr_emu: %s\n", message.c_str());
}

std::vector<long> settleWaiters;  // who asked for `settle` and waits for it

// The answer to `settle`: the files hold everything done so far, the
// pictures of the paper included.
void ReportSettled() {
  Paper_Sync();
  StateFile_Sync();
  std::vector<long> waiters;
  waiters.swap(settleWaiters);
  for (long to : waiters)
    if (to == controlStdio || Control_Connected(to)) Reply(to, "settled");
}

int OnOff(const std::string& value) {
  if (value == "on") return 1;
  if (value == "off") return 0;
  return -1;
}

}  // namespace

bool Server_Init(const EmuConfig& config, std::string& error) {
  serverConfig = config;
  if (!config.commandsPath.empty()) {
    commandsLog.reset(fopen(config.commandsPath.c_str(), "ab"));
    if (!commandsLog) {
      error =
          "cannot write the command log " + config.commandsPath + ": " + strerror(errno);
      return false;
    }
  }
  if (!config.faultLogPath.empty()) {
    faultLog.reset(fopen(config.faultLogPath.c_str(), "ab"));
    if (!faultLog) {
      error =
          "cannot write the fault log " + config.faultLogPath + ": " + strerror(errno);
      return false;
    }
  }
  if (!config.statePath.empty()) {
    // A restart goes on where the register stood: numbers, counters, an open
    // receipt, the sequence number of the last command run.
    StateValues values;
    if (!StateFile_Read(config.statePath, values, error)) return false;
    if (!RestoreState(values, error)) {
      error = "cannot take the state file " + config.statePath + " back: " + error;
      return false;
    }
  }
  if (!StateFile_Open(config.statePath, StateJson(), error)) return false;
  Line_SetBeforeLastByte(StateFile_Sync);
  return true;
}

void Server_Run() {
  StateFile_Start();
  WriteState();
  StateFile_Sync();
  BUF chunk, next;
  while (!Line_StopRequested()) {
    // Every answer of the last exchange is out: the pictures of the
    // documents it finished are drawn while the register waits.
    Paper_Release();
    if (Line_ReadChunk(chunk, -1, Expect::Request, 0) != ReadStatus::Chunk) continue;
    if (Line_SessionCount() != session) {
      session = Line_SessionCount();
      sessionFrames.clear();
    }
    try {
      while (HandleChunk(chunk, next)) chunk = next;
    } catch (const DriverException& e) {
      // A fault in the register's own logic: report it and stay on the line.
      fprintf(stderr, "zkr_ecr_emu: %s\n", e.Message.c_str());
    }
    WriteState();
  }
  StateFile_Close();
}

void Server_Control(const std::string& line) { Server_ControlFrom(line, controlStdio); }

void Server_ControlFrom(const std::string& line, long from) {
  size_t space = line.find(' ');
  std::string name = line.substr(0, space);
  std::string value = space == std::string::npos ? "" : line.substr(space + 1);
  bool ok = true;
  if (name == "keylock") {
    char* end = nullptr;
    long n = strtol(value.c_str(), &end, 10);
    ok = !value.empty() && *end == '\0' && n >= 0 && n <= 3;
    if (ok) Register_SetKeylock(int(n));
  } else if (name == "paper-end") {
    if (value == "on" || value == "receipt")
      Register_SetPaperEnd(PAPER_END_RECEIPT);
    else if (value == "journal")
      Register_SetPaperEnd(PAPER_END_JOURNAL);
    else if (value == "off")
      Register_SetPaperEnd(PAPER_OK);
    else
      ok = false;
  } else if (name == "printer-error") {
    int on = OnOff(value);
    ok = on >= 0;
    if (ok) Register_SetPrinterError(on == 1);
  } else if (name == "fiscal") {
    int on = OnOff(value);
    ok = on >= 0;
    if (ok) Register_SetFiscalMode(on == 1);
  } else if (name == "fault") {
    std::string error;
    if (value == "clear")
      Faults_Clear();
    else if (!Faults_Arm(value, error)) {
      Refuse(from, error);
      return;
    }
  } else if (name == "open-receipt") {
    ok = Register_OpenReceiptByHand();
  } else if (name == "close-receipt") {
    ok = Register_CloseReceiptByHand();
  } else if (name == "clear-error") {
    Register_ClearResult();
  } else if (name == "state") {
    Reply(from, StateJson());
    return;
  } else if (name == "echo") {
    // Comes out once every command before it is done.
    Reply(from, value);
    return;
  } else if (name == "settle") {
    settleWaiters.push_back(from);
    Line_WhenIdle(ReportSettled);
    return;
  } else if (name.empty()) {
    return;
  } else {
    ok = false;
  }
  if (!ok) Refuse(from, "cannot do '" + line + "'");
  WriteState();
  StateFile_Sync();
  // A receipt closed by hand is drawn now, not when the driver next comes.
  Paper_Release();
}

}  // namespace zkr::emu
