#include "fiscal/FiscalCommandProcessor.h"

#include <cmath>
#include <cstdlib>

#include "base/Buf.h"
#include "base/Commands.h"
#include "base/Common.h"
#include "base/DriverException.h"
#include "base/Utf8Text.h"
#include "config/Defaults.h"
#include "fiscal/BarcodeBitmap.h"
#include "fiscal/EcrDevice.h"
#include "fiscal/FiscalCommand.h"
#include "posix/Signals.h"

namespace zkr {

namespace {

// The 22 Latvian letters with diacritics, in the order
// Ā Č Ē Ģ Ī Ķ Ļ Ņ Š Ū Ž ā č ē ģ ī ķ ļ ņ š ū ž, in each input encoding and
// in the register's own character set.
constexpr int codePageLength = 22;
static_assert(codePageLength == latvianLetterCount, "one letter order for all tables");
constexpr BYTE codePage_DOS[codePageLength] = {
    0xB5, 0xD3, 0xF0, 0xF2, 0xD7, 0xF4, 0xF6, 0xFC, 0xD0, 0xDE, 0xF8,
    0xC6, 0xD2, 0xF1, 0xD6, 0xD8, 0xF3, 0xF5, 0xB7, 0xFD, 0xDD, 0xF7};
constexpr BYTE codePage_BaltRim[codePageLength] = {
    0xC2, 0xC8, 0xC7, 0xCC, 0xCE, 0xCD, 0xCF, 0xD2, 0xD0, 0xDB, 0xDE,
    0xE2, 0xE8, 0xE7, 0xEC, 0xEE, 0xED, 0xEF, 0xF2, 0xF0, 0xFB, 0xFE};
constexpr BYTE codePage_BaltTilde[codePageLength] = {
    0xC2, 0xC0, 0xC8, 0xC5, 0xCC, 0xC6, 0xCE, 0xD0, 0xD8, 0xDA, 0xDD,
    0xE2, 0xE0, 0xE8, 0xE5, 0xEC, 0xE6, 0xEE, 0xF0, 0xF8, 0xFA, 0xFD};
constexpr BYTE codePage_ECR[codePageLength] = {
    0xC2, 0xC8, 0xC7, 0xCC, 0xCE, 0xCD, 0xCF, 0xD2, 0xD0, 0xDB, 0xDE,
    0xE2, 0xE8, 0xE7, 0xEC, 0xEE, 0xED, 0xEF, 0xF2, 0xF0, 0xFB, 0xFE};

// Limits of a department item: 999999.99 and 999.999.
Decimal PriceMax() { return Decimal(99999999, 2); }
Decimal QntyMax() { return Decimal(999999, 3); }

constexpr WORD defaultPauseMs = 800;

// The receipt's sum as the file fixes it, while every line so far is priced
// in the file with a rounding the driver knows: before the receipt's first
// payment the register's subtotal must be it, or an item went missing or
// ran twice.
struct FileSum {
  bool fixed = true;  // false after a line the file does not price, or CONTINUE
  bool lines = false;
  bool paid = false;
  Decimal sum;
};

// One pass over one file: the register, the run's options and the plan of
// the file, lent for the pass, and where the pass stands. Every handler is a
// member, so that two passes (of two runs) never share anything.
class FilePass {
 public:
  FilePass(IEcrDevice& device, const FiscalFileOptions& options, const FilePlan& plan,
           bool executing)
      : ecr(&device), fileOptions(&options), plan(plan), executing(executing) {}
  FilePass(const FilePass&) = delete;
  FilePass& operator=(const FilePass&) = delete;

  FiscalFileResult Run(const FiscalCommandFile& commands);
  // What the pass learnt of the file's CONTINUE commands.
  const FilePlan& Plan() const { return plan; }

  // ---- limits of the printer ----
  int GetMaxDeptNameLength();
  int GetMaxCommentLength();
  int GetMaxBarcodeLength();
  int GetEcrBarcodeBitmapWidth();
  int GetCashInDrawerReportNumber();

  // ---- the handlers and what they share ----
  void EnterFiscalMode();
  void ExitFiscalMode();
  std::string RegisterText(const std::string& text);
  void PrintCommentLine(const std::string& text);
  void PrintComment(const std::string& text);
  void FailOnReceipInProgress();
  void StartLine();
  void SendPricedLine(BYTE cmdNumber, const BUF& data, const Decimal& amount);
  void SendUnpricedLine(BYTE cmdNumber, const BUF& data);
  void CheckSubtotalBeforePayment();
  void Pause(FiscalCommand& cmd);
  void Continue();
  void ContinueManually();
  void PrintPriceAndQntyAsComments(Decimal price, const Decimal& qnty);
  void DepartmentSaleReturn(FiscalCommand& cmd, bool sale);
  void PLUSaleReturn(FiscalCommand& cmd, bool sale);
  void Total();
  void Tender(FiscalCommand& cmd, BYTE cmdNumber);
  void LastReceiptCopy();
  void OpenCashDrawer();
  void ShowInfo(WORD mode);
  void DisplayOn();
  void DisplayOff();
  void ShowTotal(FiscalCommand& cmd);
  void Report(FiscalCommand& cmd);
  void DiscountMarkup(FiscalCommand& cmd, bool discount);
  void TicketCoupon(FiscalCommand& cmd, BYTE cmdNumber);
  void Barcode(FiscalCommand& cmd);
  void SaleReturn(FiscalCommand& cmd, bool sale);

