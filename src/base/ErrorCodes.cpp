#include "base/ErrorCodes.h"

#include <cstddef>

namespace zkr {

namespace {

// Adding a code is adding its row here (and its row in the manual).
constexpr ErrorCodeRow errorCodes[] = {
    {1, ErrorKind_CommandFile, "", Exit_1},
    {2, ErrorKind_Configuration, "", Exit_2},  // the command line
    {3, ErrorKind_Configuration, "", Exit_2},
    // A system call failed: the command file, the port, the logs, the result
    // file; the signal that stopped the run.
    {50, ErrorKind_System, "", Exit_Any},
    {100, ErrorKind_Device, "ECR is missing or in OFF state", Exit_2},
    {101, ErrorKind_Device, "ECR is busy or has incorrect network ID", Exit_2 | Exit_101},
    {102, ErrorKind_Device, "", Exit_2 | Exit_101},
    {103, ErrorKind_Device, "Unsupported ECR type", Exit_2},
    {104, ErrorKind_Register,
     "Incorrect keylock position. Please set keylock in REG position", Exit_2},
    // A receipt of another run or the cashier's is open.
    {105, ErrorKind_Register, "Previous receipt not finished", Exit_2, NextStep::Cashier},
    // The receipt not closed against the file.
    {106, ErrorKind_Register, "Current receipt not finished", Exit_101,
     NextStep::CheckRegister},
    // No receipt to continue: finished or never opened.
    {107, ErrorKind_Register, "Receipt not started", Exit_2, NextStep::CheckRegister},
    // The receipt already closed.
    {108, ErrorKind_Register, "Receipt already finished", Exit_101,
     NextStep::CheckRegister},
    // An open receipt the computer cannot continue.
    {109, ErrorKind_Register,
     "Receipt cannot be continued from the computer - finish it at the register", Exit_2,
     NextStep::Cashier},
    {150, ErrorKind_Device, "ECR response lost", Exit_2 | Exit_101},
    {151, ErrorKind_Device, "Send error", Exit_2 | Exit_101},
    {152, ErrorKind_Device, "ECR is sending garbage all the time", Exit_2 | Exit_101},
    {153, ErrorKind_Device, "ECR lost its command numbering - check the register",
     Exit_2 | Exit_101},
    // Until the paper is in every file ends the same way.
    {201, ErrorKind_Register, "Receipt paper end", Exit_2 | Exit_101, NextStep::LoadPaper,
     NextStep::LoadPaper},
    {202, ErrorKind_Register, "Journal paper end", Exit_2 | Exit_101, NextStep::LoadPaper,
     NextStep::LoadPaper},
    {203, ErrorKind_Register, "Printer error", Exit_2 | Exit_101},
    // A refusal the register still reports.
    {250, ErrorKind_Register, "Fiscal command execution error", Exit_2 | Exit_101,
     NextStep::Cashier},
    {299, ErrorKind_Register, "Other error", Exit_2 | Exit_101},
    // The request's receipt is open.
    {160, ErrorKind_Request, "", Exit_2, NextStep::Cashier},
    // The request's outcome cannot be decided.
    {161, ErrorKind_Request, "", Exit_2, NextStep::CheckRegister},
    {162, ErrorKind_CommandFile, "request ID already used for another command file",
     Exit_1},
    {163, ErrorKind_CommandFile, "", Exit_1},
    {164, ErrorKind_Request, "", Exit_2},
    // A damaged record: its call is in doubt.
    {165, ErrorKind_Request, "", Exit_2, NextStep::CheckRegister},
    // Another request on the register is in doubt: it goes first.
    {166, ErrorKind_Request,
     "Request ID on this register is not settled - send it again or give it up", Exit_2,
     NextStep::Resend},
    // A line went missing or ran twice: found before the receipt's payment.
    // Only the cashier can void or finish the receipt left open, whatever a
    // resend would find.
    {167, ErrorKind_Register,
     "Receipt subtotal differs from the file - check the register", Exit_101,
     NextStep::Retry, NextStep::Cashier},
    // Given up: a document still wanted takes a new ID.
    {168, ErrorKind_Request, "", Exit_2, NextStep::FixInput},
    {99, ErrorKind_Internal, "Internal error", Exit_Any},
};

constexpr size_t errorCodeCount = sizeof(errorCodes) / sizeof(errorCodes[0]);
static_assert(errorCodes[errorCodeCount - 1].code == 99,
              "the row of unknown codes is last");

const ErrorCodeRow& RowOf(int code) {
  for (const ErrorCodeRow& row : errorCodes)
    if (row.code == code) return row;
  return errorCodes[errorCodeCount - 1];
}

}  // namespace

std::vector<ErrorCodeRow> ErrorCode_Table() {
  return std::vector<ErrorCodeRow>(errorCodes, errorCodes + errorCodeCount);
}

const ErrorCodeRow& ErrorCode_Find(int code) {
  const ErrorCodeRow& row = RowOf(code);
  if (row.code != code && code >= 200 && code < 300) return RowOf(299);
  return row;
}

ErrorKind ErrorKindOf(const DriverException& e) {
  return e.Kind != ErrorKind_Other ? e.Kind : ErrorCode_Find(e.ErrorCode).kind;
}

DriverState PhaseAfterError(DriverState phase, ErrorKind kind) {
  if (phase == STATE_SYNCHECK && kind == ErrorKind_Interrupted) return STATE_EXECUTE;
  if (phase == STATE_EXECUTE && kind == ErrorKind_CommandFile) return STATE_SYNCHECK;
  return phase;
}

int ExitCodeOf(DriverState phase) {
  switch (phase) {
    case STATE_READY:
      return 0;
    case STATE_SYNCHECK:
      return 1;
    case STATE_EXECUTE:
      return 2;
    case STATE_CMDSENT:
      return 101;
  }
  return 2;  // no phase at all: a failure outside the run
}

}  // namespace zkr
