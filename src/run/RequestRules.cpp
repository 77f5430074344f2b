#include "run/RequestRules.h"

#include "base/Common.h"

namespace zkr {

namespace {

bool IsAsciiAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Commands inside the one receipt, before its tenders.
const char* const receiptCommands[] = {"SALE",   "RETURN", "DISCOUNT", "MARKUP",
                                       "TICKET", "COUPON", "COMMENT",  "BARCODE",
                                       "TOTAL",  "PAUSE"};
// Commands that print nothing and may stand anywhere.
const char* const neutralCommands[] = {"DISPLAY_ON", "DISPLAY_OFF", "SHOW_TOTAL",
                                       "SHOW_SUBTOTAL", "OPEN_DRAWER"};

template <size_t N>
bool IsOneOf(const std::string& name, const char* const (&names)[N]) {
  for (const char* candidate : names)
    if (name == candidate) return true;
  return false;
}

bool IsTender(const std::string& name) { return name == "TENDER" || name == "PAYMENT"; }

}  // namespace

bool RequestId_IsValid(const std::string& id) {
  if (id.empty() || id.size() > 64 || !IsAsciiAlnum(id[0])) return false;
  for (char c : id)
    if (!IsAsciiAlnum(c) && c != '.' && c != '_' && c != '-' && c != ':') return false;
  return true;
}

std::string RequestId_WhyNotOneReceipt(const FiscalCommandFile& commands) {
  bool items = false;
  bool tenders = false;
  for (int i = 0; i < commands.GetCommandCount(); ++i) {
    const std::string name = commands.GetCommand(i).GetCommand();
    const std::string where = Format(" (line: %d)", commands.GetCommandLineNumber(i));
    if (IsOneOf(name, neutralCommands)) continue;
    if (IsTender(name)) {
      if (!items) return "a tender before any sale or return" + where;
      tenders = true;
    } else if (IsOneOf(name, receiptCommands)) {
      if (tenders) return name + " after the tenders starts another receipt" + where;
      if (name == "SALE" || name == "RETURN") items = true;
    } else {
      return name + " makes no receipt" + where;
    }
  }
  if (!items) return "no sale or return";
  if (!tenders) return "the receipt is not closed by a tender";
  return "";
}

}  // namespace zkr
