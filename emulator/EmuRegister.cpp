/*
 * Executes the register's commands in memory: a command byte with its data comes in, and one
 * result byte goes out. Run checks data length, fiscal mode, keylock, printer and paper, then
 * hands the data to a handler that decodes it, refuses before changing anything, and otherwise
 * prints and updates the open receipt and the daily counters. Printed lines go to the journal and
 * are also collected, either in the open receipt or as loose lines, so that the last receipt can
 * be copied. All state lives in the variables of this namespace. Register_Init has to run before
 * anything else, because the model decides line width and data layouts, and Register_Restore comes
 * after it, since Register_Init would overwrite the recalled keylock and receipt numbers.
 */
#include "EmuRegister.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <vector>

#include "EmuJournal.h"
#include "base/Commands.h"

namespace zkr::emu {

namespace {

// The handlers give this one answer for whatever they refuse; only the printer and paper faults
// found in Run have codes of their own.
constexpr BYTE RESULT_REFUSED = CRC_LAST_FISCAL_CMD_ERROR;
// Register_Status sends the subtotal in 6 BCD bytes, so AddItem and Adjust refuse what would pass
// this limit rather than let digits be cut off.
constexpr INT64 maxSubtotal = 999999999999LL;  // 12 BCD digits of hundredths
constexpr BYTE REPORT_MODE_Z = 0x00;
constexpr BYTE REPORT_MODE_X = 0xCC;
constexpr int dailyReportNumber = 1;

// One row of the article table; its key in `articles` is the number that a PLU command sends.
struct Article {
  std::string name;  // device code page
  // Used when the PLU command carries no price or a price of 0.
  INT64 price = 0;   // hundredths
  int department = 1;
};

struct Currency {
  const char* code;
  INT64 rate;  // local hundredths per 100 foreign hundredths, times 10000
};
// Entry 0 is a filler: media numbers start at 1, so the media byte of a command is the index
// itself, once it is checked to be 1 to 4.
const Currency currencies[5] = {
    {"", 0}, {"USD", 9200}, {"GBP", 11700}, {"SEK", 880}, {"NOK", 860}};

// Indexed by the media number 1 to 8 in the same way; number 1 is the one that moves drawerCash
// and may give change.
const char* const mediaNames[9] = {"",        "CASH",    "TENDER2", "CARD",   "TENDER4",
                                   "TENDER5", "TENDER6", "TENDER7", "TENDER8"};

// A line as it was printed, with enough kept to print it again in a copy of the receipt.
struct PrintedLine {
  std::string text;
  bool note = false;
  BUF barcode;  // the pixel line of a barcode's note, for the copy
  // Above 0 marks the line as a barcode's note; PrintReceiptCopy then prints the bitmap again
  // before the line.
  int barcodeHeight = 0;
};

// A receipt passes from taking items to tendering and does not go back: once `tendering` is set,
// items, adjustments and vouchers are refused until it is settled. Its number is fixed when it
// opens.
struct Receipt {
  bool open = false;
  long number = 0;
  // In hundredths; below 0 when returns outweigh sales, which makes the receipt a refund.
  INT64 subtotal = 0;
  // In local hundredths, foreign payments converted; below 0 on a refund, so that it moves toward
  // `subtotal` from 0 in both cases.
  INT64 paid = 0;
  bool totalPressed = false;  // adjustments now apply to the subtotal
  bool tendering = false;     // payment has begun: no more items
  // False after a return or a voucher, so an adjustment then needs TOTAL first.
  bool hasLastItem = false;
  // Includes the adjustments already made to the item, so a second discount works on the reduced
  // amount.
  INT64 lastItemAmount = 0;
  std::vector<PrintedLine> lines;
};

// Daily counters, cleared by the Z report.
struct Daily {
  // Counted when a receipt closes, as is `total`; the item, adjustment and payment counters move
  // at once. Reports are refused while a receipt is open, so they do not show the two out of step.
  long receipts = 0;
  // Sales before discounts, markups and returns, which have counters of their own. Indexed by
  // department, with entry 0 unused.
  INT64 deptSales[100] = {0};
  // Kept at 0 or below, like `discounts`, `tickets` and `coupons`, so that a report prints them
  // with their sign.
  INT64 returns = 0;
  INT64 discounts = 0;
  INT64 markups = 0;
  INT64 tickets = 0;
  INT64 coupons = 0;
  // Local hundredths as tendered; change given back lowers only `drawerCash`.
  INT64 media[9] = {0};
  INT64 foreign[5] = {0};  // foreign hundredths
  INT64 receivedOnAccount = 0;
  // Grows as money leaves: the amount is added without a sign, and only the drawer counters go
  // down.
  INT64 paidOut = 0;
  INT64 total = 0;
  // Cash tendered and received on account, less change and cash paid out. It can fall below 0, for
  // example when change is given on a foreign payment.
  INT64 drawerCash = 0;
  INT64 drawerForeign[5] = {0};
};

// These five are set by Register_Init; the initial values only hold until then.
EmuConfig registerConfig;
int lineWidth = 36;
int deptNameLength = 18;
int cashInDrawerReportNumber = 13;
std::map<INT64, Article> articles;

bool fiscalMode = false;
int keylock = KEYLOCK_POSITION_REG;
int paperEnd = PAPER_OK;
bool printerError = false;
BYTE lastResult = CRC_NO_ERROR;
// Taken and moved on by OpenReceipt, not at closing.
long nextReceiptNumber = 1;
long lastReceiptNumber = 0;  // the last one closed
// Empty means there is no receipt to copy, and TOTAL without an open receipt is then refused.
std::vector<PrintedLine> lastReceiptLines;
std::vector<PrintedLine> looseLines;  // printed outside any document since the last one
Receipt receipt;
Daily daily;
long receiptsClosed = 0;
// Sum of closed receipts' subtotals, refunds included; unlike the daily counters it survives a Z
// report.
INT64 grandTotal = 0;
long drawerOpenings = 0;
bool displayOn = false;
long reports = 0;
long zNumber = 0;

// --- Numbers and text -------------------------------------------------------

// Packed BCD, most significant digit first; false on a nibble above 9.
bool Bcd(const BUF& data, DWORD offset, DWORD count, INT64& value) {
  // The bytes 01 50 give 1, then 1 * 100 + 50 = 150. The caller has to make sure that the range
  // lies inside `data`; after a false return `value` holds only the digits read so far.
  value = 0;
  for (DWORD i = offset; i < offset + count; ++i) {
    BYTE hi = data[i] >> 4, lo = data[i] & 0x0F;
    if (hi > 9 || lo > 9) return false;
    value = value * 100 + INT64(hi) * 10 + lo;
  }
  return true;
}

// Appends `value` as packed BCD in exactly `bytes` bytes, filled from the last digit backward:
// 1234 in 4 bytes becomes 00 00 12 34. REQUIRES: value >= 0. Digits that do not fit are dropped
// from the front.
void AddBcd(BUF& out, INT64 value, int bytes) {
  std::vector<BYTE> digits(size_t(bytes), 0);
  for (int i = bytes - 1; i >= 0; --i) {
    BYTE lo = BYTE(value % 10);
    value /= 10;
    BYTE hi = BYTE(value % 10);
    value /= 10;
    digits[size_t(i)] = BYTE(hi << 4 | lo);
  }
  for (BYTE b : digits) out.AddBYTE(b);
}

// Thousandths without trailing zeros: 2, 1.5, 0.125.
std::string Quantity(INT64 thousandths) {
  char text[40];
  snprintf(text, sizeof text, "%lld.%03lld", (long long)(thousandths / 1000),
           (long long)(thousandths % 1000));
  // The three decimals are there before zeros are stripped, so the point stops the loop: 10000
  // goes from "10.000" to "10." to "10", not to "1".
  std::string s = text;
  while (s.back() == '0') s.pop_back();
  if (s.back() == '.') s.pop_back();
  return s;
}

// Hundredths of a percent: 10, 12.5, 0.05.
std::string Percent(INT64 hundredths) {
  // A percentage has two decimals just like money, so MoneyText does the formatting: 1250 becomes
  // "12.50", then "12.5%".
  std::string s = MoneyText(hundredths);
  while (s.back() == '0') s.pop_back();
  if (s.back() == '.') s.pop_back();
  return s + "%";
}

// Only spaces are cut; a text of nothing but spaces becomes empty, which DepartmentItem takes as a
// missing name.
std::string TrimRight(const std::string& s) {
  size_t end = s.find_last_not_of(' ');
  return end == std::string::npos ? "" : s.substr(0, end + 1);
}

// Rounds a / b half away from zero; b > 0.
INT64 RoundDiv(INT64 a, INT64 b) {
  // Integer division cuts toward zero, so a negative value is rounded as its positive mirror: 5 /
  // 10 gives 1 and -5 / 10 gives -1.
  return a >= 0 ? (a + b / 2) / b : -((-a + b / 2) / b);
}

// --- Printing ---------------------------------------------------------------

void Print(const PrintedLine& line) {
  // Each line goes to the journal first and is then kept, in the receipt if one is open. Whoever
  // prints a receipt's last lines must therefore do so before resetting `receipt`.
  Journal_Print(line.text, line.note);
  (receipt.open ? receipt.lines : looseLines).push_back(line);
}

// For plain lines, with neither a note nor a barcode.
void Print(const std::string& text) { Print(PrintedLine{text, false, BUF(), 0}); }

// Journal_Columns returns a list, so one pair of columns can take more than one printed line.
void PrintColumns(const std::string& left, const std::string& right) {
  for (const std::string& line : Journal_Columns(left, right)) Print(line);
}

// What was printed since the last document is one document, `what`
// ("receipt-12", "report-x") names it.
void FinishDocument(const std::string& what) {
  // CloseReceipt resets `receipt` before it calls this, so nothing of the finished document is
  // left to be taken into the next one.
  Journal_EndDocument(what);
  looseLines.clear();
}

// Ends a document that is not a receipt with the time.
void EndDocument(const std::string& what) {
  // The time has to be printed before the document ends, or it would fall into the next one.
  Print(Journal_Time());
  FinishDocument(what);
}

// --- Receipts ---------------------------------------------------------------

void OpenReceipt() {
  // Starting from a fresh Receipt clears the flags and amounts of the one before.
  receipt = Receipt();
  receipt.open = true;
  receipt.number = nextReceiptNumber;
  // The number has to fit the 4 BCD bytes of the status, so 99999999 is followed by 1.
  nextReceiptNumber = nextReceiptNumber >= 99999999 ? 1 : nextReceiptNumber + 1;
  // What was printed just before the first item belongs to this receipt.
  receipt.lines = looseLines;
  looseLines.clear();
}

// Gives change, prints the closing lines, moves the receipt into the totals and ends its document.
// Called from Tender once the receipt is settled. The lines are copied only after the last Print,
// so that a copy is complete, and the document's name is made before the reset wipes the number.
void CloseReceipt() {
  INT64 change = receipt.paid - receipt.subtotal;
  // Only a sale gives change. Tender put the whole cash payment into drawerCash, so a receipt of
  // 7.00 paid with 10.00 adds 1000 there and 300 comes out again here.
  if (receipt.subtotal >= 0 && change > 0) {
    PrintColumns("CHANGE", MoneyText(change));
    daily.drawerCash -= change;
  }
  Print("RECEIPT " + std::to_string(receipt.number) + " CLOSED");
  Print(Journal_Time());
  lastReceiptLines = receipt.lines;
  lastReceiptNumber = receipt.number;
  std::string what = "receipt-" + std::to_string(receipt.number);
  ++receiptsClosed;
  grandTotal += receipt.subtotal;
  ++daily.receipts;
  daily.total += receipt.subtotal;
  receipt = Receipt();
  FinishDocument(what);
}

// No open receipt counts as yes, because AddItem opens one for the first item.
bool ReceiptTakesItems() { return !receipt.open || !receipt.tendering; }

// Registers one item line; `amount` is negative for a return.
BYTE AddItem(const std::string& name, INT64 quantity, INT64 price, int department,
             bool sale) {
  // `quantity` is in thousandths and `price` in hundredths. REQUIRES: department within deptSales,
  // at most 99.
  if (quantity == 0 || !ReceiptTakesItems()) return RESULT_REFUSED;
  // 1.5 pieces at 1.99 are 1500 * 199 = 298500, and (298500 + 500) / 1000 gives 299, or 2.99.
  INT64 amount = RoundDiv(quantity * price, 1000);
  if (!sale) amount = -amount;
  INT64 subtotal = receipt.open ? receipt.subtotal : 0;
  if (subtotal + amount > maxSubtotal || subtotal + amount < -maxSubtotal)
    return RESULT_REFUSED;
  // Opened only after every check has passed, so a refused first item neither uses up a receipt
  // number nor leaves an empty receipt.
  if (!receipt.open) OpenReceipt();
  if (!sale) Print("RETURN");
  Print(name);
  PrintColumns("  " + Quantity(quantity) + " x " + MoneyText(price), MoneyText(amount));
  receipt.subtotal += amount;
  // A new item ends the effect of TOTAL: the next adjustment applies to this item again.
  receipt.totalPressed = false;
  // A return cannot be adjusted as an item, so it also withdraws the item before it from
  // adjustment.
  receipt.hasLastItem = sale;
  receipt.lastItemAmount = amount;
  if (sale)
    daily.deptSales[department] += amount;
  else
    daily.returns += amount;
  return CRC_NO_ERROR;
}

// The data is one plain binary department byte, the name padded to deptNameLength, 3 BCD bytes of
// quantity and 4 of price. With 18-letter names the quantity starts at byte 19 and the price at
// byte 22, 26 bytes in all.
BYTE DepartmentItem(const BUF& data, bool sale) {
  int dept = data[0];
  INT64 quantity, price;
  if (!Bcd(data, DWORD(1 + deptNameLength), 3, quantity) ||
      !Bcd(data, DWORD(4 + deptNameLength), 4, price))
    return RESULT_REFUSED;
  if (dept < 1 || dept > registerConfig.departments) return RESULT_REFUSED;
  std::string name =
      TrimRight(std::string((const char*)data.Data() + 1, size_t(deptNameLength)));
  if (name.empty()) {
    char label[16];
    snprintf(label, sizeof label, "DEPT %02d", dept);
    name = label;
  }
  return AddItem(name, quantity, price, dept, sale);
}

// The data is 7 BCD bytes of article number, 3 of quantity and, from protocol 2 on, 4 of price.
// The size tells the two layouts apart; Run has already matched it to the protocol.
BYTE PluItem(const BUF& data, bool sale) {
  INT64 number, quantity, price = 0;
  if (!Bcd(data, 0, 7, number) || !Bcd(data, 7, 3, quantity)) return RESULT_REFUSED;
  if (data.GetSize() >= 14 && !Bcd(data, 10, 4, price)) return RESULT_REFUSED;
  auto found = articles.find(number);
  if (found == articles.end()) return RESULT_REFUSED;
  const Article& article = found->second;
  // A price of 0 in the command means the price of the table, so an article cannot be given away
  // by sending 0.
  return AddItem(article.name, quantity, price != 0 ? price : article.price,
                 article.department, sale);
}

// Percent or amount discount (sign -1) or markup (+1), on the last item or,
// after TOTAL, on the subtotal.
BYTE Adjust(const BUF& data, bool percent, int sign) {
  INT64 value;
  // A percentage comes in 2 BCD bytes as hundredths of a percent, an amount in 4 as hundredths.
  if (!Bcd(data, 0, percent ? 2 : 4, value)) return RESULT_REFUSED;
  if (!receipt.open || receipt.tendering) return RESULT_REFUSED;
  bool onSubtotal = receipt.totalPressed;
  if (!onSubtotal && !receipt.hasLastItem) return RESULT_REFUSED;
  INT64 base = onSubtotal ? receipt.subtotal : receipt.lastItemAmount;
  // A percentage of nothing, or a discount on nothing, is refused; only a markup by amount can be
  // put on a base of 0 or below.
  if (base <= 0 && !(sign > 0 && !percent)) return RESULT_REFUSED;
  // 12.5 % arrives as 1250: on 10.00 that is 1000 * 1250 / 10000 = 125, or 1.25.
  INT64 amount = percent ? RoundDiv(base * value, 10000) : value;
  if (sign < 0 && amount > base) return RESULT_REFUSED;
  if (receipt.subtotal + sign * amount > maxSubtotal) return RESULT_REFUSED;
  std::string label = sign < 0 ? "DISCOUNT" : "MARKUP";
  if (percent) label += " " + Percent(value);
  PrintColumns(label, MoneyText(sign * amount));
  receipt.subtotal += sign * amount;
  // After 10 % off an item of 10.00 this is 900, so another 10 % takes 0.90 and not 1.00. An
  // adjustment of the subtotal leaves the item as it was.
  if (!onSubtotal) receipt.lastItemAmount += sign * amount;
  if (sign < 0)
    daily.discounts -= amount;
  else
    daily.markups += amount;
  return CRC_NO_ERROR;
}

// Takes a ticket or coupon off the subtotal. It may bring the subtotal down to 0 but not below, so
// a refund receipt takes none.
BYTE Voucher(const BUF& data, bool ticket) {
  INT64 amount;
  if (!Bcd(data, 0, 4, amount)) return RESULT_REFUSED;
  if (!receipt.open || receipt.tendering || amount > receipt.subtotal)
    return RESULT_REFUSED;
  PrintColumns(ticket ? "TICKET" : "COUPON", MoneyText(-amount));
  receipt.subtotal -= amount;
  receipt.hasLastItem = false;  // an item discount cannot follow a voucher
  (ticket ? daily.tickets : daily.coupons) -= amount;
  return CRC_NO_ERROR;
}

// Prints the kept lines of the last receipt as a document of its own. It runs only with no receipt
// open: Print then adds to looseLines, and lastReceiptLines stays unchanged during the loop and
// ready for another copy.
void PrintReceiptCopy() {
  Print("COPY OF RECEIPT " + std::to_string(lastReceiptNumber));
  for (const PrintedLine& line : lastReceiptLines) {
    if (line.barcodeHeight > 0)
      Journal_ReprintBarcode(line.barcode, lineWidth * 12, line.barcodeHeight);
    Print(line);
  }
  Print("END OF COPY");
  FinishDocument("copy-" + std::to_string(lastReceiptNumber));
}

// One key with two uses: with an open receipt it prints the subtotal and turns adjustments to it,
// without one it prints a copy of the last receipt.
BYTE Total() {
  if (!receipt.open) {
    if (lastReceiptLines.empty()) return RESULT_REFUSED;
    PrintReceiptCopy();
    return CRC_NO_ERROR;
  }
  PrintColumns("SUBTOTAL", MoneyText(receipt.subtotal));
  receipt.totalPressed = true;
  return CRC_NO_ERROR;
}

// Takes one payment; several may follow until the receipt is settled. An amount of 0 stands for
// all that is still due. The media byte is checked before it is used as an index.
BYTE Tender(const BUF& data, bool foreign) {
  int media = data[0];
  INT64 amount;
  if (!Bcd(data, 1, 4, amount)) return RESULT_REFUSED;
  if (media < 1 || media > (foreign ? 4 : 8) || !receipt.open) return RESULT_REFUSED;
  // What is still to pay, below 0 when money is owed to the customer.
  INT64 due = receipt.subtotal - receipt.paid;
  INT64 local, units = 0;
  INT64 rate = foreign ? currencies[media].rate : 0;
  if (foreign) {
    // 7.00 due in USD at rate 9200 is 7000000 / 9200, rounded to 761, or 7.61. The local side
    // takes `due` itself, so rounding the foreign amount cannot leave a remainder open.
    units = amount != 0 ? amount : RoundDiv(due * 10000, rate);
    // 10.00 USD at rate 9200 is 1000 * 9200 / 10000 = 920, or 9.20 local.
    local = amount != 0 ? RoundDiv(amount * rate, 10000) : due;
  } else {
    local = amount != 0 ? amount : due;
  }
  if (receipt.subtotal >= 0) {
    // Only cash and foreign currency give change.
    if (!foreign && media != 1 && receipt.paid + local > receipt.subtotal)
      return RESULT_REFUSED;
  } else {
    // A refund: the amount is paid out, at most what is owed.
    if (amount != 0) {
      if (local > -due) return RESULT_REFUSED;
      // The command carries an amount without a sign. On a refund of 5.00, paying out 2.00 makes
      // `paid` -200 and leaves 3.00 owed. With amount 0 both values come from `due` and already
      // have the minus.
      local = -local;
      units = -units;
    }
  }
  // The TOTAL line is printed once, before the first payment; from here on the receipt takes no
  // more items.
  if (!receipt.tendering) {
    PrintColumns("TOTAL", MoneyText(receipt.subtotal));
    receipt.tendering = true;
  }
  if (foreign) {
    PrintColumns(currencies[media].code, MoneyText(units));
    char rateText[32];
    snprintf(rateText, sizeof rateText, "  RATE %lld.%04lld", (long long)(rate / 10000),
             (long long)(rate % 10000));
    PrintColumns(rateText, MoneyText(local));
    daily.foreign[media] += units;
    daily.drawerForeign[media] += units;
  } else {
    PrintColumns(mediaNames[media], MoneyText(local));
    daily.media[media] += local;
    if (media == 1) daily.drawerCash += local;
  }
  receipt.paid += local;
  // A refund is settled from the other side, when `paid` has come down to the subtotal. A subtotal
  // of 0 still needs a tender to close, and amount 0 is enough.
  bool settled = receipt.subtotal >= 0 ? receipt.paid >= receipt.subtotal
                                       : receipt.paid <= receipt.subtotal;
  if (settled) CloseReceipt();
  return CRC_NO_ERROR;
}

// Money received on account (sign +1) or paid out (-1), outside a receipt.
BYTE CashMovement(const BUF& data, bool foreign, int sign) {
  int media = data[0];
  INT64 amount;
  if (!Bcd(data, 1, 4, amount)) return RESULT_REFUSED;
  // Refused during a receipt, because its lines would be mixed into the receipt and end its
  // document too early.
  if (media < 1 || media > (foreign ? 4 : 8) || receipt.open) return RESULT_REFUSED;
  Print(sign > 0 ? "RECEIVED ON ACCOUNT" : "PAID OUT");
  if (foreign) {
    PrintColumns(currencies[media].code, MoneyText(amount));
    daily.drawerForeign[media] += sign * amount;
  } else {
    PrintColumns(mediaNames[media], MoneyText(amount));
    if (media == 1) daily.drawerCash += sign * amount;
  }
  // The drawer counts foreign money in its own currency, while the daily counter holds the local
  // value.
  INT64 local = foreign ? RoundDiv(amount * currencies[media].rate, 10000) : amount;
  (sign > 0 ? daily.receivedOnAccount : daily.paidOut) += local;
  EndDocument(sign > 0 ? "received-on-account" : "paid-out");
  return CRC_NO_ERROR;
}

// Keeps unused counters off the reports.
void PrintIfNotZero(const std::string& label, INT64 value) {
  if (value != 0) PrintColumns(label, MoneyText(value));
}

// Prints the daily counters; X and Z differ in that Z has a number and clears them.
void DailyReport(bool z) {
  Print(std::string(z ? "Z" : "X") + " REPORT " + std::to_string(dailyReportNumber));
  Print("DAILY");
  // The number this report will have: zNumber itself moves on only once the document is finished.
  if (z) PrintColumns("Z NUMBER", std::to_string(zNumber + 1));
  PrintColumns("RECEIPTS", std::to_string(daily.receipts));
  // Goes through all departments, not just the configured ones, since an article of the table may
  // belong to any from 1 to 99.
  for (int d = 1; d < 100; ++d) {
    char label[24];  // room for any int, as the compiler counts
    snprintf(label, sizeof label, "DEPT %02d", d);
    PrintIfNotZero(label, daily.deptSales[d]);
  }
  PrintIfNotZero("RETURNS", daily.returns);
  PrintIfNotZero("DISCOUNTS", daily.discounts);
  PrintIfNotZero("MARKUPS", daily.markups);
  PrintIfNotZero("TICKETS", daily.tickets);
  PrintIfNotZero("COUPONS", daily.coupons);
  for (int m = 1; m <= 8; ++m) PrintIfNotZero(mediaNames[m], daily.media[m]);
  for (int f = 1; f <= 4; ++f) PrintIfNotZero(currencies[f].code, daily.foreign[f]);
  PrintIfNotZero("RECEIVED ON ACC.", daily.receivedOnAccount);
  PrintIfNotZero("PAID OUT", daily.paidOut);
  PrintColumns("DAILY TOTAL", MoneyText(daily.total));
  PrintColumns("CASH IN DRAWER", MoneyText(daily.drawerCash));
  EndDocument(z ? "report-z" : "report-x");
  if (z) {
    ++zNumber;
    // Clears the drawer counters along with the sales; grandTotal and receiptsClosed lie outside
    // Daily and go on.
    daily = Daily();
  }
}

// Shows what should lie in the drawer, foreign money in its own currency; clears nothing.
void CashInDrawerReport() {
  Print("X REPORT " + std::to_string(cashInDrawerReportNumber));
  Print("CASH IN DRAWER");
  PrintColumns("CASH", MoneyText(daily.drawerCash));
  for (int f = 1; f <= 4; ++f) PrintIfNotZero(currencies[f].code, daily.drawerForeign[f]);
  EndDocument("report-x-" + std::to_string(cashInDrawerReportNumber));
}

// Byte 0 is the report number in BCD, 1 to 99, and byte 1 the mode. The numbers of the daily and
// the cash report are served; any other gives an X report with "NO DATA", which still counts as a
// report.
BYTE Report(const BUF& data) {
  INT64 number;
  BYTE mode = data[1];
  if (!Bcd(data, 0, 1, number) || number == 0) return RESULT_REFUSED;
  if ((mode != REPORT_MODE_X && mode != REPORT_MODE_Z) || receipt.open)
    return RESULT_REFUSED;
  bool z = mode == REPORT_MODE_Z;
  if (number == dailyReportNumber) {
    DailyReport(z);
  } else if (z) {
    return RESULT_REFUSED;  // only the daily report clears counters
  } else if (number == cashInDrawerReportNumber) {
    CashInDrawerReport();
  } else {
    Print("X REPORT " + std::to_string(number));
    Print("NO DATA");
    EndDocument("report-x-" + std::to_string(number));
  }
  ++reports;
  return CRC_NO_ERROR;
}

// The data is one line of pixels across the paper, a height of 2 bytes with the low byte first,
// and a line of text. At 36 characters that is 432 dots or 54 bytes, then 2, then 36: 92 in all.
// Height bytes 2C 01 mean 300 rows.
BYTE Barcode(const BUF& data) {
  DWORD lineBytes = DWORD(lineWidth * 12 / 8);
  int height = data[lineBytes] | data[lineBytes + 1] << 8;
  if (height == 0) return RESULT_REFUSED;
  BUF pixels(data.Data(), lineBytes);
  std::string text((const char*)data.Data() + lineBytes + 2, size_t(lineWidth));
  std::string picture = Journal_WriteBarcode(pixels, lineWidth * 12, height);
  // The note is kept together with the pixels, so that PrintReceiptCopy can repeat the picture.
  Print(PrintedLine{"[BARCODE " + picture + "]", true, pixels, height});
  Print(text);
  return CRC_NO_ERROR;
}

// Both bytes have to agree, FF FF for on and 00 00 for off; a mix is refused and changes nothing.
BYTE ShowInfo(const BUF& data) {
  if (data[0] == 0xFF && data[1] == 0xFF)
    displayOn = true;
  else if (data[0] == 0 && data[1] == 0)
    displayOn = false;
  else
    return RESULT_REFUSED;
  return CRC_NO_ERROR;
}

// Needs the keylock at REG, while leaving fiscal mode in Run works at any position.
BYTE EnterFiscalMode(const BUF& data) {
  if (data[0] == 0 || keylock != KEYLOCK_POSITION_REG) return RESULT_REFUSED;
  fiscalMode = true;
  return CRC_NO_ERROR;
}

// Tells the commands that need no paper from those that do; Run lets the former through in spite
// of a printer fault or paper end. A new command that prints nothing belongs in this list.
bool Prints(BYTE code) {
  return code != CMD_ENTER_FISCAL_MODE && code != CMD_EXIT_FISCAL_MODE &&
         code != CMD_SHOW_INFO && code != CMD_OPEN_CASH_DRAWER;
}

// The order of the checks decides which error is answered: length first, then mode and keylock,
// then printer, then paper. The handlers index into `data` without checking its size and rely on
// the length check here. An unknown code has length -1 and is refused.
BYTE Run(BYTE code, const BUF& data) {
  int length = Register_DataLength(code);
  if (length < 0 || data.GetSize() != DWORD(length)) return RESULT_REFUSED;
  if (code == CMD_ENTER_FISCAL_MODE) return EnterFiscalMode(data);
  if (code == CMD_EXIT_FISCAL_MODE) {
    fiscalMode = false;
    return CRC_NO_ERROR;
  }
  if (!fiscalMode || keylock != KEYLOCK_POSITION_REG) return RESULT_REFUSED;
  if (Prints(code)) {
    if (printerError) return CRC_PRINTER_ERROR;
    if (paperEnd == PAPER_END_RECEIPT) return CRC_RECIEPT_PAPER_END_ERROR;
    if (paperEnd == PAPER_END_JOURNAL) return CRC_JOURNAL_PAPER_END_ERROR;
  }
  switch (code) {
    case CMD_PRINT_COMMENT:
      Print(std::string((const char*)data.Data(), data.GetSize()));
      return CRC_NO_ERROR;
    case CMD_DEPT_SALE:
      return DepartmentItem(data, true);
    case CMD_DEPT_RETURN:
      return DepartmentItem(data, false);
    case CMD_PLU_SALE:
      return PluItem(data, true);
    case CMD_PLU_RETURN:
      return PluItem(data, false);
    case CMD_PERCENT_DISCOUNT:
      return Adjust(data, true, -1);
    case CMD_AMOUNT_DISCOUNT:
      return Adjust(data, false, -1);
    case CMD_PERCENT_MARKUP:
      return Adjust(data, true, +1);
    case CMD_AMOUNT_MARKUP:
      return Adjust(data, false, +1);
    case CMD_TOTAL:
      return Total();
    case CMD_TENDER:
      return Tender(data, false);
    case CMD_TENDER_FOREIGN:
      return Tender(data, true);
    case CMD_SHOW_INFO:
      return ShowInfo(data);
    case CMD_OPEN_CASH_DRAWER:
      ++drawerOpenings;
      return CRC_NO_ERROR;
    case CMD_RECIEVED_ON_ACCOUNT:
      return CashMovement(data, false, +1);
    case CMD_RECIEVED_FOREIGN:
      return CashMovement(data, true, +1);
    case CMD_PAID_OUT:
      return CashMovement(data, false, -1);
    case CMD_PAID_OUT_FOREIGN:
      return CashMovement(data, true, -1);
    case CMD_REPORT:
      return Report(data);
    case CMD_BARCODE:
      return Barcode(data);
    case CMD_TICKET:
      return Voucher(data, true);
    case CMD_COUPON:
      return Voucher(data, false);
    default:
      return RESULT_REFUSED;
  }
}

// --- Article table ----------------------------------------------------------

const char* const builtInArticles =
    "1;Bread;1.50;1\n"
    "2;Milk 1l;0.99;1\n"
    "3;Coffee 500g;4.25;2\n"
    "4;Apples 1kg;1.79;3\n"
    "5;Sugar 1kg;1.10;2\n"
    "6;\xC4\xB6iploki;0.80;3\n"
    "4751234567890;Chocolate;2.49;2\n";

// Reads a price of the article table: "1.5" gives 150 and "1" gives 100, while ".5" and "1.505"
// are refused. The upper limit is the 8 digits a price has in a command.
bool ParsePrice(const std::string& text, INT64& hundredths) {
  size_t dot = text.find('.');
  std::string whole = text.substr(0, dot),
              frac = dot == std::string::npos ? "" : text.substr(dot + 1);
  if (whole.empty() || frac.size() > 2) return false;
  for (char c : whole + frac)
    if (c < '0' || c > '9') return false;
  while (frac.size() < 2) frac += '0';
  hundredths = atoll(whole.c_str()) * 100 + atoll(frac.c_str());
  return hundredths <= 99999999;
}

// Fills the table from lines of NUMBER;NAME;PRICE[;DEPT], skipping empty ones and those that start
// with '#'. Stops at the first bad line with the earlier articles already stored. Needs lineWidth
// to be set, because it limits the names.
bool ParseArticles(const std::string& text, const std::string& source,
                   std::string& error) {
  articles.clear();
  size_t start = 0;
  int lineNumber = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    start = end + 1;
    // Skipped lines are counted too, so the number in the error is the one an editor shows.
    ++lineNumber;
    // The file is read in binary mode, so lines with CR LF endings still carry the CR.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    std::vector<std::string> fields;
    size_t from = 0;
    while (true) {
      size_t semi = line.find(';', from);
      fields.push_back(
          line.substr(from, semi == std::string::npos ? std::string::npos : semi - from));
      if (semi == std::string::npos) break;
      from = semi + 1;
    }
    Article article;
    // The field count is tested first, which is what makes fields[2] valid further on. 14 digits
    // are what the 7 BCD bytes of a PLU command can hold.
    bool ok = (fields.size() == 3 || fields.size() == 4) && !fields[0].empty() &&
              fields[0].size() <= 14 &&
              fields[0].find_first_not_of("0123456789") == std::string::npos &&
              ParsePrice(fields[2], article.price);
    if (ok && fields.size() == 4) {
      article.department = atoi(fields[3].c_str());
      ok = fields[3].find_first_not_of("0123456789") == std::string::npos &&
           article.department >= 1 && article.department <= 99;
    }
    // The name is converted before it is measured, because the line width applies to the printed
    // text and not to its UTF-8 bytes. This also runs for bad lines, hence the test for a second
    // field.
    article.name = Utf8ToDevice(fields.size() > 1 ? fields[1] : "");
    if (ok) ok = !article.name.empty() && article.name.size() <= size_t(lineWidth);
    INT64 number = ok ? atoll(fields[0].c_str()) : 0;
    if (!ok || number == 0) {
      error = source + " line " + std::to_string(lineNumber) +
              ": expected NUMBER;NAME;PRICE[;DEPT]";
      return false;
    }
    // A number that occurs twice keeps its last entry.
    articles[number] = article;
  }
  return true;
}

// --- Memory across runs ----------------------------------------------------

// Hundredths as the state file writes them: "12.34", "-0.05".
bool ParseMoney(const std::string& text, INT64& hundredths) {
  const bool negative = !text.empty() && text[0] == '-';
  const std::string digits = text.substr(negative ? 1 : 0);
  const size_t dot = digits.find('.');
  // Stricter than ParsePrice: at least one digit before the point and exactly two after it. At
  // most 13 whole digits keep the multiplication by 100 well inside INT64.
  if (dot == 0 || dot == std::string::npos || dot > 13 || digits.size() != dot + 3 ||
      digits.substr(0, dot).find_first_not_of("0123456789") != std::string::npos ||
      digits.substr(dot + 1).find_first_not_of("0123456789") != std::string::npos)
    return false;
  const INT64 value =
      atoll(digits.substr(0, dot).c_str()) * 100 + atoll(digits.substr(dot + 1).c_str());
  // Written only on success, so a bad text leaves the old value standing.
  hundredths = negative ? -value : value;
  return true;
}

// "1:3.00 4:-1.50": the entries of `values` that are not 0, from index 1.
std::string Entries(const INT64* values, int count) {
  std::string text;
  for (int i = 1; i < count; ++i)
    if (values[i] != 0)
      text += (text.empty() ? "" : " ") + std::to_string(i) + ":" + MoneyText(values[i]);
  return text;
}

// Reads back what Entries writes: "1:3.00 4:-1.50" sets values[1] to 300 and values[4] to -150,
// and all others to 0. An empty text is valid and means all zeros. After a failure the entries
// before the bad one are already set.
bool ParseEntries(const std::string& text, INT64* values, int count) {
  for (int i = 0; i < count; ++i) values[i] = 0;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find(' ', at);
    if (end == std::string::npos) end = text.size();
    std::string entry = text.substr(at, end - at);
    at = end + 1;
    size_t colon = entry.find(':');
    // The first character that is not a digit has to be the colon itself; this also refuses an
    // empty entry between two spaces.
    if (colon == 0 || colon == std::string::npos ||
        entry.find_first_not_of("0123456789") < colon)
      return false;
    long index = atol(entry.substr(0, colon).c_str());
    if (index < 1 || index >= count ||
        !ParseMoney(entry.substr(colon + 1), values[index]))
      return false;
  }
  return true;
}

}  // namespace

