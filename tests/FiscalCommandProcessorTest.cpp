// The command processor in-process against a recording register: the bounds
// test of numeric parameters, the device data of every command, the time-out
// classes, every refusal of the check pass, the receipt rules around a file,
// the code page, and the processor's start-up.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "DriverRunFixture.h"
#include "FakeEcrDevice.h"
#include "TestSupport.h"
#include "base/Commands.h"
#include "base/Common.h"
#include "base/Decimal.h"
#include "base/DriverException.h"
#include "config/Defaults.h"
#include "fiscal/FiscalCommandFile.h"
#include "fiscal/FiscalCommandProcessor.h"

using namespace zkr;

namespace {

struct CheckCase {
  const char* value;
  WORD decCount;
  UINT64 lBound, uBound;
  bool expected;
};

TEST(CheckDecimalTest, DecimalsAndBoundsInUnitsOfTheLastPlace) {
  const CheckCase cases[] = {
      // Amounts: 0 to 999999.99, two decimals.
      {"0", 2, 0, 99999999, true},
      {"999999.99", 2, 0, 99999999, true},
      {"1000000", 2, 0, 99999999, false},
      {"12.345", 2, 0, 99999999, false},
      {"2.50", 2, 0, 99999999, true},  // parsed as one decimal
      {"-0.01", 2, 0, 99999999, false},
      // Quantities: 0 to 999.999, three decimals.
      {"999.999", 3, 0, 999999, true},
      {"1000", 3, 0, 999999, false},
      // Whole numbers with a lower bound.
      {"0", 0, 1, 99, false},
      {"1", 0, 1, 99, true},
      {"99", 0, 1, 99, true},
      {"100", 0, 1, 99, false},
      {"1.5", 0, 1, 99, false},
      {"9999999999999", 0, 1, 9999999999999ULL, true},
      {"10000000000000", 0, 1, 9999999999999ULL, false},
      // Scaling a huge mantissa must not wrap into the range.
      {"922337203685477580", 2, 0, 99999999, false},
  };
  for (const CheckCase& c : cases)
    EXPECT_EQ(CheckDecimal(Decimal(std::string(c.value)), c.decCount, c.lBound, c.uBound),
              c.expected)
        << c.value << " decimals " << c.decCount << " bounds " << c.lBound << ".."
        << c.uBound;
}

// ---- the processor run as the command-file run drives it ----

// How one file ended.
struct FileOutcome {
  bool ok = false;
  bool failedInCheckPass = false;
  std::string message;
  int errorCode = 0;
  bool commandFileAtFault = false;
  // What the passes left for the run.
  bool receiptNotFinished = false;
  // The receipt number of the status read at the end, before fiscal mode
  // was left; "" when none was read.
  std::string closingReceipt;
};

std::string Describe(const FileOutcome& o) {
  if (o.ok) return "OK";
  return std::string(o.failedInCheckPass ? "check pass: " : "execution pass: ") +
         o.message + " (code " + std::to_string(o.errorCode) + ")";
}

// A command line that the check pass must refuse, with its message.
struct RefusalCase {
  std::string lines;  // one or more lines; the error is on the first
  std::string message;
  EcrType model = EcrType_ZKR7400T;
  BYTE protocolVersion = 2;
};

void ExpectCheckedAsSent(const EcrDevice_DryRun& checkPass, const FakeEcrDevice& ecr,
                         size_t logBefore);

// Gives every test its own configuration, handed to the processor as the run
// hands it, and its own directory for the command files.
class ProcessorTest : public ::testing::Test {
 protected:
  ProcessorTest() { Configure({}); }

  // Takes the configuration lines ("KeepEcrBlocked=1") and starts the
  // processor on them.
  void Configure(const std::vector<std::string>& keys) {
    dir_.WriteIni(keys);
    options_.config = ReadConfig(dir_.Ini());
    options_.settings = FiscalCommandProcessor_Settings(options_.config.cashierNumber,
                                                        options_.config.codePage);
  }

  FiscalCommandFile Parse(const std::string& fileText) {
    dir_.Write("cmd.txt", fileText);
    return FiscalCommandFile(dir_.File("cmd.txt"));
  }

  FilePlan Check(const FiscalCommandFile& commands, EcrDevice_DryRun& checkPass) {
    return FiscalCommandProcessor_Check(commands, checkPass, options_);
  }

  FiscalFileResult Execute(const FiscalCommandFile& commands, const FilePlan& plan,
                           IEcrDevice& ecr) {
    return FiscalCommandProcessor_Execute(commands, plan, ecr, options_);
  }

  // One file as a run of its own: the check pass, then, when that raised
  // nothing, the execution pass.
  FileOutcome Run(const std::string& fileText, FakeEcrDevice& ecr) {
    FiscalCommandFile commands = Parse(fileText);
    FileOutcome outcome;
    EcrDevice_DryRun checkPass(ecr);
    const size_t logBefore = ecr.log.size();
    try {
      outcome.failedInCheckPass = true;
      const FilePlan plan = Check(commands, checkPass);
      outcome.failedInCheckPass = false;
      EXPECT_EQ(ecr.log.size(), logBefore) << "the check pass reached the register";
      const FiscalFileResult executed = Execute(commands, plan, ecr);
      outcome.receiptNotFinished = executed.receiptNotFinished;
      if (executed.closingStatusRead)
        outcome.closingReceipt = executed.closingStatus.receiptNumber.ToString();
      outcome.ok = true;
    } catch (DriverException& e) {
      outcome.message = e.Message;
      outcome.errorCode = e.ErrorCode;
      outcome.commandFileAtFault = e.CommandFileAtFault;
    }
    if (outcome.ok) ExpectCheckedAsSent(checkPass, ecr, logBefore);
    return outcome;
  }

  // The case as line 2 of a file after a comment: the check pass refuses it
  // with its message, the line suffix and code 1, as the file's fault, and
  // nothing at all reaches the register.
  void ExpectRefusedInCheckPass(const RefusalCase& c) {
    SCOPED_TRACE(c.lines);
    FakeEcrDevice ecr(c.model, c.protocolVersion);
    FileOutcome outcome = Run("COMMENT: TEXT=first\n" + c.lines + "\n", ecr);
    EXPECT_TRUE(outcome.failedInCheckPass) << Describe(outcome);
    EXPECT_EQ(outcome.message, c.message + " (line: 2)");
    EXPECT_EQ(outcome.errorCode, 1);
    EXPECT_TRUE(outcome.commandFileAtFault);
    EXPECT_TRUE(ecr.log.empty());
  }

