#include "run/RequestSession.h"

#include <unistd.h>

#include "base/Commands.h"
#include "base/Common.h"
#include "base/DriverException.h"
#include "base/Sha256.h"
#include "config/Defaults.h"
#include "config/IniFile.h"
#include "log/AppController.h"
#include "posix/Signals.h"
#include "run/RequestDecision.h"
#include "run/RequestRules.h"
#include "run/RequestStore.h"
#include "run/ResultText.h"

namespace zkr {

namespace {

std::string PortKey() {
  if (IniFile::ContainsKey("IpAddress") && IniFile::ContainsKey("UdpPort"))
    return "udp:" + IniFile::GetString("IpAddress", "") + ":" +
           IniFile::GetString("UdpPort", "");
  std::string device = IniFile::GetString("ComDevice", "");
  if (!device.empty()) return "serial:" + device;
  return Format("serial:ComNumber %d", IniFile::GetNumber("ComNumber", 0));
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

}  // namespace

void RequestSession::Begin(const std::string& id) {
  End();
  if (id.empty()) return;
  id_ = id;
  port_ = PortKey();
  basePath_ = RequestStore_BasePath(port_, id_);
  const int waitSeconds = IniFile::GetNumber("RequestLockWait", defaultRequestLockWait);
  for (int waited = 0;; waited += 50) {
    lockFd_ = RequestStore_TryLock(basePath_);
    if (lockFd_ >= 0) break;
    if (waited >= waitSeconds * 1000)
      throw DriverException("Request " + id + " is being worked on by another run",
                            ERR_REQUEST_BUSY);
    ThrowIfInterrupted();  // a POS that gave up on the call
    SleepUnlessInterrupted(50);
  }
  active_ = true;
  RequestStore_Prune(basePath_);
  hadRecord_ = RequestStore_Load(basePath_, stored_);
  if (hadRecord_ && (stored_.id != id || stored_.port != port_))
    throw DriverException("Request record '" + RequestStore_RecordPath(basePath_) +
                              "' belongs to another request",
                          ERR_REQUEST_RECORD);
}

void RequestSession::CheckFile(const FiscalCommandFile& commands) {
  if (!active_) return;
  const std::string why = RequestId_WhyNotOneReceipt(commands);
  if (!why.empty())
    throw DriverException(
        "A request ID is only for a file that makes one receipt: " + why,
        ERR_REQUEST_NOT_ONE_RECEIPT);
  digest_ = Sha256Hex(commands.Bytes());
}

bool RequestSession::Settle(IEcrDevice& device, bool oldResultFileFormat,
                            std::string& resultBody) {
  if (!active_) return false;
  const RequestStatus now = ToRequestStatus(device.Status(), device.InFrameSeq());
  const RequestDecision d = DecideRequest(hadRecord_ ? &stored_ : nullptr, digest_, now);
  switch (d.kind) {
    case RequestDecision_RunAsNew:
      break;
    case RequestDecision_Repeat:
      resultBody = ResultText_Repeated(oldResultFileFormat, d.result);
      return true;
    case RequestDecision_Printed:
      stored_.verdict = RequestVerdict_Printed;
      stored_.verdictReceipt = d.receiptNumber;
      stored_.resultCode = 0;
      stored_.result =
          ResultText_Ok(oldResultFileFormat, Format("%lld", (long long)d.receiptNumber));
      RequestStore_Save(basePath_, stored_);
      resultBody = ResultText_Repeated(oldResultFileFormat, stored_.result);
      return true;
    case RequestDecision_Open:
      stored_.verdict = RequestVerdict_Open;
      stored_.verdictReceipt = d.receiptNumber;
      RequestStore_Save(basePath_, stored_);
      throw DriverException(
          Format("Receipt %lld of this request is open", (long long)d.receiptNumber),
          ERR_REQUEST_RECEIPT_OPEN);
    case RequestDecision_CannotDecide:
      stored_.verdict = RequestVerdict_Undecided;
      RequestStore_Save(basePath_, stored_);
      throw DriverException(
          "the outcome of request " + id_ + " cannot be decided - check the register",
          ERR_REQUEST_UNDECIDED);
    case RequestDecision_OtherFile:
      throw DriverException("request ID already used for another command file",
                            ERR_REQUEST_OTHER_FILE);
  }
  RequestRecord& r = record_;
  r = RequestRecord();
  r.id = id_;
  r.port = port_;
  r.digest = digest_;
  r.atConnection = now;
  r.firstSeq = device.OutFrameSeq();
  r.nextSeq = r.firstSeq;
  RequestStore_Save(basePath_, r);
  running_ = true;
  return false;
}

void RequestSession::Finish(int resultCode, const std::string& resultBody) {
  if (!running_) return;
  record_.resultCode = resultCode;
  record_.result = resultBody;
  running_ = false;
  try {
    RequestStore_Save(basePath_, record_);
  } catch (const DriverException& e) {
    // The outcome stands; a resend settles it from the status on record.
    AppController::LogMessage(ALL_LOGS, e.Message, true);
  }
}

void RequestSession::End() {
  if (lockFd_ >= 0) close(lockFd_);
  active_ = false;
  id_.clear();
  port_.clear();
  basePath_.clear();
  lockFd_ = -1;
  hadRecord_ = false;
  stored_ = RequestRecord();
  digest_.clear();
  running_ = false;
  record_ = RequestRecord();
}

void EcrDevice_Request::SendCommand(BYTE cmd, const BUF& cmdData, bool fiscalCommand) {
  if (!session_.running_) {
    inner_.SendCommand(cmd, cmdData, fiscalCommand);
    return;
  }
  RequestRecord& r = session_.record_;
  const std::string& basePath = session_.basePath_;
  const bool leaving = cmd == CMD_EXIT_FISCAL_MODE;
  try {
    bool changed = false;
    if (leaving) {
      // The last status that only this run can have made: the keyboard is
      // locked until fiscal mode is left.
      r.beforeLeaving = ToRequestStatus(inner_.Status(), inner_.InFrameSeq());
      changed = true;
    }
    // Every number this command may go out under is on record before it does.
    const WORD seq = inner_.OutFrameSeq();
    if (fiscalCommand && r.firstFiscalSeq == 0) {
      r.firstFiscalSeq = seq;
      changed = true;
    }
    if (!SeqInRange(seq, r.firstSeq, r.nextSeq)) {
      r.nextSeq = seq;
      changed = true;
    }
    if (changed) RequestStore_Save(basePath, r);
  } catch (const DriverException& e) {
    // Fiscal mode is left all the same: a record without this status only
    // leaves a resend undecided.
    if (!leaving) throw;
    r.beforeLeaving = RequestStatus();
    AppController::LogMessage(ALL_LOGS, e.Message, true);
  }
  const WORD seq = inner_.OutFrameSeq();
  inner_.SendCommand(cmd, cmdData, fiscalCommand);
  r.lastAckedSeq = seq;
  r.lastAckedCmd = cmd;
  // The next command's number counts as sent from here on, so that it needs
  // no write of its own before it goes out.
  r.nextSeq = inner_.OutFrameSeq();
  try {
    // Lost in a power cut, the progress leaves the range it showed shorter:
    // a resend may then find the outcome undecided, never wrongly decided.
    RequestStore_Save(basePath, r, Durability_WholeFile);
  } catch (const DriverException& e) {
    if (!leaving) throw;
    AppController::LogMessage(ALL_LOGS, e.Message, true);
  }
}

}  // namespace zkr
