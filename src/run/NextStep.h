// What a POS does after a run, as one word of the result file's `Next=`
// line: the rule behind the manual's table of what to do next, from the
// error code's row (base/ErrorCodes) and the exit code the run ended with.
#pragma once

#include <string>

#include "base/ErrorCodes.h"

namespace zkr {

// The word of the result file: "none", "fix-input", "retry", "resend",
// "check-register", "cashier" or "load-paper".
const char* NextStep_Word(NextStep step);

// After an error `errorCode` that ended the run with `resultCode` (1, 2 or
// 101). `underRequestId`: the call named a request ID, so that sending it
// again under that ID is safe where the outcome is unknown.
NextStep NextStep_AfterError(int errorCode, int resultCode, bool underRequestId);

// What a run that succeeded leaves to do.
struct SuccessShape {
  bool receiptOpen = false;       // the run ended with a receipt open
  bool handedToCashier = false;   // ... by CONTINUE_MANUALLY
  bool statusQuery = false;       // a GET_STATUS file
  bool fiscalMode = false;        // the status query found the register in fiscal mode
  bool unsettledRequest = false;  // the status query found a request in doubt
};
NextStep NextStep_AfterSuccess(const SuccessShape& shape);

}  // namespace zkr