  void Execute(FiscalCommand& cmd);
  void OpeningChecks(bool& entering);
  void ClosingChecks();
  void LeaveFiscalModeAfterError();

 private:
  IEcrDevice* ecr;
  const FiscalFileOptions* fileOptions;
  // Learnt by the check pass, handed to the execution pass.
  FilePlan plan;
  const bool executing;
  int commandNumber = 0;
  int commandCount = 0;
  FileSum fileSum;
  FiscalFileResult passResult;
};

// The answers of the commands sent in its scope are waited for with the
// time-out of a long command class; however the scope is left, later
// commands wait the ordinary time again.
class LongCommandTimeout {
 public:
  LongCommandTimeout(IEcrDevice& device, CommandType type) : device_(device) {
    device_.SetCmdTimeout(type);
  }
  ~LongCommandTimeout() { device_.SetCmdTimeout(CmdType_Default); }
  LongCommandTimeout(const LongCommandTimeout&) = delete;
  LongCommandTimeout& operator=(const LongCommandTimeout&) = delete;

 private:
  IEcrDevice& device_;
};

[[noreturn]] void ThrowCmdError(const std::string& message) {
  throw CommandFileError(message, 1);
}

// ---- limits of the printer ----

int FilePass::GetMaxDeptNameLength() {
  return ecr->Settings().ecrType == EcrType_ZKR6100T ? 20 : 18;
}
int FilePass::GetMaxCommentLength() { return int(ecr->Settings().printerLength) - 1; }
int FilePass::GetMaxBarcodeLength() { return int(ecr->Settings().printerLength); }
int FilePass::GetEcrBarcodeBitmapWidth() {
  return int(ecr->Settings().printerLength) * 12;
}
int GetEcrBarcodeBitmapHeight() { return 100; }
int GetDailyReportNumber() { return 1; }
int FilePass::GetCashInDrawerReportNumber() {
  return ecr->Settings().ecrType == EcrType_ZKR6100T ? 2 : 13;
}

// ---- numbers ----

Decimal ExtractDecimal(FiscalCommand& cmd, const std::string& name, UINT64 lBound,
                       UINT64 uBound, WORD decCount) {
  if (name.empty()) THROW_INTERNAL_ERROR();
  Decimal d(cmd.ExtractParameter(name));
  if (!CheckDecimal(d, decCount, lBound, uBound))
    ThrowCmdError("Incorrect " + name + " value");
  return d;
}

// `d` scaled to whole units of its `places`-th decimal place, as BCD bytes.
BUF ScaledBCD(Decimal d, DWORD places, WORD byteCount) {
  d.ShiftDecDotR(places);
  return Dec2BCD(d, byteCount);
}

// ---- device commands shared by the handlers ----

void FilePass::EnterFiscalMode() {
  BUF data;
  data.AddBYTE(ecr->Settings().cashierSystemOn
                   ? BYTE(fileOptions->settings.cashierNumber & 0xFF)
                   : BYTE(1));
  ecr->SendCommand(CMD_ENTER_FISCAL_MODE, data, false);
}

void FilePass::ExitFiscalMode() { ecr->SendCommand(CMD_EXIT_FISCAL_MODE, BUF(), false); }

// ---- printed texts ----

// Builds the 256-byte code page table: identity, then from[i] -> to[i].
// REQUIRES: from and to are not null (otherwise code 99).
void InitTranslation(CodePageTable& xlat, const BYTE* from, const BYTE* to, int cbtable) {
  if (from == nullptr || to == nullptr) THROW_INTERNAL_ERROR();
  for (int i = 0; i < 256; ++i) xlat[size_t(i)] = BYTE(i);
  for (int i = 0; i < cbtable; ++i) xlat[from[i]] = to[i];
}

// Replaces every byte of `str` by its table entry; the length stays.
void TranslateString(const CodePageTable& xlat, std::string& str) {
  for (char& c : str) c = char(xlat[BYTE(c)]);
}

// A free text of the command file as the bytes the register prints. Its
// length is what the printer's limits apply to.
std::string FilePass::RegisterText(const std::string& text) {
  if (fileOptions->settings.utf8Input) return Utf8ToRegisterText(text, codePage_ECR);
  std::string bytes = text;
  TranslateString(fileOptions->settings.xlat, bytes);
  return bytes;
}

// REQUIRES: `text` holds the register's bytes (RegisterText).
void FilePass::PrintCommentLine(const std::string& text) {
  int maxLength = GetMaxCommentLength();
  if (int(text.size()) > maxLength) ThrowCmdError("TEXT is too long");
  std::string line = text;
  line.append(size_t(maxLength) - line.size(), ' ');
  ecr->SendCommand(CMD_PRINT_COMMENT, BUF(line), true);
}

void FilePass::PrintComment(const std::string& text) {
  PrintCommentLine(RegisterText(text));
}

// The register reports a receipt open where a command needs none: refuse as
// the register itself would.
void FilePass::FailOnReceipInProgress() {
  if (ecr->Status().receiptInProgress)
    throw CommandFileError(GetEcrErrorMessage(CRC_LAST_FISCAL_CMD_ERROR),
                           200 + CRC_LAST_FISCAL_CMD_ERROR);
}

// ---- the receipt's sum ----

Decimal Negated(const Decimal& d) {
  Decimal negated(0);
  negated -= d;
  return negated;
}

// A line after a payment starts the next receipt.
void FilePass::StartLine() {
  if (fileSum.paid) fileSum = FileSum();
  fileSum.lines = true;
}

// Sends a line that changes the subtotal by `amount`, telling the register's
// device what the subtotal is before and after it while the file fixes it,
// else only the amount (the device reads the subtotal before it).
void FilePass::SendPricedLine(BYTE cmdNumber, const BUF& data, const Decimal& amount) {
  StartLine();
  Decimal after = fileSum.sum;
  after += amount;
  if (fileSum.fixed)
    ecr->ExpectSubtotal(fileSum.sum, after);
  else
    ecr->ExpectSubtotalChange(std::nullopt, amount);
  ecr->SendCommand(cmdNumber, data, true);
  fileSum.sum = after;
}

// A line whose amount the register decides: the device is told the
// subtotal before it while the file fixes it.
void FilePass::SendUnpricedLine(BYTE cmdNumber, const BUF& data) {
  StartLine();
  ecr->ExpectSubtotalChange(
      fileSum.fixed ? std::optional<Decimal>(fileSum.sum) : std::nullopt, std::nullopt);
  fileSum.fixed = false;
  ecr->SendCommand(cmdNumber, data, true);
}

// Before the receipt's first payment (one status read). The receipt stays
// open: a missing or doubled item never becomes a paid receipt.
void FilePass::CheckSubtotalBeforePayment() {
  if (fileSum.paid || !fileSum.lines) return;
  fileSum.paid = true;
  if (!fileSum.fixed) return;
  const EcrStatus& status = ecr->Status();
  if (status.receiptInProgress && Compare(status.subtotal, fileSum.sum) != 0)
    throw DriverException("Receipt subtotal differs from the file - check the register",
                          167);
}

// ---- PAUSE, CONTINUE, CONTINUE_MANUALLY ----

void FilePass::Pause(FiscalCommand& cmd) {
  WORD durationMs = defaultPauseMs;
  if (cmd.ParameterExists("SECONDS")) {
    std::string seconds = cmd.ExtractParameter("SECONDS");
    // The pause is a 16-bit count of milliseconds; anything outside it
    // (negative, too long, not a number at all) would wrap, so refuse it.
    double ms = std::trunc(std::atof(seconds.c_str()) * 1000.0);
    if (!(ms >= 0.0 && ms <= 65535.0)) ThrowCmdError("Incorrect SECONDS value");
    durationMs = WORD(ms);
  }
  ecr->Sleep(durationMs);
}

void FilePass::Continue() {
  if (commandNumber != 0 && commandNumber != commandCount - 1)
    ThrowCmdError("CONTINUE is allowed only as first or last fiscal file command");
  if (commandNumber == 0) plan.continueUnfinishedReceipt = true;
  if (commandNumber == 0) fileSum.fixed = false;  // the receipt has lines before the file
  if (commandNumber == commandCount - 1) plan.leaveReceiptUnfinished = true;
}

void FilePass::ContinueManually() {
  if (commandNumber != commandCount - 1)
    ThrowCmdError("CONTINUE_MANUALLY is allowed only as last fiscal file command");
  plan.leaveReceiptUnfinished = true;
  plan.continueManually = true;
}

// ---- items ----

// Shows quantity and price as " 3 x 1.50 @", or on two lines when that does
// not fit.
void FilePass::PrintPriceAndQntyAsComments(Decimal price, const Decimal& qnty) {
  if (price.GetDecCount() < 2) price.SetDecCount(2);
  std::string qntyText = qnty.ToString(), priceText = price.ToString();
  std::string line = " " + qntyText + " x " + priceText + " @";
  if (int(line.size()) <= GetMaxCommentLength() - 1) {
    PrintComment(line);
  } else {
    PrintComment(" " + qntyText + " x");
    PrintComment("  " + priceText + " @");
  }
}

bool Equal(const Decimal& a, const Decimal& b) { return Compare(a, b) == 0; }

void FilePass::DepartmentSaleReturn(FiscalCommand& cmd, bool sale) {
  BYTE cmdNumber = sale ? CMD_DEPT_SALE : CMD_DEPT_RETURN;
  BUF data;
  data.AddBYTE(BYTE(INT64(ExtractDecimal(cmd, "DEPTNR", 1, 99, 0))));

  int nameLength = GetMaxDeptNameLength();
  std::string name =
      RegisterText(cmd.ParameterExists("NAME") ? cmd.ExtractParameter("NAME") : "");
  if (int(name.size()) > nameLength) {
    // Too long for the item line, but it fits a comment line above it.
    if (int(name.size()) > GetMaxCommentLength()) ThrowCmdError("NAME is too long");
    PrintCommentLine(name);
    name.clear();
  }
  name.append(size_t(nameLength) - name.size(), ' ');
  data.AddString(name);

  int deviceRounding = ecr->Settings().roundingType;
  Decimal price, qnty;
  if (cmd.ParameterExists("PRICE")) {
    if (!cmd.ParameterExists("QNTY")) ThrowCmdError("QNTY is missing");
    price = cmd.ExtractParameter("PRICE");
    qnty = cmd.ExtractParameter("QNTY");
    // Negative numbers are refused; two of them would otherwise multiply
    // into a positive line that no one wrote.
    if (Compare(price, Decimal(0)) < 0 && Compare(qnty, Decimal(0)) < 0)
      ThrowCmdError("Incorrect QNTY and PRICE values");
    if (cmd.ParameterExists("AMOUNT")) {
      Decimal amount(cmd.ExtractParameter("AMOUNT"));
      if (amount.GetDecCount() > 2)
        ThrowCmdError("Incorrect AMOUNT value (too many decimals)");
      Decimal product = price * qnty;
      if (!Equal(amount, Round(product, 2, ROUNDING_HALF_UP)) &&
          !Equal(amount, Round(product, 2, ROUNDING_HALF_DOWN)))
        ThrowCmdError("PRICE * QNTY <> AMOUNT");
      if (!Equal(amount, Round(product, 2, deviceRounding))) {
        // The register would round the product the other way: sell one
        // unit at the line amount and show quantity and price as text.
        if (!CheckDecimal(amount, 2, 0, 99999999))
          ThrowCmdError("Incorrect AMOUNT value");
        PrintPriceAndQntyAsComments(price, qnty);
        price = amount;
        qnty = 1;
      }
    }
    bool fits = CheckDecimal(price, 2, 0, 99999999) && Compare(price, PriceMax()) <= 0 &&
                CheckDecimal(qnty, 3, 0, 999999) && Compare(qnty, QntyMax()) <= 0;
    if (!fits) {
      PrintPriceAndQntyAsComments(price, qnty);
      price = Round(price * qnty, 2, deviceRounding);
      qnty = 1;
      if (!CheckDecimal(price, 2, 0, 99999999))
        ThrowCmdError("Incorrect QNTY and PRICE values");
    }
  } else {
    if (cmd.ParameterExists("QNTY")) ThrowCmdError("PRICE is missing");
    if (!cmd.ParameterExists("AMOUNT"))
      ThrowCmdError("AMOUNT or PRICE must be specified");
    Decimal amount(cmd.ExtractParameter("AMOUNT"));
    if (!CheckDecimal(amount, 2, 0, 99999999)) ThrowCmdError("Incorrect AMOUNT value");
    price = amount;
    qnty = 1;
  }
  data.AddBUF(ScaledBCD(qnty, 3, 3));
  data.AddBUF(ScaledBCD(price, 2, 4));
  const Decimal amount = Round(price * qnty, 2, deviceRounding);
  SendPricedLine(cmdNumber, data, sale ? amount : Negated(amount));
}

void FilePass::PLUSaleReturn(FiscalCommand& cmd, bool sale) {
  BYTE cmdNumber = sale ? CMD_PLU_SALE : CMD_PLU_RETURN;
  BUF data;
  data.AddBUF(Dec2BCD(ExtractDecimal(cmd, "PLUNR", 1, 9999999999999ULL, 0), 7));
  Decimal qnty = cmd.ParameterExists("QNTY") ? ExtractDecimal(cmd, "QNTY", 0, 999999, 3)
                                             : Decimal(1);
  data.AddBUF(ScaledBCD(qnty, 3, 3));
  // Older protocols take no price: the register's own article price applies,
  // and a PRICE given stays behind as an unknown parameter.
  if (ecr->Settings().fiscalProtocolVersion > 1) {
    Decimal price = cmd.ParameterExists("PRICE")
                        ? ExtractDecimal(cmd, "PRICE", 0, 99999999, 2)
                        : Decimal(0);
    data.AddBUF(ScaledBCD(price, 2, 4));
  }
  SendUnpricedLine(cmdNumber, data);  // the register may price the article
}

// ---- totals, tenders and device actions ----

void FilePass::Total() { ecr->SendCommand(CMD_TOTAL, BUF(), true); }

BYTE GetTenderCode(FiscalCommand& cmd) {
  std::string tenderName = "CASH";
  if (cmd.ParameterExists("MEDIA"))
    tenderName = cmd.ExtractParameter("MEDIA");
  else if (cmd.ParameterExists("NAME"))
    tenderName = cmd.ExtractParameter("NAME");
  tenderName = ToUpper(tenderName);
  if (tenderName == "CASH") tenderName = "TENDER1";
  if (tenderName == "CARD") tenderName = "TENDER3";
  const std::string prefix = "TENDER";
  long number = 0;
  if (tenderName.size() == prefix.size() + 1 &&
      tenderName.compare(0, prefix.size(), prefix) == 0)
    number = std::atol(tenderName.c_str() + prefix.size());
  if (number < 1 || number > 8) ThrowCmdError("Unsupported tender media");
  return BYTE(number);
}

void FilePass::Tender(FiscalCommand& cmd, BYTE cmdNumber) {
  BUF data;
  if (cmd.ParameterExists("FOREIGNNR"))
    data.AddBYTE(BYTE(INT64(ExtractDecimal(cmd, "FOREIGNNR", 1, 4, 0))));
  else
    data.AddBYTE(GetTenderCode(cmd));
  Decimal amount = cmd.ParameterExists("AMOUNT")
                       ? ExtractDecimal(cmd, "AMOUNT", 0, 99999999, 2)
                       : Decimal(0);
  data.AddBUF(ScaledBCD(amount, 2, 4));
  if (cmdNumber == CMD_TENDER || cmdNumber == CMD_TENDER_FOREIGN)
    CheckSubtotalBeforePayment();
  LongCommandTimeout tender(*ecr, CmdType_Tender);
  ecr->SendCommand(cmdNumber, data, true);
}

// With no receipt open, the register answers a total with a copy of the
// last receipt.
void FilePass::LastReceiptCopy() {
  FailOnReceipInProgress();
  LongCommandTimeout copy(*ecr, CmdType_Tender);
  Total();
}

void FilePass::OpenCashDrawer() {
  LongCommandTimeout drawer(*ecr, CmdType_Tender);
  ecr->SendCommand(CMD_OPEN_CASH_DRAWER, BUF(), true);
}

void FilePass::ShowInfo(WORD mode) {
  BUF data;
  data.AddWORD(mode);
  ecr->SendCommand(CMD_SHOW_INFO, data, true);
}
void FilePass::DisplayOn() { ShowInfo(0xFFFF); }
void FilePass::DisplayOff() { ShowInfo(0x0000); }

// The total on the customer display for a while.
void FilePass::ShowTotal(FiscalCommand& cmd) {
  DisplayOn();
  Total();
  Pause(cmd);
  DisplayOff();
}

constexpr BYTE reportModeZ = 0x00;
constexpr BYTE reportModeX = 0xCC;

void FilePass::Report(FiscalCommand& cmd) {
  BYTE mode = 0;
  Decimal number;
  if (cmd.ParameterExists("TYPE")) {
    std::string type = ToUpper(cmd.ExtractParameter("TYPE"));
    if (type == "Z") {
      mode = reportModeZ;
      number = GetDailyReportNumber();
    } else if (type == "X") {
      mode = reportModeX;
      number = GetDailyReportNumber();
    } else if (type == "X_CASHINDRAWER") {
      mode = reportModeX;
      number = GetCashInDrawerReportNumber();
    } else {
      ThrowCmdError("Unsupported TYPE value - " + type);
    }
  } else {
    if (!cmd.ParameterExists("MODE")) ThrowCmdError("TYPE or MODE missing");
    std::string modeName = ToUpper(cmd.ExtractParameter("MODE"));
    if (modeName == "Z")
      mode = reportModeZ;
    else if (modeName == "X")
      mode = reportModeX;
    else
      ThrowCmdError("Unsupported MODE value - " + modeName);
    number = ExtractDecimal(cmd, "NUMBER", 1, 99, 0);
  }
  BUF data = Dec2BCD(number, 1);
  data.AddBYTE(mode);
  FailOnReceipInProgress();
  LongCommandTimeout report(*ecr, CmdType_Report);
  ecr->SendCommand(CMD_REPORT, data, true);
}

// ---- discounts, markups, tickets and coupons ----

BYTE GetDiscountMarkupType(FiscalCommand& cmd) {
  std::string type = ToUpper(cmd.ExtractParameter("TYPE"));
  if (type == "ITEM") return 1;
  if (type == "SALE") return 2;
  ThrowCmdError("Unsupported TYPE value - " + type);
}

void FilePass::DiscountMarkup(FiscalCommand& cmd, bool discount) {
  std::string comment;
  BYTE cmdNumber = 0;
  BUF data;
  Decimal amount;
  bool priced = false;  // by an amount: the change of the subtotal is known
  if (cmd.ParameterExists("AMOUNT")) {
    // The register applies the amount; a percentage given too is only shown.
    if (cmd.ParameterExists("PERCENTS")) {
      Decimal percents = ExtractDecimal(cmd, "PERCENTS", 0, 9999, 2);
      comment = std::string(discount ? "-" : "+") + percents.ToString() + "%";
    }
    cmdNumber = discount ? CMD_AMOUNT_DISCOUNT : CMD_AMOUNT_MARKUP;
    amount = ExtractDecimal(cmd, "AMOUNT", 0, 99999999, 2);
    data = ScaledBCD(amount, 2, 4);
    priced = true;
  } else if (cmd.ParameterExists("PERCENTS")) {
    cmdNumber = discount ? CMD_PERCENT_DISCOUNT : CMD_PERCENT_MARKUP;
    data = ScaledBCD(ExtractDecimal(cmd, "PERCENTS", 0, 9999, 2), 2, 2);
  } else {
    ThrowCmdError("PERCENTS or AMOUNT is missing");
  }
  // On the whole sale the register needs the total first; on an item the
  // command follows the item directly.
  if (GetDiscountMarkupType(cmd) == 2) Total();
  if (priced)
    SendPricedLine(cmdNumber, data, discount ? Negated(amount) : amount);
  else
    SendUnpricedLine(cmdNumber, data);  // the register rounds the percentage
  if (!comment.empty()) {
    PrintComment(comment);
    PrintComment("");
  }
}

void FilePass::TicketCoupon(FiscalCommand& cmd, BYTE cmdNumber) {
  if (!cmd.ParameterExists("AMOUNT")) ThrowCmdError("AMOUNT is missing");
  BUF data = ScaledBCD(ExtractDecimal(cmd, "AMOUNT", 0, 99999999, 2), 2, 4);
  SendUnpricedLine(cmdNumber, data);
}

// ---- barcodes ----

// Margins around the bars in pixels and around the text in characters.
constexpr int barcodeMarginPixels = 20;
constexpr int barcodeTextMargin = 1;

// The register repeats one pixel line of bars downward and prints the text
// under it. The barcode is rendered in both passes, so that one that cannot
// be encoded or does not fit stops the file before anything is sent.
void FilePass::Barcode(FiscalCommand& cmd) {
  std::string barcodeData = cmd.ExtractParameter("DATA");
  if (int(barcodeData.size()) > GetMaxBarcodeLength()) ThrowCmdError("DATA is too long");
  std::string type = cmd.ParameterExists("TYPE") ? cmd.ExtractParameter("TYPE") : "";
  BarcodeBitmap barcode(barcodeData, type);
  BUF data = barcode.GetBitmapLine(GetEcrBarcodeBitmapWidth(), barcodeMarginPixels);
  data.AddWORD(WORD(GetEcrBarcodeBitmapHeight()));
  data.AddString(barcode.GetDataString(GetMaxBarcodeLength(), barcodeTextMargin));
  ecr->SendCommand(CMD_BARCODE, data, true);
}

// ---- dispatch ----

void FilePass::SaleReturn(FiscalCommand& cmd, bool sale) {
  if (cmd.ParameterExists("PLUNR"))
    PLUSaleReturn(cmd, sale);
  else if (cmd.ParameterExists("DEPTNR"))
    DepartmentSaleReturn(cmd, sale);
  else
    ThrowCmdError("PLUNR or DEPTNR is missing");
}

BYTE WithForeign(FiscalCommand& cmd, BYTE local, BYTE foreign) {
  return cmd.ParameterExists("FOREIGNNR") ? foreign : local;
}

// Every command of the language: its name, what it is in a document, and
// its handler. The request-ID rules and the tests read the roles from here.
struct CommandEntry {
  const char* name;
  CommandRole role;
  void (*handler)(FilePass& pass, FiscalCommand& cmd);
};

constexpr CommandEntry commandTable[] = {
    {"SALE", CommandRole::Item,
     [](FilePass& p, FiscalCommand& cmd) { p.SaleReturn(cmd, true); }},
    {"RETURN", CommandRole::Item,
     [](FilePass& p, FiscalCommand& cmd) { p.SaleReturn(cmd, false); }},
    {"DISCOUNT", CommandRole::ReceiptLine,
     [](FilePass& p, FiscalCommand& cmd) { p.DiscountMarkup(cmd, true); }},
    {"MARKUP", CommandRole::ReceiptLine,
     [](FilePass& p, FiscalCommand& cmd) { p.DiscountMarkup(cmd, false); }},
    {"TICKET", CommandRole::ReceiptLine,
     [](FilePass& p, FiscalCommand& cmd) { p.TicketCoupon(cmd, CMD_TICKET); }},
    {"COUPON", CommandRole::ReceiptLine,
     [](FilePass& p, FiscalCommand& cmd) { p.TicketCoupon(cmd, CMD_COUPON); }},
    {"RCV_ON_ACC", CommandRole::CashMovement,
     [](FilePass& p, FiscalCommand& cmd) {
       p.Tender(cmd, WithForeign(cmd, CMD_RECIEVED_ON_ACCOUNT, CMD_RECIEVED_FOREIGN));
     }},
    {"PAID_OUT", CommandRole::CashMovement,
     [](FilePass& p, FiscalCommand& cmd) {
       p.Tender(cmd, WithForeign(cmd, CMD_PAID_OUT, CMD_PAID_OUT_FOREIGN));
     }},
    {"TENDER", CommandRole::Tender,
     [](FilePass& p, FiscalCommand& cmd) {
       p.Tender(cmd, WithForeign(cmd, CMD_TENDER, CMD_TENDER_FOREIGN));
     }},
    {"PAYMENT", CommandRole::Tender,
     [](FilePass& p, FiscalCommand& cmd) {
       p.Tender(cmd, WithForeign(cmd, CMD_TENDER, CMD_TENDER_FOREIGN));
     }},
    {"TOTAL", CommandRole::ReceiptLine, [](FilePass& p, FiscalCommand&) { p.Total(); }},
    {"LAST_RECEIPT_COPY", CommandRole::Copy,
     [](FilePass& p, FiscalCommand&) { p.LastReceiptCopy(); }},
    {"COMMENT", CommandRole::ReceiptLine,
     [](FilePass& p, FiscalCommand& cmd) {
       p.PrintComment(cmd.ExtractParameter("TEXT"));
     }},
    {"DISPLAY_ON", CommandRole::DrawerDisplay,
     [](FilePass& p, FiscalCommand&) { p.DisplayOn(); }},
    {"DISPLAY_OFF", CommandRole::DrawerDisplay,
     [](FilePass& p, FiscalCommand&) { p.DisplayOff(); }},
    {"SHOW_TOTAL", CommandRole::DrawerDisplay,
     [](FilePass& p, FiscalCommand& cmd) { p.ShowTotal(cmd); }},
    {"SHOW_SUBTOTAL", CommandRole::DrawerDisplay,
     [](FilePass& p, FiscalCommand& cmd) { p.ShowTotal(cmd); }},
    {"PAUSE", CommandRole::DrawerDisplay,
     [](FilePass& p, FiscalCommand& cmd) { p.Pause(cmd); }},
    {"CONTINUE", CommandRole::Continue,
     [](FilePass& p, FiscalCommand&) { p.Continue(); }},
    {"CONTINUE_MANUALLY", CommandRole::Continue,
     [](FilePass& p, FiscalCommand&) { p.ContinueManually(); }},
    {"OPEN_DRAWER", CommandRole::DrawerDisplay,
     [](FilePass& p, FiscalCommand&) { p.OpenCashDrawer(); }},
    {"REPORT", CommandRole::Report,
     [](FilePass& p, FiscalCommand& cmd) { p.Report(cmd); }},
    {"BARCODE", CommandRole::ReceiptLine,
     [](FilePass& p, FiscalCommand& cmd) { p.Barcode(cmd); }},
    // Ends a server loop; a file sends nothing for it.
    {"EXIT", CommandRole::Exit, [](FilePass&, FiscalCommand&) {}},
    {"GET_STATUS", CommandRole::Status, [](FilePass&, FiscalCommand&) {}},
};

const CommandEntry* FindEntry(const std::string& name) {
  for (const CommandEntry& entry : commandTable)
    if (name == entry.name) return &entry;
  return nullptr;
}

void FilePass::Execute(FiscalCommand& cmd) {
  const std::string name = cmd.GetCommand();
  const CommandEntry* found = FindEntry(name);
  if (found == nullptr) ThrowCmdError("Unknown command : " + name);
  found->handler(*this, cmd);
  if (cmd.GetParameterCount() != 0) ThrowCmdError("Too many parameters");
}

// Before the first command of the execution pass. `entering` is set once
// the command that enters fiscal mode is about to go out.
void FilePass::OpeningChecks(bool& entering) {
  const EcrStatus& status = ecr->Status();
  if (fileOptions->resumes) {
    // A result pending is that of the earlier run's last command, which
    // is sent again if it did not run.
    EcrStatus ownPending = status;
    ownPending.lastCommandResultCode = 0;
    FiscalCommandProcessor_CheckRegisterReady(ownPending, KeylockFirst);
    if (fileOptions->resumeInReceipt) {
      // Decided from this very status.
      if (!status.receiptInProgress || !status.inFiscalMode) THROW_INTERNAL_ERROR();
      return;
    }
    // Lines before the receipt ran; a receipt rung at the keyboard since
    // must be finished first.
    if (status.receiptInProgress)
      throw DriverException("Previous receipt not finished", 105);
    if (!status.inFiscalMode) EnterFiscalMode();
    return;
  }
  FiscalCommandProcessor_CheckRegisterReady(status, PendingResultFirst);
  if (!plan.continueUnfinishedReceipt) {
    if (status.receiptInProgress)
      throw DriverException("Previous receipt not finished", 105);
    if (!status.inFiscalMode) {
      entering = true;
      EnterFiscalMode();
    }
  } else if (!status.receiptInProgress) {
    throw DriverException("Receipt not started", 107);
  } else if (!status.inFiscalMode) {
    // Outside fiscal mode the register refuses the receipt's commands, and
    // entering it would not give the open receipt back to the computer.
    throw DriverException(
        "Receipt cannot be continued from the computer - finish it at the register", 109);
  }
}

// After the last command of the execution pass.
void FilePass::ClosingChecks() {
  passResult.closingStatus = ecr->Status();
  passResult.closingStatusRead = true;
  bool receiptInProgress = passResult.closingStatus.receiptInProgress;
  if (plan.leaveReceiptUnfinished) {
    if (!receiptInProgress) throw DriverException("Receipt already finished", 108);
    if (plan.continueManually) ExitFiscalMode();
    passResult.receiptNotFinished = true;
  } else {
    if (receiptInProgress) throw DriverException("Current receipt not finished", 106);
    if (fileOptions->config.keepEcrBlocked == 0) ExitFiscalMode();
  }
}

// After an error of the execution pass: leave fiscal mode unless configured
// not to. The first error stays the error of record, so whatever fails here
// is dropped.
void FilePass::LeaveFiscalModeAfterError() {
  try {
    const EcrStatus& status = ecr->Status();
    if (status.receiptInProgress && fileOptions->keepFiscalModeInReceipt) return;
    if (status.inFiscalMode && fileOptions->config.keepEcrBlockedAfterError == 0)
      ExitFiscalMode();
  } catch (DriverException&) {
  }
}

// Runs every command of the file. Only the execution pass checks the
// receipt state around the file, stops for a signal and leaves fiscal mode
// after an error.
FiscalFileResult FilePass::Run(const FiscalCommandFile& commands) {
  commandNumber = 0;
  commandCount = commands.GetCommandCount();
  fileSum = FileSum();
  fileSum.fixed = !plan.continueUnfinishedReceipt;
  bool inCommand = false;
  // Whether an error gives the keyboard back: only once this file entered
  // fiscal mode or passed its opening checks. A file refused there leaves a
  // fiscal mode it found as it was: it may hold the receipt of another run
  // whose outcome is still to be decided from it.
  bool fiscalModeOurs = false;
  try {
    if (executing) {
      OpeningChecks(fiscalModeOurs);
      fiscalModeOurs = true;
    }
    for (commandNumber = 0; commandNumber < commandCount; ++commandNumber) {
      // A signal stops the file between two of its commands.
      if (executing) ThrowIfInterrupted();
      FiscalCommand cmd = commands.GetCommand(commandNumber);
      inCommand = true;
      Execute(cmd);
      inCommand = false;
    }
    if (executing) {
      ThrowIfInterrupted();
      ClosingChecks();
    }
  } catch (DriverException& e) {
    if (executing && fiscalModeOurs) LeaveFiscalModeAfterError();
    if (e.CommandFileAtFault && inCommand)
      e.Message += Format(" (line: %d)", commands.GetCommandLineNumber(commandNumber));
    throw;
  }
  return passResult;
}

}  // namespace

void FiscalCommandProcessor_CheckRegisterReady(const EcrStatus& status,
                                               ReadinessOrder order) {
  auto checkPendingResult = [&status] {
    if (status.lastCommandResultCode != 0)
      throw DriverException(GetEcrErrorMessage(status.lastCommandResultCode),
                            200 + status.lastCommandResultCode);
  };
  auto checkKeylock = [&status] {
    if (status.keylockPosition != KEYLOCK_POSITION_REG)
      throw DriverException(
          "Incorrect keylock position. Please set keylock in REG position", 104);
  };
  if (order == KeylockFirst) {
    checkKeylock();
    checkPendingResult();
  } else {
    checkPendingResult();
    checkKeylock();
  }
}

bool CheckDecimal(const Decimal& d, WORD decCount, UINT64 lBound, UINT64 uBound) {
  if (d.GetDecCount() > decCount) return false;
  INT64 num = INT64(d);
  if (num < 0) return false;
  // Scale to units of the last allowed place without leaving 64 bits.
  UINT64 units = UINT64(num);
  for (DWORD places = d.GetDecCount(); places < decCount; ++places) {
    if (units > uBound / 10) return false;
    units *= 10;
  }
  return lBound <= units && units <= uBound;
}

ProcessorSettings FiscalCommandProcessor_Settings(int cashier,
                                                  const std::string& codePageName) {
  ProcessorSettings settings;
  settings.cashierNumber = cashier;
  const std::string codePage = ToUpper(codePageName);
  const BYTE* from = nullptr;
  settings.utf8Input = codePage == "UTF8" || codePage == "UTF-8";
  if (settings.utf8Input)
    from = codePage_BaltRim;  // the identity: the letters are decoded instead
  else if (codePage == "DOS")
    from = codePage_DOS;
  else if (codePage == "RIM")
    from = codePage_BaltRim;
  else if (codePage == "TILDE")
    from = codePage_BaltTilde;
  else
    throw DriverException("INI-file contains unknown codepage : '" + codePage + "'", 3);
  InitTranslation(settings.xlat, from, codePage_ECR, codePageLength);
  return settings;
}

std::vector<FiscalCommandInfo> FiscalCommandProcessor_Commands() {
  std::vector<FiscalCommandInfo> all;
  for (const CommandEntry& entry : commandTable) all.push_back({entry.name, entry.role});
  return all;
}

bool FiscalCommandProcessor_FindRole(const std::string& name, CommandRole& role) {
  const CommandEntry* found = FindEntry(name);
  if (found != nullptr) role = found->role;
  return found != nullptr;
}

bool FiscalCommandProcessor_IsOnly(const FiscalCommandFile& commands, CommandRole role) {
  CommandRole only = CommandRole::Item;
  return commands.GetCommandCount() == 1 &&
         FiscalCommandProcessor_FindRole(commands.GetCommand(0).GetCommand(), only) &&
         only == role;
}

FilePlan FiscalCommandProcessor_Check(const FiscalCommandFile& commands,
                                      EcrDevice_DryRun& device,
                                      const FiscalFileOptions& options) {
  FilePass pass(device, options, FilePlan(), false);
  pass.Run(commands);
  return pass.Plan();
}

FiscalFileResult FiscalCommandProcessor_Execute(const FiscalCommandFile& commands,
                                                const FilePlan& plan, IEcrDevice& device,
                                                const FiscalFileOptions& options) {
  return FilePass(device, options, plan, true).Run(commands);
}

}  // namespace zkr
