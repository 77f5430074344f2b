/*
 * Turns the configuration into a channel type, and a channel type into a new transport that the
 * caller owns and opens.
 */
#include "link/CommChannel.h"

#include "link/ComPort.h"
#include "link/UDP.h"

namespace zkr {

CommChannelType CommChannel_Configured(const Config& config) {
  return config.SelectsEthernet() ? CommChannel_Ethernet : CommChannel_SerialPort;
}

std::unique_ptr<ICommTransport> CommChannel_MakeTransport(CommChannelType type,
                                                          const Config& config,
                                                          Logger* log) {
  switch (type) {
    case CommChannel_SerialPort:
      return std::make_unique<ComPort>(ComPortSettings_FromConfig(config, log));
    case CommChannel_Ethernet:
      return std::make_unique<UdpChannel>();
  }
  // Reached only by a value cast from outside the enumerators; EcrLink's constructor raises an
  // internal error on a null transport.
  return nullptr;
}

}  // namespace zkr
