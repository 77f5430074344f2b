// Receipt commands end to end, for what only the wire and the register can
// show: whole receipts as the register prints them, cash movements, reports,
// the drawer and the display, a barcode and the total on the display as they
// reach the register, and the time-out classes on a slow register. The data
// of every command and every refusal are in the processor's tables.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "DriverRunFixture.h"
#include "TestSupport.h"

namespace {

// The display on, the total, the pause between their frames, the display
// off; a pause on its own sends nothing.
TEST(ReceiptCommandsTest, TotalOnTheDisplayAndPauses) {
  DriverRig rig;
  DriverOutcome run = rig.Run(
      "SALE: DEPTNR=1; AMOUNT=1\nSHOW_TOTAL: SECONDS=0.01\nPAUSE: SECONDS=0.02\n"
      "TENDER\n");
  EXPECT_EQ(run.exitCode, 0) << run.result;
  const std::string sale = "B301" + HexText("", 18) + "001000" + "00000100";
  EXPECT_EQ(run.SentReceiptCommands(),
            (std::vector<std::string>{sale, "BEFFFF", "BB", "BE0000", "BC0100000000"}));
  for (const CommandRecord& r : run.commands) EXPECT_EQ(r.kind, "EXEC") << r.code;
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
  EXPECT_EQ(run.result,
            "[ZKR_KASB]\nResultCode=0\nMessage=OK\nLastReceiptNo=1\nNext=none");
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
  EXPECT_EQ(next.result,
            "[ZKR_KASB]\nResultCode=0\nMessage=OK\nLastReceiptNo=2\nNext=none");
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
  EXPECT_EQ(run.result,
            "[ZKR_KASB]\nResultCode=0\nMessage=OK\nLastReceiptNo=0\nNext=none");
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
