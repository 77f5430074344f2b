#include "EcrDevice.h"

#include "Common.h"

const EcrSettings& EcrDevice_Link::Settings() { return ECR_Settings(); }

const EcrStatus& EcrDevice_Link::Status() { return ECR_Status(); }

void EcrDevice_Link::SendCommand(BYTE cmd, const BUF& cmdData, bool fiscalCommand) {
  ::SendCommand(cmd, cmdData, fiscalCommand);
}

void EcrDevice_Link::SetCmdTimeout(CommandType type) { ::SetCmdTimeout(type); }

void EcrDevice_Link::Sleep(DWORD milliseconds) { ::Sleep(milliseconds); }