// Takes over the configuration and loads the articles. Width and name length have to be set before
// ParseArticles checks names against them.
bool Register_Init(const EmuConfig& config, std::string& error) {
  registerConfig = config;
  lineWidth = ModelLineWidth(config.model);
  deptNameLength = config.model == EmuModel::ZKR6100T ? 20 : 18;
  cashInDrawerReportNumber = config.model == EmuModel::ZKR6100T ? 2 : 13;
  keylock = config.keylock;
  nextReceiptNumber = config.firstReceiptNumber;
  // Until a receipt closes, the status shows the number before the first one.
  lastReceiptNumber = config.firstReceiptNumber - 1;
  if (config.pluFile.empty())
    return ParseArticles(builtInArticles, "built-in table", error);
  FILE* file = fopen(config.pluFile.c_str(), "rb");
  if (file == nullptr) {
    error = "cannot read " + config.pluFile;
    return false;
  }
  std::string text;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, file)) > 0) text.append(buffer, n);
  fclose(file);
  return ParseArticles(text, config.pluFile, error);
}

// Gives the exact data length of a command, or -1 for an unknown one. It depends on model and
// protocol, so it is valid only after Register_Init. Each length has to match the offsets its
// handler reads.
int Register_DataLength(BYTE code) {
  switch (code) {
    case CMD_ENTER_FISCAL_MODE:
      return 1;
    case CMD_EXIT_FISCAL_MODE:
      return 0;
    case CMD_PRINT_COMMENT:
      return lineWidth - 1;
    case CMD_DEPT_SALE:
    case CMD_DEPT_RETURN:
      return 1 + deptNameLength + 3 + 4;
    case CMD_PLU_SALE:
    case CMD_PLU_RETURN:
      return registerConfig.protocol >= 2 ? 7 + 3 + 4 : 7 + 3;
    case CMD_PERCENT_DISCOUNT:
    case CMD_PERCENT_MARKUP:
      return 2;
    case CMD_AMOUNT_DISCOUNT:
    case CMD_AMOUNT_MARKUP:
      return 4;
    case CMD_TOTAL:
      return 0;
    case CMD_TENDER:
    case CMD_TENDER_FOREIGN:
      return 1 + 4;
    case CMD_SHOW_INFO:
      return 2;
    case CMD_OPEN_CASH_DRAWER:
      return 0;
    case CMD_RECIEVED_ON_ACCOUNT:
    case CMD_RECIEVED_FOREIGN:
    case CMD_PAID_OUT:
    case CMD_PAID_OUT_FOREIGN:
      return 1 + 4;
    case CMD_REPORT:
      return 2;
    case CMD_BARCODE:
      return lineWidth * 12 / 8 + 2 + lineWidth;
    case CMD_TICKET:
    case CMD_COUPON:
      return 4;
    default:
      return -1;
  }
}

