// The Ethernet (UDP) transport of the device link. Not available on this
// platform: opening it fails, everything else does nothing.
#pragma once

namespace zkr {

// Always raises "Ethernet support not implemented" (code 50).
void UDP_Open();
void UDP_Close();
void UDP_SetReceiveTimeout(int timeoutInMs);
// Both do nothing and return false.
bool UDP_SendBlock(const char* block, int bytesToSend);
bool UDP_ReceiveBlock(char* block, int bytesToReceive);

}  // namespace zkr
