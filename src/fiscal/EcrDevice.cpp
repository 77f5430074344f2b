#include "fiscal/EcrDevice.h"

#include "base/Commands.h"
#include "link/Clock.h"

namespace zkr {

EcrDevice_Link::EcrDevice_Link() : fiscalRequestsBefore_(GetFiscalRequestsAccepted()) {}

const EcrSettings& EcrDevice_Link::Settings() { return ECR_Settings(); }

const EcrStatus& EcrDevice_Link::Status() { return ECR_Status(); }

void EcrDevice_Link::SendCommand(BYTE cmd, const BUF& cmdData, bool fiscalCommand) {
  zkr::SendCommand(cmd, cmdData, fiscalCommand);
}

void EcrDevice_Link::SetCmdTimeout(CommandType type) { zkr::SetCmdTimeout(type); }

// A signal ends the pause at once: the run is on its way out.
void EcrDevice_Link::Sleep(DWORD milliseconds) { Clock().Pause(milliseconds); }

bool EcrDevice_Link::FiscalCommandSent() const {
  return GetFiscalRequestsAccepted() != fiscalRequestsBefore_;
}

WORD EcrDevice_Link::OutFrameSeq() const { return GetOutFrameSeqNumber(); }

WORD EcrDevice_Link::InFrameSeq() const { return GetInFrameSeqNumber(); }

EcrDevice_DryRun::EcrDevice_DryRun(IEcrDevice& source) : source_(source) {
  status_.keylockPosition = KEYLOCK_POSITION_REG;
}

void EcrDevice_DryRun::SendCommand(BYTE cmd, const BUF& cmdData, bool fiscalCommand) {
  commands_.push_back({cmd, cmdData, fiscalCommand});
}

}  // namespace zkr