// The result is kept as well as returned, because Register_Status reports it later.
BYTE Register_Execute(BYTE code, const BUF& data) {
  lastResult = Run(code, data);
  return lastResult;
}

// Builds the 15 bytes of the status: model, language, result, flags, 4 BCD bytes of receipt
// number, a sign byte and 6 BCD bytes of subtotal. The order is what the receiver relies on.
BUF Register_Status() {
  BUF status;
  status.AddBYTE(BYTE(registerConfig.modelCode));
  status.AddBYTE(BYTE(registerConfig.language));
  if (lastResult == CRC_LAST_FISCAL_CMD_ERROR && registerConfig.result50AsFF)
    status.AddBYTE(0xFF);
  else
    AddBcd(status, lastResult, 1);
  // Keylock 1 in fiscal mode with an open receipt and no cashier system gives 0x08 + 0x20 + 0x40 =
  // 0x68.
  BYTE flags = BYTE((registerConfig.cashierSystem ? 0x01 : 0) | (keylock & 3) << 3 |
                    (fiscalMode ? 0x20 : 0) | (receipt.open ? 0x40 : 0));
  status.AddBYTE(flags);
  AddBcd(status, receipt.open ? receipt.number : lastReceiptNumber, 4);
  INT64 subtotal = receipt.open ? receipt.subtotal : 0;
  status.AddBYTE(subtotal < 0 ? 0x01 : 0x00);
  // BCD has no sign, so the sign byte before it carries the minus.
  AddBcd(status, subtotal < 0 ? -subtotal : subtotal, 6);
  return status;
}

