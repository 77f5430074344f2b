/*
 * Decides whether an ID has an accepted shape and whether a command file makes exactly one
 * document. The file check goes through the commands in order, looks up the role of each and
 * returns a reason with its line number at the first one that does not fit. What can be judged
 * only at the end, such as a receipt without a tender, is checked after the loop.
 */
#include "run/RequestRules.h"

#include "base/Common.h"
#include "fiscal/FiscalCommandProcessor.h"

namespace zkr {

namespace {

// Compares ASCII ranges directly, so the locale has no say and accented letters are refused.
bool IsAsciiAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

}  // namespace

bool RequestId_IsValid(const std::string& id) {
  // The empty test comes first so that id[0] is there to read.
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
    CommandRole role = CommandRole::Status;
    if (!FiscalCommandProcessor_FindRole(name, role))
      return name + " makes no document" + where;
    if (role == CommandRole::DrawerDisplay) {  // prints nothing, may stand anywhere
      anything = true;
      continue;
    }
    const bool inReceipt = role == CommandRole::Item ||
                           role == CommandRole::ReceiptLine ||
                           role == CommandRole::Tender;
    const bool singleDocument = role == CommandRole::CashMovement ||
                                role == CommandRole::Report || role == CommandRole::Copy;
    if (singleDocument || inReceipt) {
      // Two reports clash through `single`, and so does a sale after a report; a report after a
      // sale clashes through `receipt`. Further lines of the same receipt pass here.
      const bool another = !single.empty() || (receipt && !inReceipt);
      if (another) return name + " makes a second document" + where;
    }
    switch (role) {
      case CommandRole::CashMovement:
      case CommandRole::Report:
      case CommandRole::Copy:
        single = name;
        break;
      case CommandRole::Tender:
        if (!items) return "a tender before any sale or return" + where;
        tenders = true;
        receipt = true;
        break;
      case CommandRole::Item:
      case CommandRole::ReceiptLine:
        // More tenders may follow a tender, so a payment can be split, but a new item or receipt
        // line cannot.
        if (tenders) return name + " after the tenders starts another receipt" + where;
        // Other receipt lines do not count as items, so a receipt of those alone ends in "no sale
        // or return".
        if (role == CommandRole::Item) items = true;
        receipt = true;
        break;
      default:
        return name + " makes no document" + where;
    }
    anything = true;
  }
  if (!anything) return "no command";
  // A single document, or drawer and display actions alone, needs no tender to be complete.
  if (!receipt) return "";
  if (!items) return "no sale or return";
  if (!tenders) return "the receipt is not closed by a tender";
  return "";
}

}  // namespace zkr
