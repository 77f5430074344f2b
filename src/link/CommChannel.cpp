#include "link/CommChannel.h"

#include "config/IniFile.h"
#include "link/ComPort.h"
#include "link/UDP.h"

namespace zkr {

CommChannelType CommChannel_Configured() {
  return IniFile::ContainsKey("IpAddress") && IniFile::ContainsKey("UdpPort")
             ? CommChannel_Ethernet
             : CommChannel_SerialPort;
}

std::unique_ptr<ICommTransport> CommChannel_MakeTransport(CommChannelType type) {
  switch (type) {
    case CommChannel_SerialPort:
      return std::make_unique<ComPort>(ComPortSettings_FromConfiguration());
    case CommChannel_Ethernet:
      return std::make_unique<UdpChannel>();
  }
  return nullptr;
}

}  // namespace zkr