// A copy of the state at this moment; receipt number and subtotal follow the same rule as in
// Register_Status.
RegisterSnapshot Register_Snapshot() {
  RegisterSnapshot s;
  s.fiscalMode = fiscalMode;
  s.keylock = keylock;
  s.receiptOpen = receipt.open;
  s.receiptNumber = receipt.open ? receipt.number : lastReceiptNumber;
  s.subtotal = receipt.open ? receipt.subtotal : 0;
  s.lastResult = lastResult;
  s.receiptsClosed = receiptsClosed;
  s.grandTotal = grandTotal;
  s.paperEnd = paperEnd;
  s.printerError = printerError;
  s.drawerOpenings = drawerOpenings;
  s.displayOn = displayOn;
  s.reports = reports;
  s.zNumber = zNumber;
  return s;
}

// Cut to two bits, the room that the position has in the status flags.
void Register_SetKeylock(int position) { keylock = position & 3; }
void Register_SetPaperEnd(int state) { paperEnd = state; }
void Register_SetPrinterError(bool on) { printerError = on; }
void Register_SetFiscalMode(bool on) { fiscalMode = on; }

// The keyboard is locked while the register is in fiscal mode: only the
// computer can ring a receipt then.
bool Register_OpenReceiptByHand() {
  // Takes the next number exactly as a first item sent by the computer would.
  if (fiscalMode || receipt.open) return false;
  OpenReceipt();
  return true;
}

