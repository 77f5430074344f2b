#include "link/UDP.h"

#include "base/DriverException.h"

namespace zkr {

void UDP_Open() { throw DriverException("Ethernet support not implemented", 50); }

void UDP_Close() {}

void UDP_SetReceiveTimeout(int) {}

bool UDP_SendBlock(const char*, int) { return false; }

bool UDP_ReceiveBlock(char*, int) { return false; }

}  // namespace zkr
