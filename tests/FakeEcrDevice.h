// A register and a clock for in-process tests of the command processor: it
// records every command and pause in order, answers with a status that
// follows a few rules of a real register (or whatever the test scripts), and
// refuses the commands it is told to, as the device link would report it.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "fiscal/EcrDevice.h"

namespace zkr {

class FakeEcrDevice : public IEcrDevice {
 public:
  // A register of `model` with its printed line width, the keylock in REG,
  // no pending result, not in fiscal mode and no receipt open.
  explicit FakeEcrDevice(EcrType model = EcrType_ZKR7400T, BYTE protocolVersion = 2);

  const EcrSettings& Settings() override { return settings; }
  // Raises code 150 while statusReadFails is set.
  const EcrStatus& Status() override;
  void SendCommand(BYTE cmd, const BUF& cmdData, bool fiscalCommand) override;
  void SetCmdTimeout(CommandType type) override { timeout = type; }
  void Sleep(DWORD milliseconds) override;
  // True once a fiscal command came, refused or not: it reached the register.
  bool FiscalCommandSent() const override;
  WORD OutFrameSeq() const override { return outSeq; }
  WORD InFrameSeq() const override { return inSeq; }
  // Kept in `subtotals` ("10.00 -> 12.50"); the register then shows `after`
  // as its subtotal once it accepts the next command.
  void ExpectSubtotal(const Decimal& before, const Decimal& after) override;
  // Kept in `subtotals` too, what is left open as "?" ("? -> +1.50",
  // "10.00 -> ?").
  void ExpectSubtotalChange(const std::optional<Decimal>& before,
                            const std::optional<Decimal>& amount) override;

  // How a register's status follows its commands: fiscal mode entered and
  // left, an item opens a receipt, a payment closes it. The default of
  // afterCommand.
  static void RegisterRules(BYTE cmd, EcrStatus& status);
  // A command as `log` holds it: code and data in hex.
  static std::string LogEntry(BYTE cmd, const BUF& cmdData);

  EcrSettings settings;
  EcrStatus status;
  // Applied to `status` after every command the register accepts.
  std::function<void(BYTE cmd, EcrStatus& status)> afterCommand = RegisterRules;
  // Commands the register refuses, with the result code it reports.
  std::map<BYTE, BYTE> refusals;
  bool statusReadFails = false;

  struct Sent {
    BYTE cmd;
    bool fiscalCommand;
    CommandType timeout;  // the class selected when it was sent
    bool refused;
  };
  std::vector<Sent> sent;
  // Commands as hex, code and data ("BC0100000000"), and pauses ("sleep 800"),
  // in the order they came.
  std::vector<std::string> log;
  // What the processor announced of the subtotal, in order.
  std::vector<std::string> subtotals;
  bool subtotalAnnounced = false;
  Decimal announcedSubtotal;
  CommandType timeout = CmdType_Default;
  // The link's numbers: each command goes out under outSeq, which then
  // moves on (1..0xFFFE, then 1 again); inSeq is the last one that came.
  WORD outSeq = 1;
  WORD inSeq = 0;
};

}  // namespace zkr
