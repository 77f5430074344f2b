// The Ethernet (UDP) transport of the device link. Not available on this
// platform: opening it fails, everything else does nothing.
#pragma once

#include "link/CommChannel.h"

namespace zkr {

class UdpChannel : public ICommTransport {
 public:
  // Always raises "Ethernet support not implemented" (code 50).
  void Open() override;
  void Close() override {}
  void SetReadTimeout(int) override {}
  // Both do nothing and return false.
  bool Read(BYTE*, WORD) override { return false; }
  bool Write(const BYTE*, WORD) override { return false; }
  void DiscardStaleInput(bool) override {}
  DWORD StaleBytesDiscarded() const override { return 0; }
  // A datagram arrives whole or not at all.
  bool SkipsCrcCheck() const override { return true; }
};

}  // namespace zkr
