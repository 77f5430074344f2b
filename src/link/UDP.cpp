#include "link/UDP.h"

#include "base/DriverException.h"

namespace zkr {

void UdpChannel::Open() { throw DriverException("Ethernet support not implemented", 50); }

}  // namespace zkr
