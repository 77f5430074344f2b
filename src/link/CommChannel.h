// The transport seam of the device link: opens, closes, reads and writes
// through the transport chosen at open (the serial port, or the Ethernet
// channel), so that the exchange above does not depend on the transport. A
// test can put a transport of its own in the place of either.
#pragma once

#include "base/Types.h"

namespace zkr {

enum CommChannelType { CommChannel_SerialPort = 0, CommChannel_Ethernet = 1 };

// What the link needs of a transport. Errors of the transport raise
// DriverException; a time-out or a short write is no error, only false.
class ICommTransport {
 public:
  virtual ~ICommTransport() = default;
  virtual void Open() = 0;
  // Harmless when not open.
  virtual void Close() = 0;
  // The wait for the first byte of the reads from now on.
  virtual void SetReadTimeout(int timeoutInMs) = 0;
  // True only when exactly `len` bytes arrived within the time-outs.
  virtual bool Read(BYTE* block, WORD len) = 0;
  // True only when all `len` bytes were written.
  virtual bool Write(const BYTE* block, WORD len) = 0;
  // Drops what arrived and nobody read, now (every write does so first).
  virtual void DiscardStaleInput() {}
  // How many such stale bytes were dropped since the transport was made.
  virtual DWORD StaleBytesDiscarded() const { return 0; }
};

// Remembers the channel type, then opens that transport.
void CommChannel_Open(CommChannelType channelType);
// The next four go to the transport of the last open; on a channel type
// that names no transport, reading and writing are internal errors and the
// rest do nothing.
void CommChannel_Close();
void CommChannel_SetReadTimeout(int timeoutInMs);
bool CommChannel_Read(BYTE* block, WORD len);
bool CommChannel_Write(const BYTE* block, WORD len);
// Every write first drains input nobody waited for. These drain it now and
// tell how many such stale bytes the transport of the last open discarded.
void CommChannel_DiscardStaleInput();
DWORD CommChannel_StaleBytesDiscarded();

CommChannelType CommChannel_TEST_GetType();

// Test hook: `transport` serves the channel type from the next open on
// (nullptr: the built-in one again); returns the one it replaces, nullptr
// for the built-in. The caller keeps `transport` alive meanwhile.
ICommTransport* CommChannel_TEST_ReplaceTransport(CommChannelType channelType,
                                                  ICommTransport* transport);

}  // namespace zkr
