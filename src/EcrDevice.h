// The register and the clock as the command processor sees them: the
// register's settings and status, sending one command, the read time-out
// class for its answer, and a pause. The processor reaches the world only
// through this interface, so that its rules can run against a recording in
// the tests; the driver gives it EcrDevice_Link.
#pragma once

#include "Buf.h"
#include "ECR.h"
#include "Types.h"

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
  // The read time-out class for the answers from now on.
  virtual void SetCmdTimeout(CommandType type) = 0;
  virtual void Sleep(DWORD milliseconds) = 0;
};

// The connected register over the device link, and a pause on the driver's
// clock (Clock.h), which a signal ends at once.
// REQUIRES: ConnectToEcr() has been called.
class EcrDevice_Link : public IEcrDevice {
 public:
  const EcrSettings& Settings() override;
  const EcrStatus& Status() override;
  void SendCommand(BYTE cmd, const BUF& cmdData, bool fiscalCommand) override;
  void SetCmdTimeout(CommandType type) override;
  void Sleep(DWORD milliseconds) override;
};
