// The transport seam of the device link: what the exchange needs of a
// transport (the serial port, or the Ethernet channel), and the one factory
// that builds the configured transport. A link owns its transport; a test
// gives it one of its own.
#pragma once

#include <memory>

#include "base/Types.h"
#include "config/Config.h"
#include "log/Logger.h"

namespace zkr {

enum CommChannelType : int { CommChannel_SerialPort = 0, CommChannel_Ethernet = 1 };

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
  // True only when all `len` bytes were written. Every write first drops
  // what arrived and nobody read (DiscardStaleInput without waiting).
  virtual bool Write(const BYTE* block, WORD len) = 0;
  // Drops what arrived and nobody read. With `awaitLateAnswer`, a quiet line
  // is first watched for as long as a late answer may take to start at the
  // line's speed (the real answer after a copy of an earlier one comes a few
  // milliseconds behind it); without, only what is there now.
  virtual void DiscardStaleInput(bool awaitLateAnswer) = 0;
  // How many such stale bytes were dropped since the transport was made:
  // the link compares it across an exchange to learn that answers arrived
  // out of turn.
  virtual DWORD StaleBytesDiscarded() const = 0;
  // True when the transport itself guarantees the bytes it delivers, so that
  // frames are taken without comparing their check bytes.
  virtual bool SkipsCrcCheck() const = 0;
};

// The channel the configuration names: Ethernet when both `IpAddress` and
// `UdpPort` are set (their values are not read), else the serial port.
CommChannelType CommChannel_Configured(const Config& config);
// The transport of `type`, not yet open, with its settings from the run's
// configuration and its events to `log`; nullptr for a type that names none.
std::unique_ptr<ICommTransport> CommChannel_MakeTransport(CommChannelType type,
                                                          const Config& config,
                                                          Logger* log);

}  // namespace zkr
