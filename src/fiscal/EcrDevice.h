// The register and the clock as the command processor sees them: the
// register's settings and status, sending one command, the read time-out
// class for its answer, a pause, and whether a fiscal command went out. The
// processor reaches the world only through this interface, so that its rules
// can run against a recording in the tests; the driver gives it
// EcrDevice_Link, and the check pass EcrDevice_DryRun.
#pragma once

#include <optional>
#include <vector>

#include "base/Buf.h"
#include "base/Types.h"
#include "link/ECR.h"

namespace zkr {

// What a command that raised may have left unsettled on the register.
enum class CommandDoubt {
  None,      // it did not reach the register: nothing of it ran
  This,      // it may have run
  Previous,  // it did not go out, but the command before it, which had
             // returned, may not have run after all
};

class IEcrDevice {
 public:
  virtual ~IEcrDevice() = default;

  // What the register is; fixed for a connection.
  virtual const EcrSettings& Settings() = 0;
  // The register's state as it is now, read afresh after every command.
  virtual const EcrStatus& Status() = 0;
  // Returns when the register accepted the command; a refusal raises
  // 200 + its result code, at the command file's fault for 50. fiscalCommand
  // is false only for entering and leaving fiscal mode.
  virtual void SendCommand(BYTE cmd, const BUF& cmdData, bool fiscalCommand) = 0;
  // The read time-out class for the answers from now on. Never raises: it
  // only chooses how long the next reads wait.
  virtual void SetCmdTimeout(CommandType type) = 0;
  virtual void Sleep(DWORD milliseconds) = 0;
  // True once a fiscal command may have reached the register through this
  // device: the register took its request, whatever became of the command
  // after that. Entering and leaving fiscal mode do not count.
  virtual bool FiscalCommandSent() const = 0;
  // The sequence number the next command frame goes out under, and the one
  // of the last command frame the register reported having received (its
  // status says it). A run under a request ID records them; 0: none yet.
  virtual WORD OutFrameSeq() const = 0;
  virtual WORD InFrameSeq() const = 0;
  // The receipt's subtotal before and after the next command, where the
  // command file fixes both: a command in doubt is then decided from the
  // status subtotal as well as from its number. Applies to the next
  // SendCommand only.
  virtual void ExpectSubtotal(const Decimal& before, const Decimal& after) = 0;
  // The next command changes the subtotal by an amount the file may leave
  // open, from a subtotal it may not know (EcrLink::ExpectSubtotalChange):
  // the register's subtotal is read before it where `before` is not given.
  virtual void ExpectSubtotalChange(const std::optional<Decimal>& before,
                                    const std::optional<Decimal>& amount) = 0;
  // After SendCommand raised: what of it, or of the command before it, may
  // have reached the register unsettled. A device that cannot tell says
  // that the command may have run.
  virtual CommandDoubt DoubtAfterFailure() const { return CommandDoubt::This; }
};

// The connected register over a device link, and a pause on the link's
// clock, which a signal ends at once.
// REQUIRES: the link is connected, and outlives the device.
class EcrDevice_Link : public IEcrDevice {
 public:
  explicit EcrDevice_Link(EcrLink& link);

  const EcrSettings& Settings() override;
  const EcrStatus& Status() override;
  void SendCommand(BYTE cmd, const BUF& cmdData, bool fiscalCommand) override;
  void SetCmdTimeout(CommandType type) override;
  void Sleep(DWORD milliseconds) override;
  // Fiscal commands that the link let out since this device was made.
  bool FiscalCommandSent() const override;
  WORD OutFrameSeq() const override;
  WORD InFrameSeq() const override;
  CommandDoubt DoubtAfterFailure() const override;
  void ExpectSubtotal(const Decimal& before, const Decimal& after) override {
    link_.ExpectSubtotal(before, after);
  }
  void ExpectSubtotalChange(const std::optional<Decimal>& before,
                            const std::optional<Decimal>& amount) override {
    link_.ExpectSubtotalChange(before, amount);
  }

 private:
  EcrLink& link_;
  DWORD fiscalRequestsBefore_;
};

// The register of the check pass: it takes every command and pause, keeps
// the commands, and sends and waits for nothing. Its settings are those of
// `source`, asked only when a command needs them; its status is a register
// with nothing pending and no receipt open, since the receipt state is
// examined in the execution pass alone.
class EcrDevice_DryRun : public IEcrDevice {
 public:
  struct Command {
    BYTE cmd;
    BUF data;
    bool fiscalCommand;
  };

  explicit EcrDevice_DryRun(IEcrDevice& source);

  const EcrSettings& Settings() override { return source_.Settings(); }
  const EcrStatus& Status() override { return status_; }
  void SendCommand(BYTE cmd, const BUF& cmdData, bool fiscalCommand) override;
  void SetCmdTimeout(CommandType) override {}
  void Sleep(DWORD) override {}
  bool FiscalCommandSent() const override { return false; }
  WORD OutFrameSeq() const override { return source_.OutFrameSeq(); }
  WORD InFrameSeq() const override { return source_.InFrameSeq(); }
  void ExpectSubtotal(const Decimal&, const Decimal&) override {}
  void ExpectSubtotalChange(const std::optional<Decimal>&,
                            const std::optional<Decimal>&) override {}

  // Every command that the pass would have sent, in order.
  const std::vector<Command>& Commands() const { return commands_; }

 private:
  IEcrDevice& source_;
  EcrStatus status_;
  std::vector<Command> commands_;
};

}  // namespace zkr
