// The run under a request ID: the request's lock, its record loaded and
// kept as the run goes, and the device that records each command. The
// entry point begins a session and hands it to the run, which calls it at
// its few points; every call but Begin does nothing when no ID was given.
#pragma once

#include <string>
#include <vector>

#include "config/Config.h"
#include "fiscal/EcrDevice.h"
#include "fiscal/FiscalCommandFile.h"
#include "log/Logger.h"
#include "run/RequestRecord.h"

namespace zkr {

class RequestSession {
 public:
  RequestSession() = default;
  ~RequestSession() { End(); }
  RequestSession(const RequestSession&) = delete;
  RequestSession& operator=(const RequestSession&) = delete;

  // Takes the request's lock (waiting `RequestLockWait` seconds at most, else
  // code 164), prunes settled records past `RequestRetentionDays`, and loads
  // the request's record. An empty `id` means no request.
  void Begin(const std::string& id, const Config& config, Logger& log);
  // Refuses (code 1 phase, error 163) a file that does not make exactly one
  // receipt, and takes the digest of the bytes it was parsed from.
  void CheckFile(const FiscalCommandFile& commands);
  // After connecting and the check pass, with the status read then and the
  // device commands the check pass built (`document`), before anything is
  // sent. True when the request's outcome is known: `resultBody` is then
  // the result to write (exit 0) and nothing may be sent. Raises for an open
  // receipt the cashier must finish, an outcome that cannot be decided, a
  // request given up (all exit 2) and another command file (exit 1). False
  // when the file is to run: the attempt, with every command it may send
  // and its numbers, is then recorded, and ResumeFrom says how much of the
  // document earlier runs did.
  bool Settle(IEcrDevice& device, const std::vector<EcrDevice_DryRun::Command>& document,
              bool oldResultFileFormat, std::string& resultBody);
  // The document's first commands that ran in earlier runs: the device
  // wrapper does not send them again.
  int ResumeFrom() const { return resumeFrom_; }
  // The document's receipt is open on the register, still in fiscal mode
  // from an earlier run: the run goes on in it.
  bool ResumeInReceipt() const { return resumeInReceipt_; }
  // Whether giving the request up needs the register: its record leaves
  // the outcome in doubt.
  bool GiveUpNeedsRegister() const;
  // Gives the request up (`device` the register when GiveUpNeedsRegister):
  // a receipt it left open in fiscal mode goes to the cashier (fiscal mode
  // is left) and the record is settled, so that a resend sends nothing. A
  // request the evidence shows printed is not given up: the result is then
  // the repeated result of its print. Returns the result body.
  std::string GiveUp(IEcrDevice* device, bool oldResultFileFormat);
  // Records the run's outcome; called before the result file is written.
  // `ownReceipt`: the receipt a run that ended 0 closed (0: none).
  void Finish(int resultCode, const std::string& resultBody, INT64 ownReceipt = 0);
  // Releases the lock and forgets the request (the destructor does the same).
  void End();
  // A request ID was given (then a run that fails inside its receipt keeps
  // fiscal mode, so that a resend can finish the receipt); its ID.
  bool Active() const { return active_; }
  const std::string& Id() const { return id_; }
  // The receipt the driver decided is the request's own, by a resend's
  // decision or the run's own success (after Finish); 0: none.
  INT64 OwnReceipt() const { return ownReceipt_; }

 private:
  friend class EcrDevice_Request;

  // Settles the record as printed in receipt `receiptNumber`; the result.
  std::string SettlePrinted(INT64 receiptNumber, bool oldResultFileFormat);
  // The plan's command at the last position given out has raised, leaving
  // `doubt`.
  void CommandFailed(CommandDoubt doubt);
  // How far the run got, into the attempt's record.
  void KeepProgress();
  // The register's mark of a request in doubt names this one.
  bool MarkHeld() const;

  bool active_ = false;
  std::string id_;
  std::string port_;
  std::string basePath_;  // the request's files, no suffix (RequestStore.h)
  int lockFd_ = -1;
  bool hadRecord_ = false;
  RequestRecord stored_;  // as loaded, when hadRecord_
  std::string digest_;
  bool running_ = false;
  INT64 ownReceipt_ = 0;
  RequestRecord record_;  // the attempt's record
  int resumeFrom_ = 0;
  bool resumeInReceipt_ = false;
  int documentSent_ = 0;  // the document's commands the wrapper was given
  int position_ = 0;      // of the next command sent in the record's plan
  // The plan's first `completed_` commands were done; the next one may
  // have reached the register when `nextMayHaveRun_`. Fixed once a command
  // of the plan has raised (`failed_`).
  int completed_ = 0;
  bool nextMayHaveRun_ = false;
  bool failed_ = false;
  Logger* log_ = nullptr;  // the run's logs, while active
};

// The device of a run under a request ID: skips the document's commands that
// earlier runs did, records the status just before fiscal mode is left, and
// records a command's number before it goes out only when it is not the one
// on record for it. Without a request it only passes every call on.
class EcrDevice_Request : public IEcrDevice {
 public:
  EcrDevice_Request(IEcrDevice& inner, RequestSession& session)
      : inner_(inner), session_(session) {}
  const EcrSettings& Settings() override { return inner_.Settings(); }
  const EcrStatus& Status() override { return inner_.Status(); }
  void SendCommand(BYTE cmd, const BUF& cmdData, bool fiscalCommand) override;
  void SetCmdTimeout(CommandType type) override { inner_.SetCmdTimeout(type); }
  void Sleep(DWORD milliseconds) override { inner_.Sleep(milliseconds); }
  bool FiscalCommandSent() const override { return inner_.FiscalCommandSent(); }
  WORD OutFrameSeq() const override { return inner_.OutFrameSeq(); }
  WORD InFrameSeq() const override { return inner_.InFrameSeq(); }
  CommandDoubt DoubtAfterFailure() const override { return inner_.DoubtAfterFailure(); }
  void ExpectSubtotal(const Decimal& before, const Decimal& after) override {
    inner_.ExpectSubtotal(before, after);
  }
  void ExpectSubtotalChange(const std::optional<Decimal>& before,
                            const std::optional<Decimal>& amount) override {
    inner_.ExpectSubtotalChange(before, amount);
  }

 private:
  IEcrDevice& inner_;
  RequestSession& session_;
};

}  // namespace zkr