// Builds the data of a cash tender with amount 0, which pays exactly what is due and so closes the
// receipt without change. Tender is called directly, because Run would refuse it outside fiscal
// mode.
bool Register_CloseReceiptByHand() {
  if (fiscalMode || !receipt.open) return false;
  BUF cash;
  cash.AddBYTE(1);
  cash.AddBYTE(0, 4);
  if (Tender(cash, false) != CRC_NO_ERROR) return false;
  // Finishing the receipt at the keyboard is the register's last command.
  lastResult = CRC_NO_ERROR;
  return true;
}

void Register_ClearResult() { lastResult = CRC_NO_ERROR; }

// Returns the part of the state that a snapshot lacks, as JSON members starting with a comma, to
// be appended to members already written. Register_Restore looks the values up by the same names,
// so a name has to change in both.
std::string Register_MemoryJson() {
  char text[1024];
  snprintf(
      text, sizeof text,
      ", \"next_receipt_number\": %ld, \"receipt_paid\": \"%s\", "
      "\"receipt_total_pressed\": %s, \"receipt_tendering\": %s, "
      "\"last_item_amount\": %s%s%s, \"daily_receipts\": %ld, \"daily_total\": \"%s\", "
      "\"daily_returns\": \"%s\", \"daily_discounts\": \"%s\", \"daily_markups\": "
      "\"%s\", \"daily_tickets\": \"%s\", \"daily_coupons\": \"%s\", "
      "\"daily_received_on_account\": \"%s\", \"daily_paid_out\": \"%s\", "
      "\"drawer_cash\": \"%s\"",
      nextReceiptNumber, MoneyText(receipt.paid).c_str(),
      receipt.totalPressed ? "true" : "false", receipt.tendering ? "true" : "false",
      receipt.hasLastItem ? "\"" : "",
      receipt.hasLastItem ? MoneyText(receipt.lastItemAmount).c_str() : "null",
      receipt.hasLastItem ? "\"" : "", daily.receipts, MoneyText(daily.total).c_str(),
      MoneyText(daily.returns).c_str(), MoneyText(daily.discounts).c_str(),
      MoneyText(daily.markups).c_str(), MoneyText(daily.tickets).c_str(),
      MoneyText(daily.coupons).c_str(), MoneyText(daily.receivedOnAccount).c_str(),
      MoneyText(daily.paidOut).c_str(), MoneyText(daily.drawerCash).c_str());
  // The lists are as long as the day makes them.
  return text + (", \"daily_departments\": \"" + Entries(daily.deptSales, 100) +
                 "\", \"daily_media\": \"" + Entries(daily.media, 9) +
                 "\", \"daily_foreign\": \"" + Entries(daily.foreign, 5) +
                 "\", \"drawer_foreign\": \"" + Entries(daily.drawerForeign, 5) + "\"");
}

