// Resend-safe runs under a request ID: the record a run keeps of its request
// in the state directory, the lock that lets one run at a time work on a
// request, and the decision that settles a resend from the record and the
// register's status before anything is sent.
//
// A resend is settled only by evidence nobody else can have changed: a
// status read while the register was still in fiscal mode (its keyboard is
// locked then), and the register's last sequence number, which only the
// computer's frames move. A receipt closed after fiscal mode was left may
// have been rung by a cashier, so it is never taken for this request's.
#pragma once

#include <string>

#include "base/Types.h"
#include "config/Config.h"
#include "fiscal/EcrDevice.h"
#include "fiscal/FiscalCommandFile.h"
#include "log/Logger.h"

namespace zkr {

// Error codes of the request decisions.
constexpr int ERR_REQUEST_RECEIPT_OPEN = 160;
constexpr int ERR_REQUEST_UNDECIDED = 161;
constexpr int ERR_REQUEST_OTHER_FILE = 162;
constexpr int ERR_REQUEST_NOT_ONE_RECEIPT = 163;
constexpr int ERR_REQUEST_BUSY = 164;
constexpr int ERR_REQUEST_RECORD = 165;

// What one status read showed.
struct RequestStatus {
  bool taken = false;
  INT64 receiptNumber = 0;  // the open receipt, or the last one closed
  bool receiptOpen = false;
  bool fiscalMode = false;
  WORD lastSeq = 0;  // the number of the last command frame the register received
};

// A later resend's settled decision, kept so that it never changes.
enum RequestVerdict {
  RequestVerdict_None = 0,
  RequestVerdict_Open = 1,
  RequestVerdict_Undecided = 2,
  RequestVerdict_Printed = 3,
};

struct RequestRecord {
  std::string id;
  std::string port;
  std::string digest;  // SHA-256 of the command file, hex
  RequestStatus atConnection;
  // The numbers this run may have sent lie in [firstSeq, nextSeq]; 0: none.
  WORD firstSeq = 0;
  WORD nextSeq = 0;
  WORD firstFiscalSeq = 0;  // of the first fiscal command; 0: none sent
  WORD lastAckedSeq = 0;    // progress: the last command the register accepted
  BYTE lastAckedCmd = 0;
  RequestStatus beforeLeaving;  // read in fiscal mode just before leaving it
  int resultCode = -1;          // the run's outcome; -1: none (killed, power cut)
  std::string result;           // the result file's body of that outcome
  RequestVerdict verdict = RequestVerdict_None;
  INT64 verdictReceipt = 0;
};

enum RequestDecisionKind {
  RequestDecision_RunAsNew,
  RequestDecision_Repeat,   // the first run's result, again
  RequestDecision_Printed,  // printed by an earlier run: `receiptNumber`
  RequestDecision_Open,     // its receipt `receiptNumber` is open
  RequestDecision_CannotDecide,
  RequestDecision_OtherFile,
};

struct RequestDecision {
  RequestDecisionKind kind = RequestDecision_RunAsNew;
  std::string result;  // Repeat: the first run's result body
  INT64 receiptNumber = 0;
};

// The decision for a call whose command file has `digest`, from its record
// (nullptr: none) and the register's status read at this connection.
RequestDecision DecideRequest(const RequestRecord* record, const std::string& digest,
                              const RequestStatus& now);

// 1-64 letters, digits, '.', '_', '-', ':', starting with a letter or digit.
bool RequestId_IsValid(const std::string& id);

// Empty when the file makes exactly one receipt (sales or returns with their
// discounts, comments and tenders, ending in a tender); else why not.
std::string RequestId_WhyNotOneReceipt(const FiscalCommandFile& commands);

std::string Sha256Hex(const std::string& data);

// The record as stored, and back; false for a text that is no record.
std::string FormatRequestRecord(const RequestRecord& record);
bool ParseRequestRecord(const std::string& text, RequestRecord& record);

// The state directory: $ZKR_KASB_STATE_DIR, else /var/lib/zkr_kasb/.
std::string RequestStateDir();

// ---- The run under a request ID --------------------------------------------
// Every call but RequestRun_Begin does nothing when no ID was given.

// Takes the request's lock (waiting `RequestLockWait` seconds at most, else
// code 164), prunes settled records past `RequestRetentionDays`, and loads
// the request's record. An empty `id` means no request.
void RequestRun_Begin(const std::string& id, const Config& config, Logger& log);
// Refuses (code 1 phase, error 163) a file that does not make exactly one
// receipt, and takes the file's digest.
void RequestRun_CheckFile(const FiscalCommandFile& commands);
// After connecting, with the status read then, before anything is sent.
// True when the request's outcome is known: `resultBody` is then the result
// to write (exit 0) and nothing may be sent. Raises for an open receipt, an
// outcome that cannot be decided (both exit 2) and another command file
// (exit 1). False when the file is to run: the attempt is then recorded.
bool RequestRun_Settle(const EcrStatus& status, bool oldResultFileFormat,
                       std::string& resultBody);
// Records the run's outcome; called before the result file is written.
void RequestRun_Finish(int resultCode, const std::string& resultBody);
// Releases the lock and forgets the request (the process end does the same).
void RequestRun_End();

// The device of a run under a request ID: records each command the register
// accepted, and the status just before fiscal mode is left, before going on.
// Without a request it only passes every call on.
class EcrDevice_Request : public IEcrDevice {
 public:
  explicit EcrDevice_Request(IEcrDevice& inner) : inner_(inner) {}
  const EcrSettings& Settings() override { return inner_.Settings(); }
  const EcrStatus& Status() override { return inner_.Status(); }
  void SendCommand(BYTE cmd, const BUF& cmdData, bool fiscalCommand) override;
  void SetCmdTimeout(CommandType type) override { inner_.SetCmdTimeout(type); }
  void Sleep(DWORD milliseconds) override { inner_.Sleep(milliseconds); }
  bool FiscalCommandSent() const override { return inner_.FiscalCommandSent(); }

 private:
  IEcrDevice& inner_;
};

}  // namespace zkr
