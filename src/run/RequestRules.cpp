#include "run/RequestRules.h"

#include "base/Common.h"

namespace zkr {

namespace {

bool IsAsciiAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Commands inside the one receipt, before its tenders.
const char* const receiptCommands[] = {"SALE",    "RETURN",  "DISCOUNT",
                                       "MARKUP",  "TICKET",  "COUPON",
                                       "COMMENT", "BARCODE", "TOTAL"};
// Commands that print nothing and may stand anywhere.
const char* const neutralCommands[] = {"DISPLAY_ON",    "DISPLAY_OFF", "SHOW_TOTAL",
                                       "SHOW_SUBTOTAL", "OPEN_DRAWER", "PAUSE"};
// Documents of one command each.
const char* const singleDocuments[] = {"REPORT", "PAID_OUT", "RCV_ON_ACC",
                                       "LAST_RECEIPT_COPY"};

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

std::string RequestId_WhyNotOneDocument(const FiscalCommandFile& commands) {
  bool receipt = false;  // a receipt command came
  bool items = false;
  bool tenders = false;
  std::string single;  // the one document command that came
  bool anything = false;
  for (int i = 0; i < commands.GetCommandCount(); ++i) {
    const std::string name = commands.GetCommand(i).GetCommand();
    const std::string where = Format(" (line: %d)", commands.GetCommandLineNumber(i));
    if (IsOneOf(name, neutralCommands)) {
      anything = true;
      continue;
    }
    const bool inReceipt = IsTender(name) || IsOneOf(name, receiptCommands);
    if (IsOneOf(name, singleDocuments) || inReceipt) {
      const bool another = !single.empty() || (receipt && !inReceipt);
      if (another) return name + " makes a second document" + where;
    }
    if (IsOneOf(name, singleDocuments)) {
      single = name;
    } else if (IsTender(name)) {
      if (!items) return "a tender before any sale or return" + where;
      tenders = true;
      receipt = true;
    } else if (IsOneOf(name, receiptCommands)) {
      if (tenders) return name + " after the tenders starts another receipt" + where;
      if (name == "SALE" || name == "RETURN") items = true;
      receipt = true;
    } else {
      return name + " makes no document" + where;
    }
    anything = true;
  }
  if (!anything) return "no command";
  if (!receipt) return "";
  if (!items) return "no sale or return";
  if (!tenders) return "the receipt is not closed by a tender";
  return "";
}

}  // namespace zkr
