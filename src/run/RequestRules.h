// What may run under a request ID: the shape of an ID, and a command file
// that makes exactly one receipt.
#pragma once

#include <string>

#include "fiscal/FiscalCommandFile.h"

namespace zkr {

// 1-64 letters, digits, '.', '_', '-', ':', starting with a letter or digit.
bool RequestId_IsValid(const std::string& id);

// Empty when the file makes exactly one receipt (sales or returns with their
// discounts, comments and tenders, ending in a tender); else why not.
std::string RequestId_WhyNotOneReceipt(const FiscalCommandFile& commands);

}  // namespace zkr