 private:
  TempDir dir_;
  FiscalFileOptions options_;
};

// The 7400T prints 36 characters: item names of 18, comment lines of 35.
constexpr size_t kNameWidth = 18;
constexpr size_t kCommentWidth = 35;

std::string Comment(const std::string& text, size_t width = kCommentWidth) {
  return "B2" + HexText(text, width);
}

std::string Item(const char* code, int dept, const std::string& name, const char* qnty,
                 const char* price, size_t nameWidth = kNameWidth) {
  char deptHex[3];
  snprintf(deptHex, sizeof deptHex, "%02X", dept);
  return code + std::string(deptHex) + HexText(name, nameWidth) + qnty + price;
}

const std::string kPayRest = "BC 01 00000000";

bool IsFiscalModeCommand(BYTE cmd) {
  return cmd == CMD_ENTER_FISCAL_MODE || cmd == CMD_EXIT_FISCAL_MODE;
}

// What the register got besides entering and leaving fiscal mode.
std::vector<std::string> ReceiptLog(const FakeEcrDevice& ecr) {
  std::vector<std::string> log;
  for (const std::string& entry : ecr.log)
    if (entry.compare(0, 2, "B0") != 0 && entry.compare(0, 2, "B1") != 0)
      log.push_back(entry);
  return log;
}

// Both passes run the same handlers: the check pass built exactly the
// commands that the execution pass then sent for the file's lines (the log
// from `logBefore` on), fiscal mode aside.
void ExpectCheckedAsSent(const EcrDevice_DryRun& checkPass, const FakeEcrDevice& ecr,
                         size_t logBefore) {
  std::vector<std::string> checked, sent;
  for (const EcrDevice_DryRun::Command& c : checkPass.Commands())
    checked.push_back(FakeEcrDevice::LogEntry(c.cmd, c.data));
  for (size_t i = logBefore; i < ecr.log.size(); ++i) {
    const std::string& entry = ecr.log[i];
    if (entry.compare(0, 6, "sleep ") != 0 && entry.compare(0, 2, "B0") != 0 &&
        entry.compare(0, 2, "B1") != 0)
      sent.push_back(entry);
  }
  EXPECT_EQ(checked, sent) << "the check pass built other commands than were sent";
}

// The codes of every command sent: "B0 B3 BC B1".
std::string Codes(const FakeEcrDevice& ecr) {
  std::string codes;
  for (const FakeEcrDevice::Sent& s : ecr.sent) {
    char code[4];
    snprintf(code, sizeof code, " %02X", s.cmd);
    codes += code;
  }
  return codes.empty() ? codes : codes.substr(1);
}

// Expected log entries may group hex digits with blanks.
std::vector<std::string> Normalized(const std::vector<std::string>& entries) {
  std::vector<std::string> normalized;
  normalized.reserve(entries.size());
  for (const std::string& e : entries)
    normalized.push_back(e.compare(0, 6, "sleep ") == 0 ? e : Hex(e));
  return normalized;
}

// ---- device data of every command ----

struct DataCase {
  std::string file;
  std::vector<std::string> log;  // fiscal mode commands left out; "sleep N" for pauses
  EcrType model = EcrType_ZKR7400T;
  BYTE protocolVersion = 2;
};

TEST_F(ProcessorTest, DeviceDataOfEveryCommand) {
  const std::string sale = Item("B3", 1, "", "001000", "00001000");
  const std::string name19 = "Sunflower seeds 1kg";
  const std::string name18 = "Rye bread, sliced!";
  const std::string text35 = "Thirty-five characters on one line.";
  const DataCase cases[] = {
      // Department items: the department is a plain byte, the name padded
      // with blanks, quantity in thousandths and price in hundredths.
      {"SALE: DEPTNR=1; PRICE=1.5; QNTY=2\nTENDER\n",
       {Item("B3", 1, "", "002000", "00000150"), kPayRest}},
      {"SALE: DEPTNR=12; NAME=Bread; AMOUNT=0.99\nTENDER\n",
       {Item("B3", 12, "Bread", "001000", "00000099"), kPayRest}},
      {"SALE: DEPTNR=99; NAME=\"" + name18 + "\"; AMOUNT=999999.99\nTENDER\n",
       {Item("B3", 99, name18, "001000", "99999999"), kPayRest}},
      {"SALE: DEPTNR=1; PRICE=999999.99; QNTY=999.999\nTENDER\n",
       {Item("B3", 1, "", "999999", "99999999"), kPayRest}},
      // An amount that matches the product is just a check.
      {"SALE: DEPTNR=1; PRICE=1.50; QNTY=2; AMOUNT=3.00\nTENDER\n",
       {Item("B3", 1, "", "002000", "00000150"), kPayRest}},
      // Three decimals in the price do not fit: one unit at the line amount.
      {"SALE: DEPTNR=1; PRICE=0.333; QNTY=3; AMOUNT=1.00\nTENDER\n",
       {Comment(" 3 x 0.333 @"), Item("B3", 1, "", "001000", "00000100"), kPayRest}},
      // The amount matches only the truncated product: the register would
      // round up, so one unit at the amount given.
      {"SALE: DEPTNR=1; PRICE=0.333; QNTY=3; AMOUNT=0.99\nTENDER\n",
       {Comment(" 3 x 0.333 @"), Item("B3", 1, "", "001000", "00000099"), kPayRest}},
      {"SALE: DEPTNR=1; PRICE=0.25; QNTY=0.5; AMOUNT=0.12\nTENDER\n",
       {Comment(" 0.5 x 0.25 @"), Item("B3", 1, "", "001000", "00000012"), kPayRest}},
      // The register's rounding of the product, when the price does not fit.
      {"SALE: DEPTNR=1; PRICE=0.125; QNTY=1\nTENDER\n",
       {Comment(" 1 x 0.125 @"), Item("B3", 1, "", "001000", "00000013"), kPayRest}},
      {"SALE: DEPTNR=1; PRICE=2; QNTY=1500\nTENDER\n",
       {Comment(" 1500 x 2.00 @"), Item("B3", 1, "", "001000", "00300000"), kPayRest}},
      {"SALE: DEPTNR=1; PRICE=1.5; QNTY=1.2345\nTENDER\n",
       {Comment(" 1.2345 x 1.50 @"), Item("B3", 1, "", "001000", "00000185"), kPayRest}},
      // Too long for one comment line: quantity and price on two.
      {"SALE: DEPTNR=1; PRICE=123456.789; QNTY=1.5\nTENDER\n",
       {Comment(" 1.5 x", 19), Comment("  123456.789 @", 19),
        Item("B3", 1, "", "001000", "18518518"), kPayRest},
       EcrType_ZKR4200T},
      // A name too long for the item goes on a comment line above it.
      {"SALE: DEPTNR=2; NAME=\"" + name19 + "\"; AMOUNT=2\nTENDER\n",
       {Comment(name19), Item("B3", 2, "", "001000", "00000200"), kPayRest}},
      {"SALE: DEPTNR=2; NAME=\"" + name19 + "\"; AMOUNT=2\nTENDER\n",
       {Comment(name19, 19), Item("B3", 2, "", "001000", "00000200"), kPayRest},
       EcrType_ZKR4200T},
      // The 6100T takes names of 20.
      {"SALE: DEPTNR=2; NAME=\"Twenty characters!!!\"; AMOUNT=2\nTENDER\n",
       {Item("B3", 2, "Twenty characters!!!", "001000", "00000200", 20), kPayRest},
       EcrType_ZKR6100T},
      {"SALE: DEPTNR=1; AMOUNT=5\nRETURN: DEPTNR=3; NAME=Bottle; PRICE=0.1; "
       "QNTY=2\nTENDER\n",
       {Item("B3", 1, "", "001000", "00000500"),
        Item("B4", 3, "Bottle", "002000", "00000010"), kPayRest}},
      // PLU items: number, quantity, and from protocol 2 on a price.
      {"SALE: PLUNR=123\nTENDER\n", {"B5 00000000000123 001000 00000000", kPayRest}},
      {"SALE: PLUNR=1\nSALE: PLUNR=4751234567890; QNTY=2.5; PRICE=1.2\n"
       "RETURN: PLUNR=9999999999999; QNTY=0.5\nTENDER\n",
       {"B5 00000000000001 001000 00000000", "B5 04751234567890 002500 00000120",
        "B6 09999999999999 000500 00000000", kPayRest}},
      {"SALE: PLUNR=4751234567890; QNTY=0\nTENDER\n",
       {"B5 04751234567890 000000", kPayRest},
       EcrType_ZKR4200T,
       1},
      // Discounts and markups: on the sale the total first; a percentage
      // given with the amount is only shown, followed by a blank line.
      {"SALE: DEPTNR=1; AMOUNT=10\nDISCOUNT: TYPE=ITEM; PERCENTS=10\nTENDER\n",
       {sale, "B7 1000", kPayRest}},
      {"SALE: DEPTNR=1; AMOUNT=10\nMARKUP: TYPE=item; AMOUNT=1.5\nTENDER\n",
       {sale, "BA 00000150", kPayRest}},
      {"SALE: DEPTNR=1; AMOUNT=10\nDISCOUNT: TYPE=SALE; AMOUNT=2; PERCENTS=5\nTENDER\n",
       {sale, "BB", "B8 00000200", Comment("-5%"), Comment(""), kPayRest}},
      {"SALE: DEPTNR=1; AMOUNT=10\nMARKUP: TYPE=Sale; PERCENTS=12.50\nTENDER\n",
       {sale, "BB", "B9 1250", kPayRest}},
      {"SALE: DEPTNR=1; AMOUNT=10\nMARKUP: TYPE=ITEM; AMOUNT=0.5; PERCENTS=5.00\n"
       "DISCOUNT: TYPE=ITEM; AMOUNT=1; PERCENTS=12.5\nDISCOUNT: TYPE=ITEM; "
       "PERCENTS=99.99\nTENDER\n",
       {sale, "BA 00000050", Comment("+5%"), Comment(""), "B8 00000100",
        Comment("-12.5%"), Comment(""), "B7 9999", kPayRest}},
      {"SALE: DEPTNR=1; AMOUNT=10\nCOUPON: AMOUNT=0.5\nTICKET: AMOUNT=1\nTENDER\n",
       {sale, "D5 00000050", "D4 00000100", kPayRest}},
      // Payments: media names, tender numbers, foreign currencies.
      {"TENDER\n", {kPayRest}},
      {"SALE: DEPTNR=1; AMOUNT=20\nPAYMENT: MEDIA=card; AMOUNT=12.5\n"
       "TENDER: NAME=Tender8; AMOUNT=5\nTENDER: MEDIA=CASH; AMOUNT=100\n"
       "PAYMENT: NAME=cash\n",
       {Item("B3", 1, "", "001000", "00002000"), "BC 03 00001250", "BC 08 00000500",
        "BC 01 00010000", "BC 01 00000000"}},
      {"SALE: DEPTNR=1; AMOUNT=20\nTENDER: FOREIGNNR=2; AMOUNT=20\n",
       {Item("B3", 1, "", "001000", "00002000"), "BD 02 00002000"}},
      {"RCV_ON_ACC: AMOUNT=50\nRCV_ON_ACC: FOREIGNNR=1; AMOUNT=10\n"
       "PAID_OUT: MEDIA=TENDER2; AMOUNT=1\nPAID_OUT: FOREIGNNR=4; AMOUNT=999999.99\n",
       {"C1 01 00005000", "C2 01 00001000", "C3 02 00000100", "C4 04 99999999"}},
      // Totals, reports and device actions.
      {"SALE: DEPTNR=1; AMOUNT=10\nTOTAL\nTENDER\n", {sale, "BB", kPayRest}},
      {"LAST_RECEIPT_COPY\n", {"BB"}},
      {"REPORT: TYPE=X\nREPORT: TYPE=X_CashInDrawer\nREPORT: MODE=x; NUMBER=42\n"
       "REPORT: MODE=Z; NUMBER=99\nREPORT: TYPE=z\n",
       {"C5 01CC", "C5 13CC", "C5 42CC", "C5 9900", "C5 0100"}},
      {"REPORT: TYPE=X_CASHINDRAWER\n", {"C5 02CC"}, EcrType_ZKR6100T},
      {"DISPLAY_ON\nDISPLAY_OFF\nOPEN_DRAWER\n", {"BE FFFF", "BE 0000", "BF"}},
      // The total on the display for the pause given, 0.8 s without one.
      {"SALE: DEPTNR=1; AMOUNT=10\nSHOW_TOTAL: SECONDS=3\nSHOW_SUBTOTAL\nTENDER\n",
       {sale, "BE FFFF", "BB", "sleep 3000", "BE 0000", "BE FFFF", "BB", "sleep 800",
        "BE 0000", kPayRest}},
      // Comments: exactly a line, or a line of blanks.
      {"COMMENT: TEXT=\"" + text35 + "\"\nCOMMENT: TEXT=\"\"\n",
       {Comment(text35), Comment("")}},
      // Pauses: seconds as far as they read as a number, truncated to
      // milliseconds, up to the 16 bits of the count.
      {"PAUSE\nPAUSE: SECONDS=2\nPAUSE: SECONDS=1.5\nPAUSE: SECONDS=0.0019\n"
       "PAUSE: SECONDS=65.535\nPAUSE: SECONDS=x\nPAUSE: SECONDS=0.25s\n",
       {"sleep 800", "sleep 2000", "sleep 1500", "sleep 1", "sleep 65535", "sleep 0",
        "sleep 250"}},
      // Commands that send nothing.
      {"COMMENT: TEXT=a\nEXIT\nGET_STATUS\n", {Comment("a")}},
  };
  for (const DataCase& c : cases) {
    SCOPED_TRACE(c.file);
    FakeEcrDevice ecr(c.model, c.protocolVersion);
    FileOutcome outcome = Run(c.file, ecr);
    ASSERT_TRUE(outcome.ok) << Describe(outcome);
    EXPECT_EQ(ReceiptLog(ecr), Normalized(c.log));
    for (const FakeEcrDevice::Sent& s : ecr.sent)
      EXPECT_EQ(s.fiscalCommand, !IsFiscalModeCommand(s.cmd)) << int(s.cmd);
  }
}

TEST_F(ProcessorTest, BarcodeIsOneBitmapLineItsHeightAndItsText) {
  struct BarcodeCase {
    EcrType model;
    size_t lineWidth;
  } const cases[] = {
      {EcrType_ZKR7400T, 36}, {EcrType_ZKR7900T, 32}, {EcrType_ZKR4200T, 20}};
  for (const BarcodeCase& c : cases) {
    SCOPED_TRACE(c.lineWidth);
    FakeEcrDevice ecr(c.model);
    ASSERT_TRUE(Run("BARCODE: DATA=4751234567890\n", ecr).ok);
    std::vector<std::string> log = ReceiptLog(ecr);
    ASSERT_EQ(log.size(), 1u);
    const std::string& hex = log[0];
    // Code, 12 pixels a character in bits, the height of 100 rows, the text.
    const size_t bitmapBytes = c.lineWidth * 12 / 8;
    ASSERT_EQ(hex.size(), 2 * (1 + bitmapBytes + 2 + c.lineWidth));
    EXPECT_EQ(hex.substr(0, 2), "C6");
    std::string bitmap = hex.substr(2, 2 * bitmapBytes);
    // The 20-pixel margins stay white, the bars lie between them.
    EXPECT_EQ(bitmap.substr(0, 4), "0000");
    EXPECT_EQ(bitmap.substr(bitmap.size() - 4), "0000");
    EXPECT_NE(bitmap.find_first_not_of('0'), std::string::npos);
    EXPECT_EQ(hex.substr(2 + 2 * bitmapBytes, 4), "6400");
    std::string text = hex.substr(2 + 2 * bitmapBytes + 4);
    std::string printed;
    for (size_t i = 0; i < text.size(); i += 2)
      printed += char(std::stoi(text.substr(i, 2), nullptr, 16));
    EXPECT_EQ(printed.front(), ' ');
    EXPECT_EQ(printed.back(), ' ');
    std::string digits;
    for (char ch : printed)
      if (ch != ' ') digits += ch;
    EXPECT_EQ(digits, "4751234567890") << printed;
  }
}

// ---- time-out classes ----

struct TimeoutCase {
  std::string file;
  std::vector<CommandType> classes;  // of every command sent, in order
};

TEST_F(ProcessorTest, PaymentsDrawerAndCopyWaitAsTendersReportsAsReports) {
  const CommandType D = CmdType_Default, T = CmdType_Tender, R = CmdType_Report;
  const TimeoutCase cases[] = {
      {"SALE: DEPTNR=1; AMOUNT=1\nTOTAL\nTENDER\n", {D, D, D, T, D}},
      {"SALE: PLUNR=1\nPAYMENT: FOREIGNNR=1\n", {D, D, T, D}},
      {"RCV_ON_ACC\nRCV_ON_ACC: FOREIGNNR=1\nPAID_OUT\nPAID_OUT: FOREIGNNR=1\n",
       {D, T, T, T, T, D}},
      {"OPEN_DRAWER\nLAST_RECEIPT_COPY\nREPORT: TYPE=X\nCOMMENT: TEXT=a\n",
       {D, T, T, R, D, D}},
      {"DISPLAY_ON\nSHOW_TOTAL: SECONDS=0\nBARCODE: DATA=12345670\n",
       {D, D, D, D, D, D, D}},
  };
  for (const TimeoutCase& c : cases) {
    SCOPED_TRACE(c.file);
    FakeEcrDevice ecr;
    ASSERT_TRUE(Run(c.file, ecr).ok);
    std::vector<CommandType> classes;
    for (const FakeEcrDevice::Sent& s : ecr.sent) classes.push_back(s.timeout);
    EXPECT_EQ(classes, c.classes);
    EXPECT_EQ(ecr.timeout, CmdType_Default);
  }
}

// A payment, drawer or report that fails leaves fiscal mode with the
// ordinary time-out, not with the long one of the command that failed.
TEST_F(ProcessorTest, LeavingAfterAFailedLongCommandWaitsTheOrdinaryTime) {
  const struct {
    std::string file;
    BYTE refused;
  } cases[] = {
      {"SALE: DEPTNR=1; AMOUNT=1\nTENDER\n", CMD_TENDER},
      {"OPEN_DRAWER\n", CMD_OPEN_CASH_DRAWER},
      {"REPORT: TYPE=X\n", CMD_REPORT},
      {"LAST_RECEIPT_COPY\n", CMD_TOTAL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    FakeEcrDevice ecr;
    ecr.refusals[c.refused] = CRC_PRINTER_ERROR;
    EXPECT_EQ(Run(c.file, ecr).errorCode, 203);
    ASSERT_FALSE(ecr.sent.empty());
    EXPECT_EQ(ecr.sent.back().cmd, CMD_EXIT_FISCAL_MODE);
    EXPECT_EQ(ecr.sent.back().timeout, CmdType_Default);
  }
}

// The status the file ends with is the one read before fiscal mode is left:
// a receipt the cashier rings once the keyboard is back is not this file's.
TEST_F(ProcessorTest, TheClosingStatusIsReadBeforeTheKeyboardIsGivenBack) {
  FakeEcrDevice ecr;
  ecr.status.receiptNumber = Decimal(41);
  ecr.afterCommand = [](BYTE cmd, EcrStatus& status) {
    FakeEcrDevice::RegisterRules(cmd, status);
    if (cmd == CMD_TENDER) status.receiptNumber = Decimal(42);
    if (cmd == CMD_EXIT_FISCAL_MODE) status.receiptNumber = Decimal(43);  // the cashier's
  };
  const FileOutcome outcome = Run("SALE: DEPTNR=1; AMOUNT=1\nTENDER\n", ecr);
  EXPECT_TRUE(outcome.ok) << Describe(outcome);
  EXPECT_EQ(Codes(ecr), "B0 B3 BC B1");
  EXPECT_EQ(outcome.closingReceipt, "42");
}

// ---- refusals of the check pass ----

TEST_F(ProcessorTest, EveryInvalidCommandIsRefusedBeforeAnythingIsSent) {
  const std::string chars36 = "Thirty-six characters on this line!!";
  const RefusalCase cases[] = {
      // Dispatch and parameters left over.
      {"FOO: A=1", "Unknown command : FOO"},
      {"TOTAL: X=1", "Too many parameters"},
      {"LAST_RECEIPT_COPY: X=1", "Too many parameters"},
      {"OPEN_DRAWER: X=1", "Too many parameters"},
      {"DISPLAY_ON: X=1", "Too many parameters"},
      {"DISPLAY_OFF: X=1", "Too many parameters"},
      {"SHOW_TOTAL: SECONDS=1; X=1", "Too many parameters"},
      {"CONTINUE_MANUALLY: X=1", "Too many parameters"},
      {"GET_STATUS: X=1", "Too many parameters"},
      {"EXIT: X=1", "Too many parameters"},
      // Comments and pauses.
      {"COMMENT: TEXT=\"" + chars36 + "\"", "TEXT is too long"},
      {"COMMENT: TEXT=\"Twenty characters!!!\"", "TEXT is too long", EcrType_ZKR4200T},
      {"COMMENT", "TEXT is missing"},
      {"COMMENT: TEXT=a; FONT=2", "Too many parameters"},
      // The pause is 0 to 65535 ms; beyond, it would wrap.
      {"PAUSE: SECONDS=65.536", "Incorrect SECONDS value"},
      {"PAUSE: SECONDS=-1", "Incorrect SECONDS value"},
      {"PAUSE: SECONDS=-0.001", "Incorrect SECONDS value"},
      {"PAUSE: SECONDS=1e9", "Incorrect SECONDS value"},
      {"SHOW_SUBTOTAL: SECONDS=70", "Incorrect SECONDS value"},
      // CONTINUE only first or last, CONTINUE_MANUALLY only last.
      {"CONTINUE\nCOMMENT: TEXT=b",
       "CONTINUE is allowed only as first or last fiscal file command"},
      {"CONTINUE_MANUALLY\nCOMMENT: TEXT=b",
       "CONTINUE_MANUALLY is allowed only as last fiscal file command"},
      // Department items.
      {"SALE: NAME=Bread; AMOUNT=1", "PLUNR or DEPTNR is missing"},
      {"SALE: DEPTNR=1; AMOUNT=1; COLOR=red", "Too many parameters"},
      {"SALE: DEPTNR=0; AMOUNT=1", "Incorrect DEPTNR value"},
      {"SALE: DEPTNR=100; AMOUNT=1", "Incorrect DEPTNR value"},
      {"RETURN: DEPTNR=1.5; AMOUNT=1", "Incorrect DEPTNR value"},
      {"SALE: DEPTNR=x; AMOUNT=1", "Wrong number format"},
      {"SALE: DEPTNR=1; NAME=\"" + chars36 + "\"; AMOUNT=1", "NAME is too long"},
      {"SALE: DEPTNR=1; NAME=\"Twenty characters!!!\"; AMOUNT=1", "NAME is too long",
       EcrType_ZKR4200T},
      {"SALE: DEPTNR=1; PRICE=1", "QNTY is missing"},
      {"SALE: DEPTNR=1; PRICE=1; AMOUNT=1", "QNTY is missing"},
      {"SALE: DEPTNR=1; QNTY=1", "PRICE is missing"},
      {"SALE: DEPTNR=1; QNTY=1; AMOUNT=1", "PRICE is missing"},
      {"SALE: DEPTNR=1", "AMOUNT or PRICE must be specified"},
      {"SALE: DEPTNR=1; PRICE=1; QNTY=3; AMOUNT=3.01", "PRICE * QNTY <> AMOUNT"},
      {"SALE: DEPTNR=1; PRICE=0.333; QNTY=3; AMOUNT=0.98", "PRICE * QNTY <> AMOUNT"},
      {"SALE: DEPTNR=1; PRICE=1; QNTY=3; AMOUNT=-3", "PRICE * QNTY <> AMOUNT"},
      {"SALE: DEPTNR=1; PRICE=1; QNTY=1; AMOUNT=12.345",
       "Incorrect AMOUNT value (too many decimals)"},
      // Matches only the product rounded down, and is too big for the register.
      {"SALE: DEPTNR=1; PRICE=1000000.005; QNTY=1; AMOUNT=1000000",
       "Incorrect AMOUNT value"},
      {"SALE: DEPTNR=1; AMOUNT=12.345", "Incorrect AMOUNT value"},
      {"SALE: DEPTNR=1; AMOUNT=1000000", "Incorrect AMOUNT value"},
      {"SALE: DEPTNR=1; AMOUNT=-1", "Incorrect AMOUNT value"},
      {"SALE: DEPTNR=1; PRICE=999999; QNTY=1000", "Incorrect QNTY and PRICE values"},
      {"SALE: DEPTNR=1; PRICE=-1; QNTY=1", "Incorrect QNTY and PRICE values"},
      // Two negatives must not multiply into a positive item.
      {"SALE: DEPTNR=1; PRICE=-2; QNTY=-3", "Incorrect QNTY and PRICE values"},
      {"RETURN: DEPTNR=1; PRICE=-2; QNTY=-3; AMOUNT=6",
       "Incorrect QNTY and PRICE values"},
      {"SALE: DEPTNR=1; PRICE=-0.333; QNTY=-3; AMOUNT=0.99",
       "Incorrect QNTY and PRICE values"},
      {"SALE: DEPTNR=1; AMOUNT=1,5", "Wrong number format"},
      // A number without a digit is no zero.
      {"SALE: DEPTNR=1; AMOUNT=-", "Wrong number format"},
      // PLU items.
      {"SALE: PLUNR=1; DEPTNR=1", "Too many parameters"},
      {"SALE: PLUNR=0", "Incorrect PLUNR value"},
      {"SALE: PLUNR=10000000000000", "Incorrect PLUNR value"},
      {"SALE: PLUNR=1.5", "Incorrect PLUNR value"},
      {"RETURN: PLUNR=1; QNTY=1000", "Incorrect QNTY value"},
      {"SALE: PLUNR=1; QNTY=0.0001", "Incorrect QNTY value"},
      {"SALE: PLUNR=1; PRICE=0.001", "Incorrect PRICE value"},
      {"SALE: PLUNR=1; PRICE=1000000", "Incorrect PRICE value"},
      {"SALE: PLUNR=1; NAME=Bread", "Too many parameters"},
      // An older protocol takes no price.
      {"SALE: PLUNR=1; PRICE=1", "Too many parameters", EcrType_ZKR4200T, 1},
      // Discounts, markups, tickets and coupons.
      {"DISCOUNT: TYPE=ITEM", "PERCENTS or AMOUNT is missing"},
      // The type is examined after the value.
      {"MARKUP: TYPE=ALL", "PERCENTS or AMOUNT is missing"},
      {"DISCOUNT: TYPE=all; PERCENTS=5", "Unsupported TYPE value - ALL"},
      {"DISCOUNT: PERCENTS=5", "TYPE is missing"},
      {"DISCOUNT: TYPE=ITEM; PERCENTS=100", "Incorrect PERCENTS value"},
      {"MARKUP: TYPE=SALE; PERCENTS=12.345", "Incorrect PERCENTS value"},
      {"DISCOUNT: TYPE=SALE; AMOUNT=1; PERCENTS=100", "Incorrect PERCENTS value"},
      {"MARKUP: TYPE=ITEM; AMOUNT=1000000", "Incorrect AMOUNT value"},
      {"DISCOUNT: TYPE=ITEM; AMOUNT=0.001; PERCENTS=5", "Incorrect AMOUNT value"},
      {"COUPON", "AMOUNT is missing"},
      {"TICKET", "AMOUNT is missing"},
      {"COUPON: AMOUNT=1000000", "Incorrect AMOUNT value"},
      {"TICKET: AMOUNT=-1", "Incorrect AMOUNT value"},
      {"TICKET: AMOUNT=1; TYPE=ITEM", "Too many parameters"},
      // Payments.
      {"TENDER: MEDIA=TENDER9", "Unsupported tender media"},
      {"TENDER: MEDIA=TENDER10", "Unsupported tender media"},
      {"TENDER: MEDIA=TENDERX", "Unsupported tender media"},
      {"TENDER: MEDIA=TENDER0", "Unsupported tender media"},
      {"TENDER: MEDIA=TENDER", "Unsupported tender media"},
      {"TENDER: MEDIA=CHEQUE", "Unsupported tender media"},
      {"PAYMENT: NAME=CHEQUE", "Unsupported tender media"},
      {"RCV_ON_ACC: MEDIA=\"\"", "Unsupported tender media"},
      {"PAID_OUT: FOREIGNNR=5; AMOUNT=5", "Incorrect FOREIGNNR value"},
      {"TENDER: FOREIGNNR=0", "Incorrect FOREIGNNR value"},
      {"RCV_ON_ACC: FOREIGNNR=1; MEDIA=CASH", "Too many parameters"},
      {"PAYMENT: FOREIGNNR=1; NAME=CASH", "Too many parameters"},
      {"TENDER: MEDIA=CASH; NAME=CARD", "Too many parameters"},
      {"TENDER: AMOUNT=0.001", "Incorrect AMOUNT value"},
      // Not a zero: a number without a digit would pay the whole rest.
      {"TENDER: MEDIA=CARD; AMOUNT=.", "Wrong number format"},
      {"TENDER: MEDIA=CASH; AMOUNT=-.", "Wrong number format"},
      {"PAID_OUT: AMOUNT=1000000", "Incorrect AMOUNT value"},
      // Reports.
      {"REPORT: TYPE=y", "Unsupported TYPE value - Y"},
      {"REPORT", "TYPE or MODE missing"},
      {"REPORT: NUMBER=1", "TYPE or MODE missing"},
      {"REPORT: MODE=x", "NUMBER is missing"},
      {"REPORT: MODE=a; NUMBER=1", "Unsupported MODE value - A"},
      {"REPORT: MODE=X; NUMBER=100", "Incorrect NUMBER value"},
      {"REPORT: MODE=X; NUMBER=0", "Incorrect NUMBER value"},
      {"REPORT: TYPE=X; NUMBER=1", "Too many parameters"},
      {"REPORT: TYPE=X; MODE=X", "Too many parameters"},
      // Barcodes.
      {"BARCODE: DATA=" + std::string(37, '1'), "DATA is too long"},
      {"BARCODE: DATA=123456789012345678901", "DATA is too long", EcrType_ZKR4200T},
      {"BARCODE: TYPE=ean; DATA=ABC", "Bad barcode format: ABC"},
      {"BARCODE: TYPE=qr; DATA=1", "Unsupported barcode type: qr"},
      {"BARCODE: TYPE=EAN", "DATA is missing"},
      {"BARCODE: DATA=1; COLOR=red", "Too many parameters"},
      {"BARCODE: TYPE=CODE39; DATA=" + std::string(30, 'A'),
       "Barcode bitmap does not fit in specified width"},
      // The bars fit, the text with a blank on each side does not.
      {"BARCODE: TYPE=128C; DATA=" + std::string(36, '1'),
       "Barcode data string does not fit in specified width"},
  };
  for (const RefusalCase& c : cases) ExpectRefusedInCheckPass(c);
}

// The check pass reads the register's settings and nothing else: no
// command, no pause, no time-out class, and no status, which would refuse a
// report or a copy for a receipt that the file itself has yet to close.
TEST_F(ProcessorTest, CheckPassAsksTheRegisterForItsSettingsAlone) {
  const std::string file =
      "CONTINUE\nSALE: DEPTNR=1; AMOUNT=1\nDISCOUNT: TYPE=SALE; PERCENTS=5\n"
      "TENDER: MEDIA=CARD\nPAID_OUT: AMOUNT=1\nOPEN_DRAWER\nLAST_RECEIPT_COPY\n"
      "REPORT: TYPE=X\nSHOW_TOTAL: SECONDS=2\nPAUSE\nBARCODE: DATA=12345670\n"
      "COMMENT: TEXT=a\nEXIT\nCONTINUE_MANUALLY\n";
  FakeEcrDevice ecr(EcrType_ZKR6100T);
  ecr.status.receiptInProgress = true;
  ecr.statusReadFails = true;
  ecr.timeout = CmdType_Report;
  FiscalCommandFile commands = Parse(file);
  EcrDevice_DryRun checkPass(ecr);
  FilePlan plan;
  try {
    plan = Check(commands, checkPass);
  } catch (const DriverException& e) {
    FAIL() << e.Message;
  }
  EXPECT_TRUE(ecr.log.empty());
  EXPECT_EQ(ecr.timeout, CmdType_Report);
  // What it learnt is the file's own: a continued receipt, left for the keyboard.
  EXPECT_TRUE(plan.continueUnfinishedReceipt);
  EXPECT_TRUE(plan.leaveReceiptUnfinished);
  EXPECT_TRUE(plan.continueManually);
  std::string codes;
  for (const EcrDevice_DryRun::Command& c : checkPass.Commands())
    codes += FakeEcrDevice::LogEntry(c.cmd, BUF()) + " ";
  EXPECT_EQ(codes, "B3 BB B7 BC C3 BF BB C5 BE BB BE C6 B2 ");
  // The item was built for the register's own settings: a 6100T name of 20.
  ASSERT_FALSE(checkPass.Commands().empty());
  EXPECT_EQ(checkPass.Commands()[0].data.GetSize(), 1u + 20 + 3 + 4);
  for (const EcrDevice_DryRun::Command& c : checkPass.Commands())
    EXPECT_TRUE(c.fiscalCommand) << int(c.cmd);
}

TEST_F(ProcessorTest, LineSuffixNamesTheLineOfTheFile) {
  FakeEcrDevice ecr;
  FileOutcome outcome = Run("# a note\nCOMMENT: TEXT=a\n\n   \n# another\nFOO\n", ecr);
  EXPECT_EQ(outcome.message, "Unknown command : FOO (line: 6)");
}

// EXIT in a longer file sends nothing.
TEST_F(ProcessorTest, ExitInALongerFileSendsNothing) {
  FakeEcrDevice ecr;
  FileOutcome outcome = Run("COMMENT: TEXT=a\nEXIT\n", ecr);
  ASSERT_TRUE(outcome.ok) << Describe(outcome);
  EXPECT_EQ(Codes(ecr), "B0 B2 B1");
}

// ---- the receipt rules around a file ----

// The register as a file finds it.
struct RegisterAtStart {
  bool receiptOpen;
  bool fiscalMode;
  BYTE keylock;
  BYTE resultCode;
};
const RegisterAtStart kIdle = {false, false, KEYLOCK_POSITION_REG, 0};
const RegisterAtStart kBlocked = {false, true, KEYLOCK_POSITION_REG, 0};
const RegisterAtStart kReceiptOpen = {true, true, KEYLOCK_POSITION_REG, 0};
// A receipt left open after fiscal mode was given back (an error or a
// signal cut the file short).
const RegisterAtStart kReceiptOpenToKeyboard = {true, false, KEYLOCK_POSITION_REG, 0};
const RegisterAtStart kKeylockOff = {false, false, KEYLOCK_POSITION_OFF, 0};
const RegisterAtStart kPaperEnd = {false, false, KEYLOCK_POSITION_REG, 1};
const RegisterAtStart kPaperEndKeylockOff = {false, false, KEYLOCK_POSITION_OFF, 1};
const RegisterAtStart kBlockedPrinterError = {false, true, KEYLOCK_POSITION_REG, 3};

struct RuleCase {
  const char* name;
  RegisterAtStart start;
  std::string file;
  const char* key;  // a configuration line, or ""
  BYTE refusedCmd;  // a command the register refuses, or 0
  BYTE refusedWith;
  std::string outcome;  // "OK", or the error code and message
  const char* sent;     // codes of every command sent, in order
  bool fiscalModeAfter;
  bool receiptNotFinished;
};

const std::string kSale = "SALE: DEPTNR=1; AMOUNT=1\n";

TEST_F(ProcessorTest, ReceiptRulesAroundAFile) {
  const std::string refused = "250 " + GetEcrErrorMessage(CRC_LAST_FISCAL_CMD_ERROR);
  const BYTE fiscalCmdError = CRC_LAST_FISCAL_CMD_ERROR;
  const RuleCase cases[] = {
      {"ordinary file", kIdle, kSale + "TENDER\n", "", 0, 0, "OK", "B0 B3 BC B1", false,
       false},
      {"fiscal mode already on is not entered again", kBlocked, kSale + "TENDER\n", "", 0,
       0, "OK", "B3 BC B1", false, false},
      {"KeepEcrBlocked keeps fiscal mode", kIdle, kSale + "TENDER\n", "KeepEcrBlocked=1",
       0, 0, "OK", "B0 B3 BC", true, false},
      // Opening checks: no line suffix, and a fiscal mode the file found is
      // left as it was: it may hold another run's receipt still in doubt.
      {"pending result code", kPaperEnd, kSale, "", 0, 0, "201 " + GetEcrErrorMessage(1),
       "", false, false},
      {"pending result code in fiscal mode", kBlockedPrinterError, kSale, "", 0, 0,
       "203 " + GetEcrErrorMessage(3), "", true, false},
      // Both wrong: a file names the register's own report first (the
      // status query names the keylock).
      {"pending result code and keylock out of REG", kPaperEndKeylockOff, kSale, "", 0, 0,
       "201 " + GetEcrErrorMessage(1), "", false, false},
      {"keylock out of REG", kKeylockOff, kSale, "", 0, 0,
       "104 Incorrect keylock position. Please set keylock in REG position", "", false,
       false},
      {"previous receipt not finished", kReceiptOpen, kSale + "TENDER\n", "", 0, 0,
       "105 Previous receipt not finished", "", true, false},
      {"previous receipt not finished, kept blocked", kReceiptOpen, kSale + "TENDER\n",
       "KeepEcrBlockedAfterError=1", 0, 0, "105 Previous receipt not finished", "", true,
       false},
      // Closing checks.
      {"current receipt not finished", kIdle, kSale, "", 0, 0,
       "106 Current receipt not finished", "B0 B3 B1", false, false},
      {"current receipt not finished, kept blocked", kIdle, kSale,
       "KeepEcrBlockedAfterError=1", 0, 0, "106 Current receipt not finished", "B0 B3",
       true, false},
      // CONTINUE first: a receipt must be open, fiscal mode is not touched.
      {"continued receipt not started", kIdle, "CONTINUE\nCOMMENT: TEXT=a\n", "", 0, 0,
       "107 Receipt not started", "", false, false},
      {"continued receipt finished", kReceiptOpen, "CONTINUE\n" + kSale + "TENDER\n", "",
       0, 0, "OK", "B3 BC B1", false, false},
      // Outside fiscal mode the register would refuse every item of the
      // receipt and then report that refusal to every file after it.
      {"continued receipt outside fiscal mode", kReceiptOpenToKeyboard,
       "CONTINUE\n" + kSale + "TENDER\n", "", 0, 0,
       "109 Receipt cannot be continued from the computer - finish it at the register",
       "", false, false},
      {"continued and left open outside fiscal mode", kReceiptOpenToKeyboard,
       "CONTINUE\n", "", 0, 0,
       "109 Receipt cannot be continued from the computer - finish it at the register",
       "", false, false},
      // CONTINUE last: the receipt stays open, and so does fiscal mode.
      {"continued and left open", kReceiptOpen, "CONTINUE\n", "", 0, 0, "OK", "", true,
       true},
      {"continued and left open after an item", kReceiptOpen,
       "CONTINUE\n" + kSale + "CONTINUE\n", "", 0, 0, "OK", "B3", true, true},
      {"left open", kIdle, kSale + "CONTINUE\n", "", 0, 0, "OK", "B0 B3", true, true},
      {"left open but already finished", kIdle, kSale + "TENDER\nCONTINUE\n", "", 0, 0,
       "108 Receipt already finished", "B0 B3 BC B1", false, false},
      // CONTINUE_MANUALLY last: fiscal mode is left even when kept blocked.
      {"left for the keyboard", kIdle, kSale + "CONTINUE_MANUALLY\n", "KeepEcrBlocked=1",
       0, 0, "OK", "B0 B3 B1", false, true},
      {"left for the keyboard but already finished", kIdle,
       "COMMENT: TEXT=a\nCONTINUE_MANUALLY\n", "", 0, 0, "108 Receipt already finished",
       "B0 B2 B1", false, false},
      // Refusals by the register: a line suffix only when the command is at
      // fault and a command of the file was running.
      {"entering fiscal mode refused", kIdle, "COMMENT: TEXT=a\n", "",
       CMD_ENTER_FISCAL_MODE, fiscalCmdError, refused, "B0", false, false},
      {"leaving fiscal mode refused", kIdle, "COMMENT: TEXT=a\n", "",
       CMD_EXIT_FISCAL_MODE, fiscalCmdError, refused, "B0 B2 B1 B1", true, false},
      {"item refused as a command error", kIdle,
       "COMMENT: TEXT=a\nSALE: PLUNR=999\nTENDER\n", "", CMD_PLU_SALE, fiscalCmdError,
       refused + " (line: 2)", "B0 B2 B5 B1", false, false},
      {"item refused for the printer", kIdle, "COMMENT: TEXT=a\nSALE: PLUNR=999\n", "",
       CMD_PLU_SALE, CRC_PRINTER_ERROR, "203 " + GetEcrErrorMessage(3), "B0 B2 B5 B1",
       false, false},
      // What went out before a refusal stays sent.
      {"discount refused after the total", kIdle,
       kSale + "DISCOUNT: TYPE=SALE; AMOUNT=0.5\nTENDER\n", "", CMD_AMOUNT_DISCOUNT,
       fiscalCmdError, refused + " (line: 2)", "B0 B3 BB B8 B1", false, false},
      {"item refused after its name as a comment", kIdle,
       "SALE: DEPTNR=1; NAME=\"Sunflower seeds 1kg\"; AMOUNT=1\n", "", CMD_DEPT_SALE,
       fiscalCmdError, refused + " (line: 1)", "B0 B2 B3 B1", false, false},
      // After an error, a failure to leave fiscal mode does not replace it.
      {"first error stays", kIdle, kSale, "", CMD_EXIT_FISCAL_MODE, CRC_PRINTER_ERROR,
       "106 Current receipt not finished", "B0 B3 B1", true, false},
      // Reports and the copy need the receipt closed; nothing is sent for them.
      {"report with a receipt open", kReceiptOpen, "CONTINUE\nREPORT: TYPE=X\nCONTINUE\n",
       "", 0, 0, refused + " (line: 2)", "B1", false, false},
      {"copy with a receipt open", kReceiptOpen,
       "CONTINUE\nLAST_RECEIPT_COPY\nCONTINUE\n", "", 0, 0, refused + " (line: 2)", "B1",
       false, false},
  };
  for (const RuleCase& c : cases) {
    SCOPED_TRACE(c.name);
    Configure(*c.key ? std::vector<std::string>{c.key} : std::vector<std::string>{});
    FakeEcrDevice ecr;
    ecr.status.receiptInProgress = c.start.receiptOpen;
    ecr.status.inFiscalMode = c.start.fiscalMode;
    ecr.status.keylockPosition = c.start.keylock;
    ecr.status.lastCommandResultCode = c.start.resultCode;
    if (c.refusedCmd != 0) ecr.refusals[c.refusedCmd] = c.refusedWith;
    FileOutcome outcome = Run(c.file, ecr);
    EXPECT_FALSE(outcome.failedInCheckPass) << Describe(outcome);
    EXPECT_EQ(
        outcome.ok ? "OK" : std::to_string(outcome.errorCode) + " " + outcome.message,
        c.outcome);
    EXPECT_EQ(Codes(ecr), c.sent);
    EXPECT_EQ(ecr.status.inFiscalMode, c.fiscalModeAfter);
    EXPECT_EQ(outcome.receiptNotFinished, c.receiptNotFinished);
  }
}

// What goes wrong while fiscal mode is left after an error is dropped: the
// first error stays the error of record, with its own line suffix or none.
TEST_F(ProcessorTest, FailuresAfterAnErrorLeaveTheFirstErrorAsItWas) {
  struct ErrorPathCase {
    const char* name;
    std::function<void(FakeEcrDevice&)> script;
    std::string outcome;
    const char* sent;
  } const cases[] = {
      {"status unreadable after a refused item",
       [](FakeEcrDevice& ecr) {
         // Once the comment is out the status can no longer be read, and
         // the register refuses the item.
         ecr.afterCommand = [&ecr](BYTE cmd, EcrStatus& status) {
           FakeEcrDevice::RegisterRules(cmd, status);
           if (cmd == CMD_PRINT_COMMENT) ecr.statusReadFails = true;
         };
         ecr.refusals[CMD_DEPT_SALE] = CRC_LAST_FISCAL_CMD_ERROR;
       },
       "250 " + GetEcrErrorMessage(CRC_LAST_FISCAL_CMD_ERROR) + " (line: 2)", "B0 B2 B3"},
      // The refusal of the exit would mark the file as at fault; the
      // printer's error does not.
      {"exit refused as a command error after a printer error",
       [](FakeEcrDevice& ecr) {
         ecr.refusals[CMD_DEPT_SALE] = CRC_PRINTER_ERROR;
         ecr.refusals[CMD_EXIT_FISCAL_MODE] = CRC_LAST_FISCAL_CMD_ERROR;
       },
       "203 " + GetEcrErrorMessage(CRC_PRINTER_ERROR), "B0 B2 B3 B1"},
  };
  for (const ErrorPathCase& c : cases) {
    SCOPED_TRACE(c.name);
    FakeEcrDevice ecr;
    c.script(ecr);
    FileOutcome outcome = Run("COMMENT: TEXT=a\n" + kSale, ecr);
    EXPECT_EQ(std::to_string(outcome.errorCode) + " " + outcome.message, c.outcome);
    EXPECT_EQ(outcome.commandFileAtFault, outcome.errorCode == 250);
    EXPECT_EQ(Codes(ecr), c.sent);
  }
}

TEST_F(ProcessorTest, CashierNumberIsSentOnlyWithTheCashierSystemOn) {
  struct CashierCase {
    bool cashierSystemOn;
    const char* cashierNumber;  // nullptr: key absent
    std::string enterFiscalMode;
  } const cases[] = {
      {false, "261", "B001"},  {true, "261", "B005"},    {true, "7", "B007"},
      {true, nullptr, "B001"}, {false, nullptr, "B001"},
  };
  for (const CashierCase& c : cases) {
    SCOPED_TRACE(std::string(c.cashierSystemOn ? "on " : "off ") +
                 (c.cashierNumber ? c.cashierNumber : "(absent)"));
    std::vector<std::string> keys;
    if (c.cashierNumber) keys.push_back(std::string("CashierNumber=") + c.cashierNumber);
    Configure(keys);
    FakeEcrDevice ecr;
    ecr.settings.cashierSystemOn = c.cashierSystemOn;
    ASSERT_TRUE(Run("COMMENT: TEXT=a\n", ecr).ok);
    ASSERT_FALSE(ecr.log.empty());
    EXPECT_EQ(ecr.log.front(), c.enterFiscalMode);
  }
}

// Several files in one process, as in a server loop: each starts afresh, so
// that the CONTINUE of one file does not steer the next.
TEST_F(ProcessorTest, EveryFileStartsAfresh) {
  FakeEcrDevice ecr;
  struct Step {
    std::string file;
    bool ok;
    bool receiptNotFinished;
  } const steps[] = {
      {kSale + "CONTINUE\n", true, true}, {"CONTINUE\nTENDER\n", true, false},
      {kSale + "TENDER\n", true, false},  {"FOO\n", false, false},
      {kSale + "TENDER\n", true, false},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.file);
    FileOutcome outcome = Run(step.file, ecr);
    EXPECT_EQ(outcome.ok, step.ok) << Describe(outcome);
    EXPECT_EQ(outcome.receiptNotFinished, step.receiptNotFinished);
  }
  EXPECT_FALSE(ecr.status.receiptInProgress);
  EXPECT_FALSE(ecr.status.inFiscalMode);
}

// The execution pass follows the plan it is handed, whatever file was
// checked last: two runs whose passes interleave (two registers, one
// process) keep their own CONTINUE rules.
TEST_F(ProcessorTest, EachExecutionPassFollowsThePlanOfItsOwnFile) {
  FiscalCommandFile leftOpen = Parse(kSale + "CONTINUE\n");
  FiscalCommandFile closed = Parse(kSale + "TENDER\n");
  FakeEcrDevice first, second;
  EcrDevice_DryRun firstCheck(first), secondCheck(second);
  const FilePlan firstPlan = Check(leftOpen, firstCheck);
  const FilePlan secondPlan = Check(closed, secondCheck);
  EXPECT_TRUE(Execute(leftOpen, firstPlan, first).receiptNotFinished);
  EXPECT_TRUE(first.status.receiptInProgress);
  EXPECT_FALSE(Execute(closed, secondPlan, second).receiptNotFinished);
  EXPECT_FALSE(second.status.receiptInProgress);
  EXPECT_FALSE(second.status.inFiscalMode);
}

// ---- code page ----

struct CodePageCase {
  const char* codePage;  // nullptr: key absent
  std::string input;
  std::string sent;
};

TEST_F(ProcessorTest, CodePageTranslatesCommentsAndItemNames) {
  const CodePageCase cases[] = {
      {nullptr, "\xC2\xE8\xC0\xB5 Az", "\xC2\xE8\xC0\xB5 Az"},
      {"RIM", "\xC2\xE8\xC0\xB5 Az", "\xC2\xE8\xC0\xB5 Az"},
      {"DOS", "\xB5\xD2\xC2\xF7 Az", "\xC2\xE8\xC2\xFE Az"},
      {"dos", "\xB5", "\xC2"},
      {"tilde", "\xC0\xC8\xE0\xFD Az", "\xC8\xC7\xE8\xFE Az"},
      {"TILDE", "\xC2", "\xC2"},
  };
  for (const CodePageCase& c : cases) {
    SCOPED_TRACE(c.codePage ? c.codePage : "(absent)");
    std::vector<std::string> keys;
    if (c.codePage) keys.push_back(std::string("CodePage=") + c.codePage);
    Configure(keys);
    FakeEcrDevice ecr;
    // A comment, an item name and an over-long name printed as a comment
    // alike; the length checks count the bytes as written.
    std::string longName = c.input + std::string(18, 'n');
    ASSERT_TRUE(Run("COMMENT: TEXT=\"" + c.input + "\"\nSALE: DEPTNR=1; NAME=\"" +
                        c.input + "\"; AMOUNT=1\nSALE: DEPTNR=1; NAME=\"" + longName +
                        "\"; AMOUNT=1\nTENDER\n",
                    ecr)
                    .ok);
    std::string longSent = c.sent + std::string(18, 'n');
    EXPECT_EQ(ReceiptLog(ecr),
              Normalized({Comment(c.sent), Item("B3", 1, c.sent, "001000", "00000100"),
                          Comment(longSent), Item("B3", 1, "", "001000", "00000100"),
                          kPayRest}));
  }
}

// UTF-8 texts reach the register as the same bytes as the text in a RIM
// file; the limits count those bytes (here 18 letters fit the item name of
// a 4200T, 19 are printed as a comment line above the item).
TEST_F(ProcessorTest, Utf8TextsSendWhatRimTextsSend) {
  const std::string letters = "ĀČĒĢĪĶĻŅŠŪŽāčēģīķļņšūž";  // two bytes each
  const std::string rim =
      "\xC2\xC8\xC7\xCC\xCE\xCD\xCF\xD2\xD0\xDB\xDE\xE2\xE8\xE7\xEC\xEE\xED\xEF\xF2\xF0"
      "\xFB\xFE";
  auto file = [](const std::string& comment, const std::string& name18,
                 const std::string& name19) {
    return "COMMENT: TEXT=\"" + comment + "\"\nSALE: DEPTNR=1; NAME=\"" + name18 +
           "\"; AMOUNT=1\nSALE: DEPTNR=1; NAME=\"" + name19 + "\"; AMOUNT=1\nTENDER\n";
  };
  Configure({"CodePage=RIM"});
  FakeEcrDevice rimEcr(EcrType_ZKR4200T);
  ASSERT_TRUE(
      Run(file(rim.substr(0, 17) + " x", rim.substr(0, 18), rim.substr(0, 19)), rimEcr)
          .ok);
  for (const char* codePage : {"UTF8", "utf-8"}) {
    SCOPED_TRACE(codePage);
    Configure({std::string("CodePage=") + codePage});
    FakeEcrDevice ecr(EcrType_ZKR4200T);
    // 19 characters on the 19-character comment line: 36 bytes in the file.
    FileOutcome outcome = Run(file(letters.substr(0, size_t(2) * 17) + " x",
                                   letters.substr(0, 36), letters.substr(0, 38)),
                              ecr);
    ASSERT_TRUE(outcome.ok) << Describe(outcome);
    EXPECT_EQ(ecr.log, rimEcr.log);
  }
}

TEST_F(ProcessorTest, Utf8TextsTheRegisterCannotPrintAreRefused) {
  const std::string letters20 = "ĀČĒĢĪĶĻŅŠŪŽāčēģīķļņš";
  const RefusalCase cases[] = {
      {"COMMENT: TEXT=\"5 €\"", "Character cannot be printed: U+20AC"},
      {"SALE: DEPTNR=1; NAME=\"Äpfel\"; AMOUNT=1", "Character cannot be printed: U+00C4"},
      {"COMMENT: TEXT=\"a\tb\"", "Character cannot be printed: U+0009"},
      // A Windows-1257 text: a letter's byte followed by ASCII.
      {"COMMENT: TEXT=\"\xC2"
       "bols\"",
       "Invalid UTF-8 text"},
      {"SALE: DEPTNR=1; NAME=\"\xC2"
       "bols\"; AMOUNT=1",
       "Invalid UTF-8 text"},
      // Long names are refused by the register's bytes: 20 letters are 20.
      {"COMMENT: TEXT=\"" + letters20 + "\"", "TEXT is too long", EcrType_ZKR4200T},
      {"SALE: DEPTNR=1; NAME=\"" + letters20 + "\"; AMOUNT=1", "NAME is too long",
       EcrType_ZKR4200T},
  };
  Configure({"CodePage=UTF8"});
  for (const RefusalCase& c : cases) ExpectRefusedInCheckPass(c);
}

TEST_F(ProcessorTest, UnknownCodePageStopsTheStart) {
  for (const char* value : {"866", "", "utf"}) {
    SCOPED_TRACE(value);
    try {
      FiscalCommandProcessor_Settings(defaultCashierNumber, value);
      ADD_FAILURE() << "no error";
    } catch (const DriverException& e) {
      EXPECT_EQ(e.Message,
                "INI-file contains unknown codepage : '" + ToUpper(value) + "'");
      EXPECT_EQ(e.ErrorCode, 3);
    }
  }
}

}  // namespace

