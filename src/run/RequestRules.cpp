#include "run/RequestRules.h"

#include "base/Common.h"
#include "fiscal/FiscalCommandProcessor.h"

namespace zkr {

namespace {

bool IsAsciiAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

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
    CommandRole role = CommandRole::Status;
    if (!FiscalCommandProcessor_FindRole(name, role))
      return name + " makes no receipt" + where;
    switch (role) {
      case CommandRole::DrawerDisplay:  // prints nothing, may stand anywhere
        break;
      case CommandRole::Tender:
        if (!items) return "a tender before any sale or return" + where;
        tenders = true;
        break;
      case CommandRole::Item:
      case CommandRole::ReceiptLine:
        if (tenders) return name + " after the tenders starts another receipt" + where;
        if (role == CommandRole::Item) items = true;
        break;
      default:
        return name + " makes no receipt" + where;
    }
  }
  if (!items) return "no sale or return";
  if (!tenders) return "the receipt is not closed by a tender";
  return "";
}

}  // namespace zkr
