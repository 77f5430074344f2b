// What may run under a request ID: the shape of an ID, and a command file
// that makes exactly one document.
#pragma once

#include <string>

#include "fiscal/FiscalCommandFile.h"

namespace zkr {

// 1-64 letters, digits, '.', '_', '-', ':', starting with a letter or digit.
bool RequestId_IsValid(const std::string& id);

// Empty when the file makes exactly one document: one receipt (sales or
// returns with their discounts, comments and tenders, ending in a tender),
// one report, paid-out, received-on-account or receipt copy, or only
// drawer and display actions; each may come with drawer and display actions
// and pauses. Else why not.
std::string RequestId_WhyNotOneDocument(const FiscalCommandFile& commands);

}  // namespace zkr
