// The record a run keeps of its request in the state directory: what the
// register showed at connection and before fiscal mode was left, the
// commands the run is to send with the numbers they go out under (the first
// number and the position, unless a renumbering says otherwise), how much of
// the document earlier runs did, and its outcome; and the record's text, one
// "Key=value" line per field.
#pragma once

#include <string>
#include <vector>

#include "base/Types.h"

namespace zkr {

// Error codes of the request decisions.
constexpr int ERR_REQUEST_RECEIPT_OPEN = 160;
constexpr int ERR_REQUEST_UNDECIDED = 161;
constexpr int ERR_REQUEST_OTHER_FILE = 162;
constexpr int ERR_REQUEST_NOT_ONE_RECEIPT = 163;
constexpr int ERR_REQUEST_BUSY = 164;
constexpr int ERR_REQUEST_RECORD = 165;
constexpr int ERR_REQUEST_UNSETTLED = 166;
constexpr int ERR_REQUEST_GIVEN_UP = 168;

// What one status read showed.
struct RequestStatus {
  bool taken = false;
  INT64 receiptNumber = 0;  // the open receipt, or the last one closed
  bool receiptOpen = false;
  bool fiscalMode = false;
  WORD lastSeq = 0;     // the number of the last command frame the register received
  BYTE lastResult = 0;  // the register's result of that command
};

// A later resend's settled decision, kept so that it never changes.
enum RequestVerdict {
  RequestVerdict_None = 0,
  RequestVerdict_Open = 1,
  RequestVerdict_Undecided = 2,
  RequestVerdict_Printed = 3,
  RequestVerdict_GivenUp = 4,  // the POS gave the request up
};

// From this position of the run's commands on, the numbers go on from
// `seq` instead.
struct RequestRenumbering {
  int position = 0;
  WORD seq = 0;
};

struct RequestRecord {
  std::string id;
  std::string port;
  std::string digest;  // SHA-256 of the command file, hex
  RequestStatus atConnection;
  // The document: its device commands in order, of which the one at
  // `opensReceipt` opens its receipt (-1: it makes none).
  int documentLength = 0;
  int opensReceipt = -1;
  INT64 receiptBefore = 0;  // the last receipt closed before the document's
  // This run sends the document's commands from `doneBefore` on (those
  // before ran in earlier runs), after entering fiscal mode when `plan`
  // starts with that; `plan` holds the command codes in order.
  int doneBefore = 0;
  std::vector<BYTE> plan;
  // The numbers this run may send under lie in [firstSeq, nextSeq]; 0: none.
  // Position p of `plan` goes out under firstSeq + p, unless `renumbered`
  // says otherwise; the number after the plan's is that of leaving fiscal
  // mode.
  WORD firstSeq = 0;
  WORD nextSeq = 0;
  WORD firstFiscalSeq = 0;  // of the first fiscal command; 0: none planned
  std::vector<RequestRenumbering> renumbered;
  bool offPlan = false;         // a command went out that `plan` does not hold there
  RequestStatus beforeLeaving;  // read in fiscal mode just before leaving it
  // How far the run got, kept with the status before leaving and with the
  // outcome: its first `completed` commands of `plan` were done, and the
  // next one may have reached the register when `nextMayHaveRun`. -1: not
  // known (the run was killed outright, or is still under way).
  int completed = -1;
  bool nextMayHaveRun = false;
  int resultCode = -1;  // the run's outcome; -1: none (killed, power cut)
  std::string result;   // the result file's body of that outcome
  RequestVerdict verdict = RequestVerdict_None;
  INT64 verdictReceipt = 0;
};

// The record as stored, and back; false for a text that is no record.
std::string FormatRequestRecord(const RequestRecord& record);
bool ParseRequestRecord(const std::string& text, RequestRecord& record);

// The number position `position` of the record's plan goes out under.
WORD RequestRecord_SeqOf(const RequestRecord& record, int position);
// The position of the plan that goes out under `seq`, or -1.
int RequestRecord_PositionOf(const RequestRecord& record, WORD seq);
// The number after `seq`: 1..0xFFFE, then 1 again.
WORD NextRequestSeq(WORD seq);

}  // namespace zkr
