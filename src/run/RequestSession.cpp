#include "run/RequestSession.h"

#include <unistd.h>

#include "base/Commands.h"
#include "base/Common.h"
#include "base/DriverException.h"
#include "base/Sha256.h"
#include "config/Defaults.h"
#include "posix/Signals.h"
#include "run/RequestDecision.h"
#include "run/RequestRules.h"
#include "run/RequestStore.h"
#include "run/ResultText.h"

namespace zkr {

namespace {

RequestStatus ToRequestStatus(const EcrStatus& status, WORD lastSeq) {
  RequestStatus s;
  s.taken = true;
  s.receiptNumber = INT64(status.receiptNumber);
  s.receiptOpen = status.receiptInProgress;
  s.fiscalMode = status.inFiscalMode;
  s.lastSeq = lastSeq;
  s.lastResult = status.lastCommandResultCode;
  return s;
}

bool OpensReceipt(BYTE cmd) {
  switch (cmd) {
    case CMD_DEPT_SALE:
    case CMD_DEPT_RETURN:
    case CMD_PLU_SALE:
    case CMD_PLU_RETURN:
      return true;
    default:
      return false;
  }
}

// The receipt before the document's: the one before its own receipt when
// the run goes on in it, else the register's last one (a receipt open at
// the keyboard refuses the run, and the document's receipt comes after it).
INT64 ReceiptBefore(const RequestStatus& now, bool inOwnReceipt) {
  if (!inOwnReceipt) return now.receiptNumber;
  return now.receiptNumber <= 1 ? 99999999 : now.receiptNumber - 1;
}

}  // namespace

void RequestSession::Begin(const std::string& id, const Config& config, Logger& log) {
  End();
  if (id.empty()) return;
  log_ = &log;
  id_ = id;
  port_ = RequestStore_PortKey(config);
  basePath_ = RequestStore_BasePath(port_, id_);
  const int waitSeconds = config.requestLockWait;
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
  RequestStore_Prune(basePath_, config.requestRetentionDays, log);
  hadRecord_ = RequestStore_Load(basePath_, stored_);
  if (hadRecord_ && (stored_.id != id || stored_.port != port_))
    throw DriverException("Request record '" + RequestStore_RecordPath(basePath_) +
                              "' belongs to another request",
                          ERR_REQUEST_RECORD);
}

void RequestSession::CheckFile(const FiscalCommandFile& commands) {
  if (!active_) return;
  const std::string why = RequestId_WhyNotOneDocument(commands);
  if (!why.empty())
    throw DriverException(
        "A request ID is only for a file that makes one document: " + why,
        ERR_REQUEST_NOT_ONE_RECEIPT);
  digest_ = Sha256Hex(commands.Bytes());
}

bool RequestSession::Settle(IEcrDevice& device,
                            const std::vector<EcrDevice_DryRun::Command>& document,
                            bool oldResultFileFormat, std::string& resultBody) {
  if (!active_) return false;
  const RequestStatus now = ToRequestStatus(device.Status(), device.InFrameSeq());
  const RequestDecision d = DecideRequest(hadRecord_ ? &stored_ : nullptr, digest_, now,
                                          hadRecord_ && MarkHeld());
  // Every decision but a new run settles the request: what the register
  // shows can no longer change it.
  if (d.kind != RequestDecision_RunAsNew && d.kind != RequestDecision_OtherFile)
    RequestStore_ClearUnsettled(port_, id_, log_);
  switch (d.kind) {
    case RequestDecision_RunAsNew:
      break;
    case RequestDecision_Repeat:
      // In the layout configured now, which may differ from the first call's.
      ownReceipt_ = d.receiptNumber;
      resultBody = ResultText_Repeated(
          oldResultFileFormat,
          d.receiptNumber != 0 ? ResultText_Ok(oldResultFileFormat,
                                               Format("%lld", (long long)d.receiptNumber))
                               : d.result);
      return true;
    case RequestDecision_Printed:
      resultBody = SettlePrinted(d.receiptNumber, oldResultFileFormat);
      return true;
    case RequestDecision_Open:
      stored_.verdict = RequestVerdict_Open;
      stored_.verdictReceipt = d.receiptNumber;
      ownReceipt_ = d.receiptNumber;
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
    case RequestDecision_GivenUp:
      throw DriverException("Request " + id_ + " was given up - send it under a new ID",
                            ERR_REQUEST_GIVEN_UP);
  }
  resumeFrom_ = d.resumeFrom;
  resumeInReceipt_ = d.receiptOpen;
  // Everything this run may send is on record before the first command.
  RequestRecord& r = record_;
  r = RequestRecord();
  r.id = id_;
  r.port = port_;
  r.digest = digest_;
  r.atConnection = now;
  r.documentLength = int(document.size());
  for (size_t i = 0; i < document.size() && r.opensReceipt < 0; ++i)
    if (OpensReceipt(document[i].cmd)) r.opensReceipt = int(i);
  r.receiptBefore = ReceiptBefore(now, resumeInReceipt_);
  r.doneBefore = resumeFrom_;
  if (!now.fiscalMode) r.plan.push_back(CMD_ENTER_FISCAL_MODE);
  int firstFiscal = -1;
  for (size_t i = size_t(resumeFrom_); i < document.size(); ++i) {
    if (document[i].fiscalCommand && firstFiscal < 0) firstFiscal = int(r.plan.size());
    r.plan.push_back(document[i].cmd);
  }
  r.firstSeq = device.OutFrameSeq();
  r.firstFiscalSeq = firstFiscal < 0 ? 0 : RequestRecord_SeqOf(r, firstFiscal);
  r.nextSeq = RequestRecord_SeqOf(r, int(r.plan.size()));
  RequestStore_Save(basePath_, r);
  // No other file may touch the register until this request is settled.
  RequestStore_MarkUnsettled(port_, id_);
  running_ = true;
  return false;
}

std::string RequestSession::SettlePrinted(INT64 receiptNumber, bool oldResultFileFormat) {
  ownReceipt_ = receiptNumber;
  stored_.verdict = RequestVerdict_Printed;
  stored_.verdictReceipt = receiptNumber;
  stored_.resultCode = 0;
  stored_.result =
      ResultText_Ok(oldResultFileFormat, Format("%lld", (long long)receiptNumber));
  RequestStore_Save(basePath_, stored_);
  return ResultText_Repeated(oldResultFileFormat, stored_.result);
}

bool RequestSession::GiveUpNeedsRegister() const {
  if (!hadRecord_) return false;
  const RequestRecord& r = stored_;
  if (r.verdict == RequestVerdict_GivenUp || r.verdict == RequestVerdict_Printed)
    return false;
  if (r.verdict != RequestVerdict_None) return true;
  if (r.resultCode == 0) return false;
  return !((r.resultCode == 1 || r.resultCode == 2) && r.doneBefore == 0);
}

std::string RequestSession::GiveUp(IEcrDevice* device, bool oldResultFileFormat) {
  if (!active_) THROW_INTERNAL_ERROR();
  if (!hadRecord_) {
    stored_ = RequestRecord();
    stored_.id = id_;
    stored_.port = port_;
  }
  RequestRecord& r = stored_;
  const bool printed = r.verdict == RequestVerdict_Printed ||
                       (r.verdict == RequestVerdict_None && r.resultCode == 0);
  if (hadRecord_ && printed) return ResultText_Repeated(oldResultFileFormat, r.result);
  if (r.verdict != RequestVerdict_GivenUp && GiveUpNeedsRegister()) {
    if (device == nullptr) THROW_INTERNAL_ERROR();
    const RequestStatus now = ToRequestStatus(device->Status(), device->InFrameSeq());
    const bool markHeld = MarkHeld();
    // What the evidence shows printed stays the POS's: it is not given up.
    const RequestDecision d = DecideRequest(&r, r.digest, now, markHeld);
    if (d.kind == RequestDecision_Printed)
      return SettlePrinted(d.receiptNumber, oldResultFileFormat);
    // The receipt the request left open goes to the cashier.
    if (RequestStillInControl(r, now) || RequestKeptAfterRestart(r, now, markHeld))
      device->SendCommand(CMD_EXIT_FISCAL_MODE, BUF(), false);
  }
  r.verdict = RequestVerdict_GivenUp;
  RequestStore_Save(basePath_, r);
  // Given up, the request no longer holds the register.
  RequestStore_ClearUnsettled(port_, id_, log_);
  return ResultText_GivenUp(oldResultFileFormat);
}

void RequestSession::Finish(int resultCode, const std::string& resultBody,
                            INT64 ownReceipt) {
  if (!running_) return;
  record_.resultCode = resultCode;
  record_.result = resultBody;
  if (resultCode == 0) {
    record_.verdictReceipt = ownReceipt;
    ownReceipt_ = ownReceipt;
  }
  running_ = false;
  KeepProgress();
  try {
    RequestStore_Save(basePath_, record_);
  } catch (const DriverException& e) {
    // The outcome stands; a resend settles it from the status on record.
    log_->LogMessage(ALL_LOGS, e.Message, true);
    return;
  }
  // Settled unless something may have reached the register: a resend
  // decides that.
  if (resultCode == 0 || resultCode == 1 || resultCode == 2)
    RequestStore_ClearUnsettled(port_, id_, log_);
}

bool RequestSession::MarkHeld() const {
  return RequestStore_UnsettledRequest(port_, log_) == id_;
}

void RequestSession::CommandFailed(CommandDoubt doubt) {
  if (failed_) return;
  failed_ = true;
  switch (doubt) {
    case CommandDoubt::None:
      nextMayHaveRun_ = false;
      break;
    case CommandDoubt::This:
      nextMayHaveRun_ = true;
      break;
    case CommandDoubt::Previous:
      // The command before was counted done; it is the one in doubt now.
      if (completed_ > 0) --completed_;
      nextMayHaveRun_ = true;
      break;
  }
}

void RequestSession::KeepProgress() {
  record_.completed = completed_;
  record_.nextMayHaveRun = nextMayHaveRun_;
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
  ownReceipt_ = 0;
  record_ = RequestRecord();
  resumeFrom_ = 0;
  resumeInReceipt_ = false;
  documentSent_ = 0;
  position_ = 0;
  completed_ = 0;
  nextMayHaveRun_ = false;
  failed_ = false;
  log_ = nullptr;
}

void EcrDevice_Request::SendCommand(BYTE cmd, const BUF& cmdData, bool fiscalCommand) {
  RequestSession& session = session_;
  if (!session.running_) {
    inner_.SendCommand(cmd, cmdData, fiscalCommand);
    return;
  }
  RequestRecord& r = session.record_;
  const std::string& basePath = session.basePath_;
  const bool leaving = cmd == CMD_EXIT_FISCAL_MODE;
  if (!leaving && cmd != CMD_ENTER_FISCAL_MODE) {
    // What earlier runs of the request did is not done again.
    if (session.documentSent_++ < session.resumeFrom_) return;
  }
  if (leaving) {
    // The last status that only this run can have made: the keyboard is
    // locked until fiscal mode is left. Fiscal mode is left all the same
    // when it cannot be recorded: that only leaves a resend less sure.
    try {
      r.beforeLeaving = ToRequestStatus(inner_.Status(), inner_.InFrameSeq());
      session.KeepProgress();
      RequestStore_Save(basePath, r);
    } catch (const DriverException& e) {
      r.beforeLeaving = RequestStatus();
      session.log_->LogMessage(ALL_LOGS, e.Message, true);
    }
    inner_.SendCommand(cmd, cmdData, fiscalCommand);
    return;
  }
  // The record holds this command's number already, unless the run departs
  // from its plan: then it is written before the command goes out.
  const int position = session.position_;
  const WORD seq = inner_.OutFrameSeq();
  if (position >= int(r.plan.size()) || r.plan[size_t(position)] != cmd) {
    r.offPlan = true;
    RequestStore_Save(basePath, r);
  } else if (RequestRecord_SeqOf(r, position) != seq) {
    RequestRenumbering n;
    n.position = position;
    n.seq = seq;
    r.renumbered.push_back(n);
    r.nextSeq = RequestRecord_SeqOf(r, int(r.plan.size()));
    RequestStore_Save(basePath, r);
  }
  ++session.position_;
  try {
    inner_.SendCommand(cmd, cmdData, fiscalCommand);
  } catch (const DriverException&) {
    session.CommandFailed(inner_.DoubtAfterFailure());
    throw;
  }
  if (!session.failed_) session.completed_ = session.position_;
}

}  // namespace zkr
