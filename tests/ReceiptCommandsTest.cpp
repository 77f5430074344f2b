// Every receipt command end to end: the command data that reaches the
// register for each command line, the check-pass refusals, whole receipts as
// the register prints them, and the time-out classes of tenders and reports.
#include <gtest/gtest.h>

#include <cstdio>

#include "DriverRunFixture.h"
#include "TestSupport.h"

namespace {

// The 4200T of the rig prints 20 characters: item names of 18, comment
// lines of 19.
constexpr size_t kNameWidth = 18;
constexpr size_t kCommentWidth = 19;

std::string Comment(const std::string& text) {
  return "B2" + HexText(text, kCommentWidth);
}

std::string Item(const char* code, int dept, const std::string& name, const char* qnty,
                 const char* price) {
  char deptHex[3];
  snprintf(deptHex, sizeof deptHex, "%02X", dept);
  return code + std::string(deptHex) + HexText(name, kNameWidth) + Hex(qnty) + Hex(price);
}

const std::string kPayRest = Hex("BC 01 00000000");

struct WireCase {
  std::string commandFile;
  std::vector<std::string> sent;  // receipt commands, fiscal mode commands left out
};

void ExpectSent(DriverRig& rig, const std::vector<WireCase>& cases) {
  for (const WireCase& c : cases) {
    SCOPED_TRACE(c.commandFile);
    DriverOutcome run = rig.Run(c.commandFile);
    EXPECT_EQ(run.exitCode, 0) << run.result;
    std::vector<std::string> expected;
    for (const std::string& s : c.sent) expected.push_back(Hex(s));
    EXPECT_EQ(run.SentReceiptCommands(), expected);
    for (const CommandRecord& r : run.commands) EXPECT_EQ(r.kind, "EXEC") << r.code;
  }
}

TEST(ReceiptCommandsTest, ItemCommandData) {
  DriverRig rig;
  const std::string name19 = "Sunflower seeds 1kg";
  ExpectSent(
      rig,
      {
          {"SALE: DEPTNR=1; PRICE=1.5; QNTY=2\nTENDER\n",
           {Item("B3", 1, "", "002000", "00000150"), kPayRest}},
          // The department is a plain byte, the name is padded with blanks.
          {"SALE: DEPTNR=12; NAME=Bread; AMOUNT=0.99\nTENDER\n",
           {Item("B3", 12, "Bread", "001000", "00000099"), kPayRest}},
          // An amount that matches the product is just a check.
          {"SALE: DEPTNR=1; PRICE=1.50; QNTY=2; AMOUNT=3.00\nTENDER\n",
           {Item("B3", 1, "", "002000", "00000150"), kPayRest}},
          // Three decimals in the price do not fit: one unit at the line amount.
          {"SALE: DEPTNR=1; PRICE=0.333; QNTY=3; AMOUNT=1.00\nTENDER\n",
           {Comment(" 3 x 0.333 @"), Item("B3", 1, "", "001000", "00000100"), kPayRest}},
          // The amount matches only the truncated product.
          {"SALE: DEPTNR=1; PRICE=0.333; QNTY=3; AMOUNT=0.99\nTENDER\n",
           {Comment(" 3 x 0.333 @"), Item("B3", 1, "", "001000", "00000099"), kPayRest}},
          {"SALE: DEPTNR=1; PRICE=2; QNTY=1500\nTENDER\n",
           {Comment(" 1500 x 2.00 @"), Item("B3", 1, "", "001000", "00300000"),
            kPayRest}},
          // Too long for one comment line: quantity and price on two.
          {"SALE: DEPTNR=1; PRICE=123456.789; QNTY=1.5\nTENDER\n",
           {Comment(" 1.5 x"), Comment("  123456.789 @"),
            Item("B3", 1, "", "001000", "18518518"), kPayRest}},
          // A name too long for the item goes on a comment line above it.
          {"SALE: DEPTNR=2; NAME=\"" + name19 + "\"; AMOUNT=2\nTENDER\n",
           {Comment(name19), Item("B3", 2, "", "001000", "00000200"), kPayRest}},
          {"SALE: DEPTNR=1; AMOUNT=5\nRETURN: DEPTNR=3; NAME=Bottle; PRICE=0.1; "
           "QNTY=2\nTENDER\n",
           {Item("B3", 1, "", "001000", "00000500"),
            Item("B4", 3, "Bottle", "002000", "00000010"), kPayRest}},
          {"SALE: PLUNR=1\nSALE: PLUNR=4751234567890; QNTY=2.5; PRICE=1.2\n"
           "RETURN: PLUNR=2; QNTY=0.5\nTENDER\n",
           {"B5 00000000000001 001000 00000000", "B5 04751234567890 002500 00000120",
            "B6 00000000000002 000500 00000000", kPayRest}},
      });
}

TEST(ReceiptCommandsTest, PluPriceIsSentFromProtocolVersionTwoOnly) {
  DriverRig rig({"--model", "4200T", "--protocol", "1"});
  ExpectSent(rig, {{"SALE: PLUNR=4751234567890\nTENDER\n",
                    {"B5 04751234567890 001000", kPayRest}}});
  ExpectRefusedInCheckPass(rig, {{"SALE: PLUNR=1; PRICE=1", "Too many parameters"}});
}

TEST(ReceiptCommandsTest, DiscountMarkupAndVoucherCommandData) {
  DriverRig rig;
  const std::string sale = Item("B3", 1, "", "001000", "00001000");
  ExpectSent(
      rig,
      {
          {"SALE: DEPTNR=1; AMOUNT=10\nDISCOUNT: TYPE=ITEM; PERCENTS=10\nTENDER\n",
           {sale, "B7 1000", kPayRest}},
          {"SALE: DEPTNR=1; AMOUNT=10\nMARKUP: TYPE=item; AMOUNT=1.5\nTENDER\n",
           {sale, "BA 00000150", kPayRest}},
          // On the sale: the total first; a percentage given with the amount
          // is only shown, followed by a blank line.
          {"SALE: DEPTNR=1; AMOUNT=10\nDISCOUNT: TYPE=SALE; AMOUNT=2; "
           "PERCENTS=5\nTENDER\n",
           {sale, "BB", "B8 00000200", Comment("-5%"), Comment(""), kPayRest}},
          {"SALE: DEPTNR=1; AMOUNT=10\nMARKUP: TYPE=Sale; PERCENTS=12.50\nTENDER\n",
           {sale, "BB", "B9 1250", kPayRest}},
          {"SALE: DEPTNR=1; AMOUNT=10\nMARKUP: TYPE=ITEM; AMOUNT=0.5; "
           "PERCENTS=5.00\nTENDER\n",
           {sale, "BA 00000050", Comment("+5%"), Comment(""), kPayRest}},
          {"SALE: DEPTNR=1; AMOUNT=10\nCOUPON: AMOUNT=0.5\nTICKET: AMOUNT=1\nTENDER\n",
           {sale, "D5 00000050", "D4 00000100", kPayRest}},
      });
}

TEST(ReceiptCommandsTest, PaymentCommandData) {
  DriverRig rig;
  const std::string sale = Item("B3", 1, "", "001000", "00002000");
  ExpectSent(
      rig, {
               {"SALE: DEPTNR=1; AMOUNT=20\nPAYMENT: MEDIA=card; AMOUNT=12.5\n"
                "TENDER: NAME=Tender8; AMOUNT=5\nTENDER: MEDIA=CASH; AMOUNT=100\n",
                {sale, "BC 03 00001250", "BC 08 00000500", "BC 01 00010000"}},
               {"SALE: DEPTNR=1; AMOUNT=20\nTENDER: FOREIGNNR=2; AMOUNT=20\n",
                {sale, "BD 02 00002000"}},
               {"RCV_ON_ACC: AMOUNT=50\nRCV_ON_ACC: FOREIGNNR=1; AMOUNT=10\nPAID_OUT: "
                "MEDIA=TENDER2; "
                "AMOUNT=1\nPAID_OUT: FOREIGNNR=2; AMOUNT=5\n",
                {"C1 01 00005000", "C2 01 00001000", "C3 02 00000100", "C4 02 00000500"}},
           });
}

TEST(ReceiptCommandsTest, TotalReportAndDeviceCommandData) {
  DriverRig rig;
  const std::string sale = Item("B3", 1, "", "001000", "00000100");
  ExpectSent(
      rig,
      {
          {"SALE: DEPTNR=1; AMOUNT=1\nTOTAL\nTENDER\n", {sale, "BB", kPayRest}},
          // With no receipt open the total prints a copy of the last one.
          {"LAST_RECEIPT_COPY\n", {"BB"}},
          {"REPORT: TYPE=X\nREPORT: TYPE=X_CashInDrawer\nREPORT: MODE=x; NUMBER=42\n"
           "REPORT: MODE=X; NUMBER=1\nREPORT: TYPE=z\n",
           {"C5 01CC", "C5 13CC", "C5 42CC", "C5 01CC", "C5 0100"}},
          {"DISPLAY_ON\nDISPLAY_OFF\nOPEN_DRAWER\n", {"BE FFFF", "BE 0000", "BF"}},
          {"SALE: DEPTNR=1; AMOUNT=1\nSHOW_TOTAL: SECONDS=0.01\nSHOW_SUBTOTAL\nTENDER\n",
           {sale, "BE FFFF", "BB", "BE 0000", "BE FFFF", "BB", "BE 0000", kPayRest}},
          {"COMMENT: TEXT=\"Exactly nineteen c.\"\nCOMMENT: TEXT=\"\"\nPAUSE: "
           "SECONDS=0.02\n",
           {Comment("Exactly nineteen c."), Comment("")}},
      });
}

TEST(ReceiptCommandsTest, BarcodeCommandData) {
  DriverRig rig;
  DriverOutcome run = rig.Run("BARCODE: DATA=4751234567890\n");
  ASSERT_EQ(run.exitCode, 0) << run.result;
  std::vector<std::string> sent = run.SentReceiptCommands();
  ASSERT_EQ(sent.size(), 1u);
  // 240 pixels in 30 bytes, the height of 100 rows, the 20-character text.
  const std::string& data = sent[0];
  ASSERT_EQ(data.size(), 2 + 2 * 52u);
  EXPECT_EQ(data.substr(0, 2), "C6");
  EXPECT_EQ(data.substr(2 + 60, 4), "6400");
  EXPECT_EQ(data.substr(2 + 64), HexText(" 4751234567890", 20));
  EXPECT_NE(rig.Emu().Journal().find("[BARCODE "), std::string::npos);
}

TEST(ReceiptCommandsTest, DepartmentItemRefusedInCheckPass) {
  DriverRig rig;
  ExpectRefusedInCheckPass(
      rig,
      {
          {"SALE: DEPTNR=0; AMOUNT=1", "Incorrect DEPTNR value"},
          {"SALE: DEPTNR=100; AMOUNT=1", "Incorrect DEPTNR value"},
          {"RETURN: DEPTNR=1.5; AMOUNT=1", "Incorrect DEPTNR value"},
          {"SALE: DEPTNR=1; NAME=\"Twenty characters!!!\"; AMOUNT=1", "NAME is too long"},
          {"SALE: DEPTNR=1; PRICE=1", "QNTY is missing"},
          {"SALE: DEPTNR=1; QNTY=1", "PRICE is missing"},
          {"SALE: DEPTNR=1", "AMOUNT or PRICE must be specified"},
          {"SALE: DEPTNR=1; PRICE=1; QNTY=3; AMOUNT=3.01", "PRICE * QNTY <> AMOUNT"},
          {"SALE: DEPTNR=1; PRICE=1; QNTY=1; AMOUNT=12.345",
           "Incorrect AMOUNT value (too many decimals)"},
          {"SALE: DEPTNR=1; AMOUNT=12.345", "Incorrect AMOUNT value"},
          {"SALE: DEPTNR=1; AMOUNT=1000000", "Incorrect AMOUNT value"},
          {"SALE: DEPTNR=1; PRICE=999999; QNTY=1000", "Incorrect QNTY and PRICE values"},
          {"SALE: DEPTNR=1; AMOUNT=1,5", "Wrong number format"},
          {"SALE: DEPTNR=1; AMOUNT=-", "Wrong number format"},
          // A negative price or quantity is refused, two of them as well:
          // their product must not turn into a positive item.
          {"SALE: DEPTNR=1; PRICE=-2; QNTY=3", "Incorrect QNTY and PRICE values"},
          {"SALE: DEPTNR=1; PRICE=-2; QNTY=-3", "Incorrect QNTY and PRICE values"},
          {"RETURN: DEPTNR=1; PRICE=-2; QNTY=-3; AMOUNT=6",
           "Incorrect QNTY and PRICE values"},
          {"SALE: DEPTNR=1; PRICE=-0.333; QNTY=-3; AMOUNT=0.99",
           "Incorrect QNTY and PRICE values"},
      });
}

TEST(ReceiptCommandsTest, PluItemRefusedInCheckPass) {
  DriverRig rig;
  ExpectRefusedInCheckPass(
      rig, {
               {"SALE: DEPTNR=1; AMOUNT=1; COLOR=red", "Too many parameters"},
               {"SALE: NAME=Bread; AMOUNT=1", "PLUNR or DEPTNR is missing"},
               {"SALE: PLUNR=1; DEPTNR=1", "Too many parameters"},
               {"SALE: PLUNR=0", "Incorrect PLUNR value"},
               {"SALE: PLUNR=10000000000000", "Incorrect PLUNR value"},
               {"RETURN: PLUNR=1; QNTY=1000", "Incorrect QNTY value"},
               {"SALE: PLUNR=1; PRICE=0.001", "Incorrect PRICE value"},
           });
}

TEST(ReceiptCommandsTest, DiscountAndVoucherRefusedInCheckPass) {
  DriverRig rig;
  ExpectRefusedInCheckPass(
      rig,
      {
          {"DISCOUNT: TYPE=ITEM", "PERCENTS or AMOUNT is missing"},
          // The type is examined after the value.
          {"MARKUP: TYPE=ALL", "PERCENTS or AMOUNT is missing"},
          {"DISCOUNT: TYPE=all; PERCENTS=5", "Unsupported TYPE value - ALL"},
          {"DISCOUNT: PERCENTS=5", "TYPE is missing"},
          {"DISCOUNT: TYPE=ITEM; PERCENTS=100", "Incorrect PERCENTS value"},
          {"MARKUP: TYPE=SALE; PERCENTS=12.345", "Incorrect PERCENTS value"},
          {"DISCOUNT: TYPE=SALE; AMOUNT=1; PERCENTS=100", "Incorrect PERCENTS value"},
          {"MARKUP: TYPE=ITEM; AMOUNT=1000000", "Incorrect AMOUNT value"},
          {"COUPON", "AMOUNT is missing"},
          {"TICKET: AMOUNT=-1", "Incorrect AMOUNT value"},
          {"TICKET: AMOUNT=1; TYPE=ITEM", "Too many parameters"},
      });
}

TEST(ReceiptCommandsTest, PaymentRefusedInCheckPass) {
  DriverRig rig;
  ExpectRefusedInCheckPass(
      rig, {
               {"TENDER: MEDIA=TENDER9", "Unsupported tender media"},
               {"TENDER: MEDIA=TENDER10", "Unsupported tender media"},
               {"TENDER: MEDIA=TENDERX", "Unsupported tender media"},
               {"TENDER: MEDIA=TENDER0", "Unsupported tender media"},
               {"PAYMENT: NAME=CHEQUE", "Unsupported tender media"},
               {"PAID_OUT: FOREIGNNR=5; AMOUNT=5", "Incorrect FOREIGNNR value"},
               {"RCV_ON_ACC: FOREIGNNR=1; MEDIA=CASH", "Too many parameters"},
               {"TENDER: MEDIA=CASH; NAME=CARD", "Too many parameters"},
               {"TENDER: AMOUNT=0.001", "Incorrect AMOUNT value"},
               // Not a zero: a number without a digit would pay the rest.
               {"TENDER: MEDIA=CARD; AMOUNT=.", "Wrong number format"},
               {"TENDER: MEDIA=CASH; AMOUNT=-.", "Wrong number format"},
           });
}

TEST(ReceiptCommandsTest, ReportAndDeviceActionRefusedInCheckPass) {
  DriverRig rig;
  ExpectRefusedInCheckPass(rig,
                           {
                               {"REPORT: TYPE=y", "Unsupported TYPE value - Y"},
                               {"REPORT", "TYPE or MODE missing"},
                               {"REPORT: MODE=x", "NUMBER is missing"},
                               {"REPORT: MODE=a; NUMBER=1", "Unsupported MODE value - A"},
                               {"REPORT: MODE=X; NUMBER=100", "Incorrect NUMBER value"},
                               {"REPORT: TYPE=X; NUMBER=1", "Too many parameters"},
                               {"TOTAL: X=1", "Too many parameters"},
                               {"LAST_RECEIPT_COPY: X=1", "Too many parameters"},
                               {"OPEN_DRAWER: X=1", "Too many parameters"},
                               {"DISPLAY_OFF: X=1", "Too many parameters"},
                               {"SHOW_TOTAL: SECONDS=1; X=1", "Too many parameters"},
                           });
}

TEST(ReceiptCommandsTest, BarcodeRefusedInCheckPass) {
  DriverRig rig;
  ExpectRefusedInCheckPass(
      rig, {
               {"BARCODE: DATA=123456789012345678901", "DATA is too long"},
               {"BARCODE: TYPE=ean; DATA=ABC", "Bad barcode format: ABC"},
               {"BARCODE: TYPE=qr; DATA=1", "Unsupported barcode type: qr"},
               {"BARCODE: TYPE=EAN", "DATA is missing"},
           });
}

// What the register printed, minus the time lines, which follow its clock.
std::string JournalWithoutTimes(const std::string& journal) {
  std::string kept, line;
  for (char c : journal) {
    if (c != '\n') {
      line += c;
      continue;
    }
    if (line != "T") kept += line + "\n";
    line.clear();
  }
  return kept;
}

TEST(ReceiptCommandsTest, WholeReceiptAsPrinted) {
  DriverRig rig({"--model", "4200T", "--clock", "T"});
  DriverOutcome run = rig.Run(
      "COMMENT: TEXT=\"Shop No. 1\"\n"
      "SALE: DEPTNR=1; NAME=Bread; PRICE=1.50; QNTY=2\n"
      "SALE: PLUNR=2; QNTY=3\n"
      "RETURN: DEPTNR=2; NAME=Bottle; AMOUNT=0.20\n"
      "SALE: DEPTNR=3; NAME=\"Cheese 200g\"; AMOUNT=3.40\n"
      "DISCOUNT: TYPE=ITEM; PERCENTS=10\n"
      "MARKUP: TYPE=ITEM; AMOUNT=0.10\n"
      "DISCOUNT: TYPE=SALE; AMOUNT=1; PERCENTS=10\n"
      "COUPON: AMOUNT=0.50\n"
      "PAYMENT: MEDIA=CARD; AMOUNT=5\n"
      "TENDER: MEDIA=CASH; AMOUNT=10\n");
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(run.result, "[ZKR_KASB]\nResultCode=0\nMessage=OK\nLastReceiptNo=1");
  EXPECT_EQ(JournalWithoutTimes(rig.Emu().Journal()),
            "Shop No. 1\n"
            "Bread\n"
            "  2 x 1.50      3.00\n"
            "Milk 1l\n"
            "  3 x 0.99      2.97\n"
            "RETURN\n"
            "Bottle\n"
            "  1 x 0.20     -0.20\n"
            "Cheese 200g\n"
            "  1 x 3.40      3.40\n"
            "DISCOUNT 10%   -0.34\n"
            "MARKUP          0.10\n"
            "SUBTOTAL        8.93\n"
            "DISCOUNT       -1.00\n"
            "-10%\n"
            "\n"
            "COUPON         -0.50\n"
            "TOTAL           7.43\n"
            "CARD            5.00\n"
            "CASH           10.00\n"
            "CHANGE          7.57\n"
            "RECEIPT 1 CLOSED\n"
            "\n");
  std::string state = rig.Emu().State();
  EXPECT_EQ(JsonValue(state, "receipt_open"), "false");
  EXPECT_EQ(JsonValue(state, "receipts_closed"), "1");
  EXPECT_EQ(JsonValue(state, "grand_total"), "7.43");
  EXPECT_EQ(JsonValue(state, "fiscal_mode"), "false");

  // The next receipt gets the next number, and the copy repeats the first.
  DriverOutcome next =
      rig.Run("SALE: DEPTNR=1; AMOUNT=2\nTENDER: MEDIA=CASH\nLAST_RECEIPT_COPY\n");
  EXPECT_EQ(next.result, "[ZKR_KASB]\nResultCode=0\nMessage=OK\nLastReceiptNo=2");
  EXPECT_NE(rig.Emu().Journal().find("RECEIPT 2 CLOSED\n"), std::string::npos);
  EXPECT_NE(rig.Emu().Journal().find("COPY OF RECEIPT 2\n"), std::string::npos);
}

TEST(ReceiptCommandsTest, CashMovementsReportsDrawerAndDisplay) {
  DriverRig rig({"--model", "4200T", "--clock", "T"});
  DriverOutcome run = rig.Run(
      "RCV_ON_ACC: AMOUNT=50\n"
      "PAID_OUT: AMOUNT=12.5\n"
      "OPEN_DRAWER\n"
      "DISPLAY_ON\n"
      "REPORT: TYPE=X_CASHINDRAWER\n"
      "REPORT: TYPE=X\n"
      "REPORT: TYPE=Z\n");
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(run.result, "[ZKR_KASB]\nResultCode=0\nMessage=OK\nLastReceiptNo=0");
  EXPECT_EQ(JournalWithoutTimes(rig.Emu().Journal()),
            "RECEIVED ON ACCOUNT\n"
            "CASH           50.00\n"
            "\n"
            "PAID OUT\n"
            "CASH           12.50\n"
            "\n"
            "X REPORT 13\n"
            "CASH IN DRAWER\n"
            "CASH           37.50\n"
            "\n"
            "X REPORT 1\n"
            "DAILY\n"
            "RECEIPTS           0\n"
            "RECEIVED ON ACC.\n"
            "               50.00\n"
            "PAID OUT       12.50\n"
            "DAILY TOTAL     0.00\n"
            "CASH IN DRAWER 37.50\n"
            "\n"
            "Z REPORT 1\n"
            "DAILY\n"
            "Z NUMBER           1\n"
            "RECEIPTS           0\n"
            "RECEIVED ON ACC.\n"
            "               50.00\n"
            "PAID OUT       12.50\n"
            "DAILY TOTAL     0.00\n"
            "CASH IN DRAWER 37.50\n"
            "\n");
  std::string state = rig.Emu().State();
  EXPECT_EQ(JsonValue(state, "drawer_openings"), "1");
  EXPECT_EQ(JsonValue(state, "display_on"), "true");
  EXPECT_EQ(JsonValue(state, "reports"), "3");
  EXPECT_EQ(JsonValue(state, "z_reports"), "1");
}

TEST(ReceiptCommandsTest, ReportAndCopyAreRefusedWhileAReceiptIsOpen) {
  DriverRig rig;
  ASSERT_EQ(rig.Run("SALE: DEPTNR=1; AMOUNT=1\nCONTINUE\n").exitCode, 0);
  for (const char* command : {"REPORT: TYPE=X", "LAST_RECEIPT_COPY"}) {
    SCOPED_TRACE(command);
    DriverOutcome run = rig.Run(std::string("CONTINUE\n") + command + "\nCONTINUE\n");
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_EQ(
        run.result,
        "[ZKR_KASB]\nResultCode=2\nMessage=Fiscal command execution error (line: 2)\n"
        "ErrorCode=250");
    // Nothing for the command; only fiscal mode is left after the error.
    EXPECT_EQ(run.Sent(), std::vector<std::string>{"B1"});
    // Fiscal mode back on for the next case.
    rig.Emu().Control("fiscal on");
  }
}

// The register takes a while to answer a command; the driver must wait for
// tenders, the drawer and reports longer than for anything else.
// A driver waiting only the default time would give up and send the
// command again.
struct SlowAnswerCase {
  const char* slowCommand;
  const char* commandFile;
};

TEST(ReceiptCommandsTest, SlowAnswersWithinTheCommandsTimeOutClass) {
  const SlowAnswerCase cases[] = {
      {"BC", "SALE: DEPTNR=1; AMOUNT=1\nTENDER\n"},
      {"BF", "OPEN_DRAWER\n"},
      {"C5", "REPORT: TYPE=X\n"},
  };
  for (const SlowAnswerCase& c : cases) {
    SCOPED_TRACE(c.slowCommand);
    // 400 ms: above the default time-out, below the tender and report ones.
    DriverRig rig({"--model", "4200T", "--fault",
                   std::string("delay=400@data/") + c.slowCommand + ":1"});
    DriverOutcome run = rig.Run(
        c.commandFile,
        {"CmdTimeout_Default=200", "CmdTimeout_Tender=800", "CmdTimeout_Report=800"});
    EXPECT_EQ(run.exitCode, 0) << run.result;
    std::vector<std::string> kinds;
    for (const CommandRecord& r : run.commands)
      if (r.code == c.slowCommand) kinds.push_back(r.kind);
    EXPECT_EQ(kinds, std::vector<std::string>{"EXEC"});
  }
}

}  // namespace
