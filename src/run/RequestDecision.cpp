#include "run/RequestDecision.h"

namespace zkr {

namespace {

// Sequence numbers run 1..0xFFFE and then start at 1 again.
int SeqDistance(WORD from, WORD to) {
  constexpr int cycle = 0xFFFE;
  return ((int(to) - 1) - (int(from) - 1) + cycle) % cycle;
}

}  // namespace

bool SeqInRange(WORD seq, WORD first, WORD last) {
  if (first == 0 || seq == 0) return false;
  return SeqDistance(first, seq) <= SeqDistance(first, last);
}

namespace {

// The register still shows the number it had at this run's connection, so
// no command frame of the run arrived. Never for 0: a register shows 0
// again after a restart that made it forget the frames it received.
bool NumberAsAtConnection(const RequestRecord& r, WORD lastSeq) {
  return lastSeq != 0 && lastSeq == r.atConnection.lastSeq;
}

// The register's last number shows that no fiscal command of this run
// reached it: it is the one it had at connection, or one of this run's
// numbers before its first fiscal command.
bool NoFiscalCommandArrived(const RequestRecord& r, WORD lastSeq) {
  if (r.firstFiscalSeq == 0) return true;  // none was ever planned
  if (NumberAsAtConnection(r, lastSeq)) return true;
  return SeqInRange(lastSeq, r.firstSeq, r.firstFiscalSeq) && lastSeq != r.firstFiscalSeq;
}

bool EntersFiscalMode(const RequestRecord& r) {
  return !r.plan.empty() && r.plan[0] == CMD_ENTER_FISCAL_MODE;
}

bool IsTender(BYTE cmd) { return cmd == CMD_TENDER || cmd == CMD_TENDER_FOREIGN; }

RequestDecision Decision(RequestDecisionKind kind, INT64 receiptNumber = 0) {
  RequestDecision d;
  d.kind = kind;
  d.receiptNumber = receiptNumber;
  return d;
}

RequestDecision RunFrom(int done, bool receiptOpen = false) {
  RequestDecision d = Decision(RequestDecision_RunAsNew);
  d.resumeFrom = done;
  d.receiptOpen = receiptOpen;
  return d;
}

// How many of the document's commands had run when the first `ran`
// commands of the run's plan had.
int DocumentDone(const RequestRecord& r, int ran) {
  const int ownRan = EntersFiscalMode(r) ? ran - 1 : ran;
  return r.doneBefore + (ownRan < 0 ? 0 : ownRan);
}

// How many of the document's commands had run when the register showed
// `evidence`; -1 when its last number is none this run can have sent.
int CommandsDone(const RequestRecord& r, const RequestStatus& evidence) {
  if (NumberAsAtConnection(r, evidence.lastSeq)) return r.doneBefore;
  const int position = RequestRecord_PositionOf(r, evidence.lastSeq);
  if (position < 0) return -1;
  // A command the register refused did nothing. After the plan comes only
  // leaving fiscal mode, which cannot have run while the register shows it.
  if (position == int(r.plan.size()) && evidence.lastResult == 0) return -1;
  const int ran = evidence.lastResult == 0 ? position + 1 : position;
  return DocumentDone(r, ran);
}

// The decision when the document's first `done` commands have run, if the
// register's receipt shows what that leaves.
RequestDecision FromDone(const RequestRecord& r, const RequestStatus& e, int done,
                         bool stillOurs) {
  const INT64 before = r.receiptBefore;
  const INT64 own = NextReceiptNumber(before);
  if (r.opensReceipt < 0) {
    // No receipt of its own: a receipt open now is somebody else's.
    if (e.receiptOpen) return Decision(RequestDecision_CannotDecide);
    if (done >= r.documentLength)
      return Decision(RequestDecision_Printed, e.receiptNumber);
    return RunFrom(done);
  }
  if (done <= r.opensReceipt) {
    if (e.receiptNumber == before && !e.receiptOpen) return RunFrom(done);
    return Decision(RequestDecision_CannotDecide);
  }
  if (e.receiptNumber != own) return Decision(RequestDecision_CannotDecide);
  if (done >= r.documentLength)
    return e.receiptOpen ? Decision(RequestDecision_CannotDecide)
                         : Decision(RequestDecision_Printed, own);
  if (!e.receiptOpen) return Decision(RequestDecision_CannotDecide);
  // The receipt is open: finished from here while the register stayed
  // under this request's control, else the cashier's to finish.
  if (stillOurs) return RunFrom(done, true);
  return Decision(RequestDecision_Open, own);
}

// The decision from a status nobody else can have changed: how far the
// document got, and whether the receipt shows what that leaves.
RequestDecision FromEvidence(const RequestRecord& r, const RequestStatus& e,
                             bool stillOurs) {
  const int done = CommandsDone(r, e);
  if (done < 0) return Decision(RequestDecision_CannotDecide);
  return FromDone(r, e, done, stillOurs);
}

// The decision from a status that shows number 0, read in the fiscal mode
// this run left the register in: it restarted and forgot its numbering, so
// the number shows nothing. How far the run got is then the run's own count
// on record, and a command it left in doubt is decided by the receipt alone,
// where that shows it: the item that opens the receipt (open or not), the
// document's last tender (its receipt closed).
RequestDecision AfterRestart(const RequestRecord& r, const RequestStatus& e,
                             bool stillOurs) {
  if (r.completed < 0) {
    // Not known how far the run got: only a receipt that never opened,
    // with no line of the document before it in this run, shows that
    // nothing of the document ran. (A report or a paid-out shows nothing.)
    if (r.opensReceipt < 0 || r.doneBefore != r.opensReceipt)
      return Decision(RequestDecision_CannotDecide);
    return FromDone(r, e, r.doneBefore, stillOurs);
  }
  const int planSize = int(r.plan.size());
  if (r.completed > planSize) return Decision(RequestDecision_CannotDecide);
  const bool inDoubt = r.nextMayHaveRun && r.completed < planSize;
  // Fiscal mode entered by somebody else.
  if (EntersFiscalMode(r) && r.completed == 0 && !inDoubt)
    return Decision(RequestDecision_CannotDecide);
  const int done = DocumentDone(r, r.completed);
  // Entering fiscal mode in doubt: the register shows it entered.
  if (!inDoubt || (EntersFiscalMode(r) && r.completed == 0))
    return FromDone(r, e, done, stillOurs);
  if (done == r.opensReceipt) {
    RequestDecision notRun = FromDone(r, e, done, stillOurs);
    if (notRun.kind != RequestDecision_CannotDecide) return notRun;
    return FromDone(r, e, done + 1, stillOurs);
  }
  // A last tender that ran closed the receipt; one that may not have run
  // and a receipt left open say nothing (the tender may have paid part).
  if (done == r.documentLength - 1 && IsTender(r.plan[size_t(r.completed)])) {
    RequestDecision ran = FromDone(r, e, done + 1, stillOurs);
    if (ran.kind == RequestDecision_Printed) return ran;
  }
  return Decision(RequestDecision_CannotDecide);
}

}  // namespace

bool RequestKeptAfterRestart(const RequestRecord& r, const RequestStatus& now,
                             bool markHeld) {
  if (!markHeld || !now.fiscalMode || now.lastSeq != 0) return false;
  // The run left fiscal mode on: it never got to leave it, and entered it
  // or found it.
  return !r.beforeLeaving.taken && (EntersFiscalMode(r) || r.atConnection.fiscalMode);
}

bool RequestStillInControl(const RequestRecord& r, const RequestStatus& now) {
  if (!now.fiscalMode) return false;
  if (SeqInRange(now.lastSeq, r.firstSeq, r.nextSeq)) return true;
  return NumberAsAtConnection(r, now.lastSeq) && r.atConnection.fiscalMode;
}

INT64 NextReceiptNumber(INT64 number) { return number >= 99999999 ? 1 : number + 1; }

RequestDecision DecideRequest(const RequestRecord* record, const std::string& digest,
                              const RequestStatus& now, bool markHeld) {
  if (record == nullptr) return Decision(RequestDecision_RunAsNew);
  const RequestRecord& r = *record;
  if (r.verdict == RequestVerdict_GivenUp) return Decision(RequestDecision_GivenUp);
  const bool settledDecision = r.verdict == RequestVerdict_Open ||
                               r.verdict == RequestVerdict_Undecided ||
                               r.verdict == RequestVerdict_Printed;
  // Refused before anything was sent this time; what earlier runs did stays.
  const bool notSent = !settledDecision && (r.resultCode == 1 || r.resultCode == 2);
  if (notSent && r.doneBefore == 0) return Decision(RequestDecision_RunAsNew);
  const bool mayHaveReached =
      settledDecision || r.resultCode == 0 || r.firstFiscalSeq != 0 || r.doneBefore != 0;
  if (!mayHaveReached) return Decision(RequestDecision_RunAsNew);
  if (digest != r.digest) return Decision(RequestDecision_OtherFile);
  if (r.verdict == RequestVerdict_Open)
    return Decision(RequestDecision_Open, r.verdictReceipt);
  if (r.verdict == RequestVerdict_Undecided)
    return Decision(RequestDecision_CannotDecide);
  if (r.resultCode == 0) {
    RequestDecision d = Decision(RequestDecision_Repeat, r.verdictReceipt);
    d.result = r.result;
    return d;
  }
  // A run refused before it sent anything on from earlier runs' progress
  // leaves the document where they left it: decided as a killed one.
  if (r.offPlan) {
    // The numbers no longer say which command ran.
    if (NoFiscalCommandArrived(r, now.lastSeq) && r.doneBefore == 0)
      return Decision(RequestDecision_RunAsNew);
    return Decision(RequestDecision_CannotDecide);
  }

  // Ended 101 or not at all: only a status nobody else can have changed
  // counts: now, while the register is still in fiscal mode and its last
  // frame was this run's, or the one read before this run left fiscal mode.
  if (RequestStillInControl(r, now)) return FromEvidence(r, now, true);
  if (r.beforeLeaving.taken) {
    // Read by this run, which held the register since it connected.
    if (r.beforeLeaving.lastSeq == 0 && r.beforeLeaving.fiscalMode)
      return AfterRestart(r, r.beforeLeaving, false);
    return FromEvidence(r, r.beforeLeaving, false);
  }
  if (RequestKeptAfterRestart(r, now, markHeld)) return AfterRestart(r, now, true);
  // Nothing of this run arrived: the document stands where earlier runs
  // left it, unless that was inside its receipt, which left the register's
  // control meanwhile.
  if (NoFiscalCommandArrived(r, now.lastSeq) &&
      (r.opensReceipt < 0 || r.doneBefore <= r.opensReceipt))
    return RunFrom(r.doneBefore);
  return Decision(RequestDecision_CannotDecide);
}

}  // namespace zkr