// Puts back the state of an earlier run; with no values the state of Register_Init stays as it is.
// Errors are gathered in `r`, so the fields read before a bad value may already be changed when
// this returns false.
bool Register_Restore(const StateValues& values, std::string& error) {
  if (values.empty()) return true;
  StateRecall r(values, error);
  auto money = [](INT64& out) {
    return [&out](const std::string& v) { return ParseMoney(v, out); };
  };
  auto list = [](INT64* out, int count) {
    return [out, count](const std::string& v) { return ParseEntries(v, out, count); };
  };
  r.Flag("fiscal_mode", fiscalMode);
  r.Number("keylock", 0, 3, keylock);
  r.Number("paper_end", PAPER_OK, PAPER_END_JOURNAL, paperEnd);
  r.Flag("printer_error", printerError);
  // Read into an int first and narrowed afterward; the range 0 to 99 is what one BCD byte of the
  // status can show.
  int result = lastResult;
  r.Number("last_result", 0, 99, result);
  lastResult = BYTE(result);
  bool open = false;
  long number = lastReceiptNumber;
  r.Flag("receipt_open", open);
  r.Number("receipt_number", 0, 99999999, number);
  // The printed lines are not recalled, so a receipt left open goes on without them, and its later
  // copy begins with what is printed from here on.
  receipt = Receipt();
  if (open) {
    receipt.open = true;
    receipt.number = number;
    r.Value("subtotal", money(receipt.subtotal));
    r.Value("receipt_paid", money(receipt.paid));
    r.Flag("receipt_total_pressed", receipt.totalPressed);
    r.Flag("receipt_tendering", receipt.tendering);
    // The word null stands for no adjustable item, as Register_MemoryJson writes it.
    r.Value("last_item_amount", [](const std::string& v) {
      receipt.hasLastItem = v != "null";
      return !receipt.hasLastItem || ParseMoney(v, receipt.lastItemAmount);
    });
    // The recalled number belongs to the open receipt, so the last one closed is taken to be the
    // one before it, or 0 if there was none.
    lastReceiptNumber = number > 1 ? number - 1 : 0;
  } else {
    lastReceiptNumber = number;
  }
  // Worked out from the receipt number first, with the same wrap as in OpenReceipt; a recalled
  // next_receipt_number then replaces it.
  nextReceiptNumber = number >= 99999999 ? 1 : number + 1;
  r.Number("next_receipt_number", 1, 99999999, nextReceiptNumber);
  r.Number("receipts_closed", 0, LONG_MAX, receiptsClosed);
  r.Value("grand_total", money(grandTotal));
  r.Number("drawer_openings", 0, LONG_MAX, drawerOpenings);
  r.Flag("display_on", displayOn);
  r.Number("reports", 0, LONG_MAX, reports);
  r.Number("z_reports", 0, LONG_MAX, zNumber);
  // Cleared first, so that no counter of the present state mixes with the recalled day.
  daily = Daily();
  r.Number("daily_receipts", 0, LONG_MAX, daily.receipts);
  r.Value("daily_total", money(daily.total));
  r.Value("daily_returns", money(daily.returns));
  r.Value("daily_discounts", money(daily.discounts));
  r.Value("daily_markups", money(daily.markups));
  r.Value("daily_tickets", money(daily.tickets));
  r.Value("daily_coupons", money(daily.coupons));
  r.Value("daily_received_on_account", money(daily.receivedOnAccount));
  r.Value("daily_paid_out", money(daily.paidOut));
  r.Value("drawer_cash", money(daily.drawerCash));
  r.Value("daily_departments", list(daily.deptSales, 100));
  r.Value("daily_media", list(daily.media, 9));
  r.Value("daily_foreign", list(daily.foreign, 5));
  r.Value("drawer_foreign", list(daily.drawerForeign, 5));
  // The lines printed before are gone with the run that printed them: no
  // copy of a receipt closed before.
  lastReceiptLines.clear();
  looseLines.clear();
  return r.Ok();
}

}  // namespace zkr::emu
