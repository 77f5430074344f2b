// The decision that settles a resend from the record of the earlier call
// and the register's status, before anything is sent.
//
// A resend is settled only by evidence nobody else can have changed: a
// status read while the register was still in fiscal mode (its keyboard is
// locked then), and the register's last sequence number, which only the
// computer's frames move; where a restart made the register forget that
// number, the run's own count of the commands it got done. A receipt closed
// after fiscal mode was left may have been rung by a cashier, so it is
// never taken for this request's.
#pragma once

#include <string>

#include "base/Commands.h"
#include "base/Types.h"
#include "run/RequestRecord.h"

namespace zkr {

enum RequestDecisionKind {
  RequestDecision_RunAsNew,
  // The first run's result again: its receipt `receiptNumber` (0 when the
  // record does not say), else the body `result` as it was written.
  RequestDecision_Repeat,
  RequestDecision_Printed,  // printed by an earlier run: `receiptNumber`
  RequestDecision_Open,     // its receipt `receiptNumber` is open
  RequestDecision_CannotDecide,
  RequestDecision_OtherFile,
  RequestDecision_GivenUp,  // the POS gave the request up
};

struct RequestDecision {
  RequestDecisionKind kind = RequestDecision_RunAsNew;
  std::string result;  // Repeat: the first run's result body
  INT64 receiptNumber = 0;
  // RunAsNew: the document's first `resumeFrom` commands ran already and are
  // not sent again; `receiptOpen`: its receipt is open on the register,
  // still in fiscal mode, and is finished from there.
  int resumeFrom = 0;
  bool receiptOpen = false;
};

// The decision for a call whose command file has `digest`, from its record
// (nullptr: none) and the register's status read at this connection.
// `markHeld`: the register's mark of a request in doubt names this one, so
// every other file for the register was refused before it sent anything.
RequestDecision DecideRequest(const RequestRecord* record, const std::string& digest,
                              const RequestStatus& now, bool markHeld);

// Whether `seq` lies in [first, last] of the numbers 1..0xFFFE, which start
// at 1 again after 0xFFFE; never for 0 (no number).
bool SeqInRange(WORD seq, WORD first, WORD last);

// The register is still in the fiscal mode of the run on record: its
// keyboard stayed locked and the last frame it received was that run's (or
// it was in fiscal mode at that run's connection and received nothing since).
bool RequestStillInControl(const RequestRecord& record, const RequestStatus& now);

// The register restarted and forgot its numbering (it shows 0), still in
// the fiscal mode the run on record left it in: the run never got to leave
// it, and with the mark held (`markHeld`) no other file has reached the
// register since. Its state then shows how far the document got.
bool RequestKeptAfterRestart(const RequestRecord& record, const RequestStatus& now,
                             bool markHeld);

// The receipt number after `number`: 1..99999999, then 1 again.
INT64 NextReceiptNumber(INT64 number);

}  // namespace zkr
