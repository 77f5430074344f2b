#include "run/NextStep.h"

#include "base/DriverException.h"

namespace zkr {

namespace {

// The step after an error found before anything was sent (exit code 2),
// where it is not to cure the cause and send the file again.
struct CodeStep {
  int errorCode;
  NextStep step;
};
constexpr CodeStep stepBeforeSending[] = {
    {105, NextStep::Cashier},        // a receipt of another run or the cashier's is open
    {106, NextStep::CheckRegister},  // the receipt not closed against the file
    {107, NextStep::CheckRegister},  // no receipt to continue: finished or never opened
    {108, NextStep::CheckRegister},  // the receipt already closed
    {109, NextStep::Cashier},        // an open receipt the computer cannot continue
    {160, NextStep::Cashier},        // the request's receipt is open
    {161, NextStep::CheckRegister},  // the request's outcome cannot be decided
    {165, NextStep::CheckRegister},  // a damaged record: its call is in doubt
    {166, NextStep::Resend},         // another request on the register is in doubt
    {168, NextStep::FixInput},       // given up: a document still wanted takes a new ID
    {201, NextStep::LoadPaper},     {202, NextStep::LoadPaper},
    {250, NextStep::Cashier},  // a refusal the register still reports
};

bool IsPaperEnd(int errorCode) { return errorCode == 201 || errorCode == 202; }

}  // namespace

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
  if (resultCode == 101) {
    // Until the paper is in every file ends the same way.
    if (IsPaperEnd(errorCode)) return NextStep::LoadPaper;
    // An item missing or doubled in the receipt left open: only the cashier
    // can void or finish it, whatever a resend would find.
    if (errorCode == 167) return NextStep::Cashier;
    return underRequestId ? NextStep::Resend : NextStep::CheckRegister;
  }
  for (const CodeStep& c : stepBeforeSending)
    if (c.errorCode == errorCode) return c.step;
  return NextStep::Retry;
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
