#include "fiscal/EcrDevice.h"

#include "base/Commands.h"

namespace zkr {

EcrDevice_Link::EcrDevice_Link(EcrLink& link)
    : link_(link), fiscalRequestsBefore_(link.FiscalRequestsAccepted()) {}

const EcrSettings& EcrDevice_Link::Settings() { return link_.Settings(); }

const EcrStatus& EcrDevice_Link::Status() { return link_.Status(); }

void EcrDevice_Link::SendCommand(BYTE cmd, const BUF& cmdData, bool fiscalCommand) {
  link_.SendCommand(cmd, cmdData, fiscalCommand);
}

void EcrDevice_Link::SetCmdTimeout(CommandType type) { link_.SetCmdTimeout(type); }

// A signal ends the pause at once: the run is on its way out.
void EcrDevice_Link::Sleep(DWORD milliseconds) { link_.Clock().Pause(milliseconds); }

bool EcrDevice_Link::FiscalCommandSent() const {
  return link_.FiscalRequestsAccepted() != fiscalRequestsBefore_;
}

WORD EcrDevice_Link::OutFrameSeq() const { return link_.OutFrameSeqNumber(); }

WORD EcrDevice_Link::InFrameSeq() const { return link_.InFrameSeqNumber(); }

CommandDoubt EcrDevice_Link::DoubtAfterFailure() const {
  if (link_.PreviousCommandInDoubt()) return CommandDoubt::Previous;
  return link_.FailedCommandMayHaveRun() ? CommandDoubt::This : CommandDoubt::None;
}

EcrDevice_DryRun::EcrDevice_DryRun(IEcrDevice& source) : source_(source) {
  status_.keylockPosition = KEYLOCK_POSITION_REG;
}

void EcrDevice_DryRun::SendCommand(BYTE cmd, const BUF& cmdData, bool fiscalCommand) {
  commands_.push_back({cmd, cmdData, fiscalCommand});
}

}  // namespace zkr
