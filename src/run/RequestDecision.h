// The decision that settles a resend from the record of the earlier call
// and the register's status, before anything is sent.
//
// A resend is settled only by evidence nobody else can have changed: a
// status read while the register was still in fiscal mode (its keyboard is
// locked then), and the register's last sequence number, which only the
// computer's frames move. A receipt closed after fiscal mode was left may
// have been rung by a cashier, so it is never taken for this request's.
#pragma once

#include <string>

#include "base/Types.h"
#include "run/RequestRecord.h"

namespace zkr {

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

// Whether `seq` lies in [first, last] of the numbers 1..0xFFFE, which start
// at 1 again after 0xFFFE; never for 0 (no number).
bool SeqInRange(WORD seq, WORD first, WORD last);

}  // namespace zkr
