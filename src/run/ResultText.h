// The result file's text in its two layouts: the old one (the result code,
// then the message lines) and the new one (an INI section of "Key=value"
// lines). Every result the driver writes is built here.
#pragma once

#include <string>

#include "link/ECR.h"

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

// The earlier call's result given again for a resend of its request.
std::string ResultText_Repeated(bool oldFormat, const std::string& body);

}  // namespace zkr
