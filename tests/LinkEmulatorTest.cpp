// The driver's device link against the device emulator, two sides written
// apart from each other: whatever a fault on the line costs, a command that
// the link reports as sent has been printed exactly once.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ScriptedPeer.h"
#include "TestSupport.h"
#include "base/Buf.h"
#include "base/Commands.h"
#include "base/DriverException.h"
#include "link/ECR.h"

using namespace zkr;

namespace {

int Count(const std::string& text, const std::string& word) {
  int n = 0;
  for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1))
    ++n;
  return n;
}

BUF DeptSaleOfBread() {
  BUF data;
  data.AddBYTE(1);
  data.AddString("Bread");
  data.AddBYTE(' ', 13);
  const BYTE qtyAndPrice[] = {0x00, 0x20, 0x00, 0x00, 0x00, 0x01, 0x50};  // 2 x 1.50
  data.AddBytes(qtyAndPrice, sizeof qtyAndPrice);
  return data;
}

// Enter fiscal mode, sell, pay, leave, with one fault on the line at a time.
void SellOnceThroughFaults(const char* formatting) {
  struct Case {
    const char* fault;
    const char* duplicates;  // the link's retries of a command that had run
    const char* injected;
  } cases[] = {
      {"", "0", "0"},
      // The item's ACK lost, damaged or cut short: the subtotal shows it
      // ran, and it is not sent again.
      {"silence@data/B3:1", "0", "1"},
      {"corrupt@data/B3:1", "0", "1"},
      {"cut@data/B3:1", "0", "1"},
      {"nak@data/B3:1", "0", "1"},      // the item refused on the line, not run
      {"bsy@data/B3:1", "0", "1"},      // busy, not run
      {"lost@in-data/B3:1", "0", "1"},  // the item's data frame never arrived
      // The request's ACK lost: an answer that was only late could shift the
      // rest, so the item is in doubt once it went through, and the subtotal
      // settles it.
      {"silence@request/B3:1", "0", "1"},
      {"corrupt@status:2", "0", "1"},     // a status frame damaged: NAK and resend
      {"silence@data/BC:1*2", "2", "2"},  // the tender's ACK lost twice
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(formatting) + " " + c.fault);
    TempDir dir;
    std::vector<std::string> args = {"--model", "4200T", "--formatting", formatting};
    if (*c.fault) args.insert(args.end(), {"--fault", c.fault});
    Emulator emu(dir, args);
    // Answers are waited for 600 ms: the counts of repeats below are exact,
    // and an emulator held up on a busy machine must not add one.
    InProcessDriver driver(
        {"ComDevice=" + emu.Device(),
         std::string("ProtocolFormatting=") + (formatting[0] == '6' ? "1" : "0"),
         "CmdTimeout_Default=600", "CmdTimeout_Tender=600", "CmdTimeout_Report=600",
         "ComRTTC=200", "ComByteTimeMult=1", "GarbageSleepTime=10", "NakSleepTime=10"});
    RealClock clock;
    EcrLink link(EcrLinkSettings_FromConfig(driver.RunConfig(), driver.Log()),
                 CommChannel_MakeTransport(CommChannel_SerialPort, driver.RunConfig(),
                                           driver.Log()),
                 clock);
    try {
      link.Connect();
      link.SendCommand(CMD_ENTER_FISCAL_MODE, BUF(std::string("\x01")), false);
      // As the processor tells it of a line priced in the file.
      link.ExpectSubtotal(Decimal(0), Decimal("3.00"));
      link.SendCommand(CMD_DEPT_SALE, DeptSaleOfBread(), true);
      BUF cash;
      cash.AddBYTE(1);
      cash.AddBYTE(0, 4);  // the rest
      link.SendCommand(CMD_TENDER, cash, true);
      EXPECT_FALSE(link.Status().receiptInProgress);
      EXPECT_EQ(link.Status().lastCommandResultCode, 0);
      link.SendCommand(CMD_EXIT_FISCAL_MODE, BUF(), false);
      link.Disconnect();
    } catch (const DriverException& e) {
      ADD_FAILURE() << e.ErrorCode << " " << e.Message;
      link.Disconnect();
    }
    emu.Settle();
    std::string journal = emu.Journal();
    EXPECT_EQ(Count(journal, "Bread\n"), 1) << journal;
    EXPECT_EQ(Count(journal, "RECEIPT 1 CLOSED"), 1) << journal;
    std::string state = emu.State();
    EXPECT_EQ(JsonValue(state, "receipts_closed"), "1");
    EXPECT_EQ(JsonValue(state, "grand_total"), "3.00");
    EXPECT_EQ(JsonValue(state, "commands_executed"), "4") << emu.Commands();
    EXPECT_EQ(JsonValue(state, "duplicates"), c.duplicates) << emu.Commands();
    EXPECT_EQ(JsonValue(state, "faults_injected"), c.injected);
  }
}

}  // namespace

TEST(LinkWithEmulatorTest, EachCommandPrintsOnceWhateverThe7400LineLoses) {
  SellOnceThroughFaults("7400");
}

TEST(LinkWithEmulatorTest, EachCommandPrintsOnceWhateverThe6100LineLoses) {
  SellOnceThroughFaults("6100");
}