// Where the file fixes the receipt's sum (every line priced in it, no
// article priced by the register, no percentage the register rounds), the
// register's subtotal before the first payment must be the sum of the lines
// before it: a missing or doubled item then stops the file before any
// payment (code 167), the receipt left open. Each priced line tells the
// device the subtotal before and after it.
TEST_F(ProcessorTest, TheSubtotalBeforeTheFirstPaymentIsTheFilesSum) {
  const std::string priced =
      "SALE: DEPTNR=1; PRICE=1.50; QNTY=2\n"
      "RETURN: DEPTNR=1; AMOUNT=0.50\n"
      "DISCOUNT: TYPE=ITEM; AMOUNT=0.20\n"
      "TENDER\n";
  const std::string differs =
      "167 Receipt subtotal differs from the file - check the register";
  struct Case {
    const char* name;
    std::string file;
    Decimal extra;  // what the register's subtotal is off by after the last line
    std::string outcome;
    const char* sent;
  } const cases[] = {
      {"the register shows the file's sum", priced, Decimal(0), "0 OK",
       "B0 B3 B4 B8 BC B1"},
      {"an item ran twice", priced, Decimal("3.00"), differs, "B0 B3 B4 B8 B1"},
      {"an item is missing", priced, Decimal("-3.00"), differs, "B0 B3 B4 B8 B1"},
      {"an article priced by the register", "SALE: PLUNR=7\n" + priced, Decimal("1.00"),
       "0 OK", "B0 B5 B3 B4 B8 BC B1"},
      {"a percentage the register rounds",
       "SALE: DEPTNR=1; AMOUNT=3\nDISCOUNT: TYPE=ITEM; PERCENTS=10\nTENDER\n",
       Decimal("3.00"), "0 OK", "B0 B3 B7 BC B1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeEcrDevice ecr;
    const Decimal extra = c.extra;
    ecr.afterCommand = [extra](BYTE cmd, EcrStatus& status) {
      FakeEcrDevice::RegisterRules(cmd, status);
      if (cmd == CMD_AMOUNT_DISCOUNT || cmd == CMD_PERCENT_DISCOUNT)
        status.subtotal += extra;
    };
    FileOutcome outcome = Run(c.file, ecr);
    EXPECT_EQ(
        std::to_string(outcome.errorCode) + " " + (outcome.ok ? "OK" : outcome.message),
        c.outcome);
    EXPECT_EQ(Codes(ecr), c.sent);
    if (!outcome.ok) {
      EXPECT_TRUE(ecr.status.receiptInProgress) << "the receipt is left open";
      EXPECT_FALSE(outcome.commandFileAtFault);
    }
  }
  // The figures the device is told, line by line.
  FakeEcrDevice ecr;
  Run(priced, ecr);
  EXPECT_EQ(ecr.subtotals,
            (std::vector<std::string>{"0 -> 3", "3 -> 2.5", "2.5 -> 2.3"}));
  // From an article on, the sum is the register's: the lines after it
  // announce only what the file knows, their subtotal before left for the
  // device to read.
  FakeEcrDevice mixed;
  Run("SALE: DEPTNR=1; PRICE=1.50; QNTY=2\n"
      "SALE: PLUNR=7\n"
      "DISCOUNT: TYPE=ITEM; AMOUNT=0.20\n"
      "SALE: PLUNR=8\n"
      "TENDER\n",
      mixed);
  EXPECT_EQ(mixed.subtotals,
            (std::vector<std::string>{"0 -> 3", "3 -> ?", "? -> +-0.2", "? -> ?"}));
}

namespace {

// The fuzz dictionary of the processor gives the fuzzer every command name
// of the table, so that no command goes unexplored.
TEST(CommandTableTest, FuzzDictionaryNamesEveryCommand) {
  const std::string dict =
      ReadFileText(std::string(ZKR_SOURCE_DIR) + "/fuzz/dict/processor.dict");
  ASSERT_FALSE(dict.empty());
  std::set<std::string> names;
  for (const FiscalCommandInfo& command : FiscalCommandProcessor_Commands()) {
    EXPECT_TRUE(names.insert(command.name).second) << command.name << " twice";
    EXPECT_NE(dict.find(std::string("\"") + command.name + "\"\n"), std::string::npos)
        << command.name << " is missing from fuzz/dict/processor.dict";
    CommandRole role = CommandRole::Exit;
    EXPECT_TRUE(FiscalCommandProcessor_FindRole(command.name, role));
    EXPECT_EQ(role, command.role) << command.name;
  }
  CommandRole role = CommandRole::Exit;
  EXPECT_FALSE(FiscalCommandProcessor_FindRole("sale", role));
  EXPECT_FALSE(FiscalCommandProcessor_FindRole("", role));
}

}  // namespace
