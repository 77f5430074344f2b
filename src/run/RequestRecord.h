// The record a run keeps of its request in the state directory: what the
// register showed at connection and before fiscal mode was left, the range
// of sequence numbers the run may have sent under, its progress and its
// outcome; and the record's text, one "Key=value" line per field.
#pragma once

#include <string>

#include "base/Types.h"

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

// The record as stored, and back; false for a text that is no record.
std::string FormatRequestRecord(const RequestRecord& record);
bool ParseRequestRecord(const std::string& text, RequestRecord& record);

}  // namespace zkr
