// The driver's error codes, one row each: the code, the kind of error it
// is, its message where it has a fixed one, the exit codes a run can end
// with after it (each of which the manual's table of what to do next gives a
// row) and the step a POS takes next (the result file's `Next=` word). The
// exit code of a run follows from the phase it reached and the kind of the
// error that ended it, never from a message's text.
#pragma once

#include <vector>

#include "base/DriverException.h"
#include "base/Globals.h"

namespace zkr {

// The exit codes an error can end a run with, as a set.
enum ExitSet : unsigned {
  Exit_1 = 1u << 0,    // the file was refused before the register was contacted
  Exit_2 = 1u << 1,    // nothing went out
  Exit_101 = 1u << 2,  // fiscal commands may have reached the register
  Exit_Any = Exit_1 | Exit_2 | Exit_101,
};

// What a POS does after a run, as one word of the result file's `Next=`
// line (NextStep_Word).
enum class NextStep {
  None,           // nothing: the file did what it says
  FixInput,       // the file (or the call) is wrong; nothing was sent
  Retry,          // cure the cause, then send the same file again
  Resend,         // send the request again under its ID
  CheckRegister,  // something may have printed: look at the register
  Cashier,        // the cashier acts at the register first
  LoadPaper,      // load the paper first
};

struct ErrorCodeRow {
  int code;
  ErrorKind kind;
  // The one message of the code; "" when the message says what failed.
  const char* message;
  unsigned exits;  // ExitSet
  // The step after the code ended a run with exit code 2 (nothing went
  // out); after exit code 1 it is always FixInput.
  NextStep next = NextStep::Retry;
  // The step after it ended a run with 101: CheckRegister stands for
  // Resend when the call named a request ID.
  NextStep nextSent = NextStep::CheckRegister;
};

// Every row, in the order of the manual's table of error codes. The row of
// 299 stands for every other result code of the register (200 and above),
// the row of 99 (last) for a code that has none.
std::vector<ErrorCodeRow> ErrorCode_Table();

// The row of `code`: the row of 299 for a result code of the register that
// has none of its own, the row of 99 for any other unknown code.
const ErrorCodeRow& ErrorCode_Find(int code);

// What an error is: the kind its raise site gave it, else its code's.
ErrorKind ErrorKindOf(const DriverException& e);

// The phase a run counts as having reached when an error of `kind` ended it
// in `phase`. Once fiscal commands went out nothing changes that; a signal
// is no fault of the command file, whatever it cut short; a file refused
// after connecting (a request ID used for another file) is the file's fault.
DriverState PhaseAfterError(DriverState phase, ErrorKind kind);

// The exit code of the phase a run reached: 0, 1, 2 or 101.
int ExitCodeOf(DriverState phase);

}  // namespace zkr
