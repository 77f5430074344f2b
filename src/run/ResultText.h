// The result file's text in its two layouts: the old one (the result code,
// then the message lines) and the new one (an INI section of "Key=value"
// lines). Every result the driver writes is built here.
#pragma once

#include <string>

#include "base/Types.h"
#include "link/ECR.h"
#include "run/NextStep.h"

namespace zkr {

// The whole file: the header of `resultCode` in front of `body`.
std::string ResultText_File(bool oldFormat, int resultCode, const std::string& body);

// A receipt closed: its number.
std::string ResultText_Ok(bool oldFormat, const std::string& receiptNumber);

// A run that succeeded, from the register's status after it: the receipt
// closed, or left open (`receiptNotFinished`). A status query in the new
// layout also tells whether the register is in fiscal mode: only there can
// a receipt left open be continued from the computer.
std::string ResultText_Success(bool oldFormat, const EcrStatus& status, bool statusQuery,
                               bool receiptNotFinished);

// An error that ended the run.
std::string ResultText_Error(bool oldFormat, const std::string& message, int errorCode);

// A request given up.
std::string ResultText_GivenUp(bool oldFormat);

// The earlier call's result given again for a resend of its request.
std::string ResultText_Repeated(bool oldFormat, const std::string& body);

// The lines the new layout ends every result with, after the body: the
// request in doubt on the register (`unsettledRequest`, "" for none; a
// status query names it), the receipt the driver decided is the request's
// own (`ownReceipt`, 0 for none) and the step the POS is to take next.
// Nothing in the old layout.
std::string ResultText_Tail(bool oldFormat, const std::string& unsettledRequest,
                            INT64 ownReceipt, NextStep next);

}  // namespace zkr
