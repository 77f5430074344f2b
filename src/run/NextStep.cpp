#include "run/NextStep.h"

#include "base/DriverException.h"

namespace zkr {

const char* NextStep_Word(NextStep step) {
  switch (step) {
    case NextStep::None:
      return "none";
    case NextStep::FixInput:
      return "fix-input";
    case NextStep::Retry:
      return "retry";
    case NextStep::Resend:
      return "resend";
    case NextStep::CheckRegister:
      return "check-register";
    case NextStep::Cashier:
      return "cashier";
    case NextStep::LoadPaper:
      return "load-paper";
  }
  THROW_INTERNAL_ERROR();
}

NextStep NextStep_AfterError(int errorCode, int resultCode, bool underRequestId) {
  // Refused before the register was reached: the file or the call is wrong.
  if (resultCode == 1) return NextStep::FixInput;
  const ErrorCodeRow& row = ErrorCode_Find(errorCode);
  if (resultCode != 101) return row.next;
  // Something may have printed: a resend under the request's ID settles it.
  if (row.nextSent == NextStep::CheckRegister && underRequestId) return NextStep::Resend;
  return row.nextSent;
}

NextStep NextStep_AfterSuccess(const SuccessShape& shape) {
  if (shape.unsettledRequest) return NextStep::Resend;
  if (shape.handedToCashier) return NextStep::Cashier;
  // A receipt found open: only the cashier can finish it once the keyboard
  // is back; in fiscal mode the POS compares it with its file and goes on.
  if (shape.statusQuery && shape.receiptOpen)
    return shape.fiscalMode ? NextStep::CheckRegister : NextStep::Cashier;
  return NextStep::None;
}

}  // namespace zkr
