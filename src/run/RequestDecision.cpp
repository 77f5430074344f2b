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

// The register's last number shows that no fiscal command of this run
// reached it: it is the one it had at connection, or one of this run's
// numbers before its first fiscal command.
bool NoFiscalCommandArrived(const RequestRecord& r, WORD lastSeq) {
  if (r.firstFiscalSeq == 0) return true;  // none was ever sent
  if (lastSeq == r.atConnection.lastSeq) return true;
  return SeqInRange(lastSeq, r.firstSeq, r.firstFiscalSeq) && lastSeq != r.firstFiscalSeq;
}

RequestDecision Decision(RequestDecisionKind kind, INT64 receiptNumber = 0) {
  RequestDecision d;
  d.kind = kind;
  d.receiptNumber = receiptNumber;
  return d;
}

}  // namespace

RequestDecision DecideRequest(const RequestRecord* record, const std::string& digest,
                              const RequestStatus& now) {
  if (record == nullptr) return Decision(RequestDecision_RunAsNew);
  const RequestRecord& r = *record;
  const bool settledDecision = r.verdict == RequestVerdict_Open ||
                               r.verdict == RequestVerdict_Undecided ||
                               r.verdict == RequestVerdict_Printed;
  const bool notSent = !settledDecision && (r.resultCode == 1 || r.resultCode == 2);
  if (notSent) return Decision(RequestDecision_RunAsNew);
  const bool mayHaveReached =
      settledDecision || r.resultCode == 0 || r.firstFiscalSeq != 0;
  if (!mayHaveReached) return Decision(RequestDecision_RunAsNew);
  if (digest != r.digest) return Decision(RequestDecision_OtherFile);
  if (r.verdict == RequestVerdict_Open)
    return Decision(RequestDecision_Open, r.verdictReceipt);
  if (r.verdict == RequestVerdict_Undecided)
    return Decision(RequestDecision_CannotDecide);
  if (r.resultCode == 0) {
    RequestDecision d = Decision(RequestDecision_Repeat);
    d.result = r.result;
    return d;
  }

  // Ended 101 or not at all: only a status nobody else can have changed
  // counts, read before this run left fiscal mode, or now while the register
  // is still in it and its last frame was this run's.
  const RequestStatus* evidence = nullptr;
  if (r.beforeLeaving.taken)
    evidence = &r.beforeLeaving;
  else if (now.fiscalMode && SeqInRange(now.lastSeq, r.firstSeq, r.nextSeq))
    evidence = &now;
  if (evidence == nullptr) {
    if (NoFiscalCommandArrived(r, now.lastSeq)) return Decision(RequestDecision_RunAsNew);
    return Decision(RequestDecision_CannotDecide);
  }
  const INT64 before = r.atConnection.receiptNumber;
  if (evidence->receiptNumber == before + 1)
    return Decision(
        evidence->receiptOpen ? RequestDecision_Open : RequestDecision_Printed,
        evidence->receiptNumber);
  if (evidence->receiptNumber == before && !evidence->receiptOpen)
    return Decision(RequestDecision_RunAsNew);
  return Decision(RequestDecision_CannotDecide);
}

}  // namespace zkr
