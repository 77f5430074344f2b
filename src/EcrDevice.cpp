#include "EcrDevice.h"

#include "Clock.h"

const EcrSettings& EcrDevice_Link::Settings() { return ECR_Settings(); }

const EcrStatus& EcrDevice_Link::Status() { return ECR_Status(); }

// The leading :: picks the link's function; without it the method would call itself without end.
void EcrDevice_Link::SendCommand(BYTE cmd, const BUF& cmdData, bool fiscalCommand) {
  ::SendCommand(cmd, cmdData, fiscalCommand);
}

void EcrDevice_Link::SetCmdTimeout(CommandType type) { ::SetCmdTimeout(type); }

// A signal ends the pause at once: the run is on its way out.
void EcrDevice_Link::Sleep(DWORD milliseconds) { Clock().Pause(milliseconds); }
