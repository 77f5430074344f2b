// The serial port under the device link: opens and locks the configured
// device, puts it into raw mode with the line settings of a settings string,
// reads blocks with a first-byte and an inter-byte time-out, drains stale
// input before every write, and traces every block in the debug log.
//
// Configuration: `ComDevice` (path of the device; when not empty it is used
// as is and `ComNumber` is not needed), `ComNumber` (1 for /dev/ttyS0),
// `ComSettings`, `ComRTTC`, `ComByteTimeMult`.
#pragma once

#include <sys/time.h>

#include <string>

#include "base/Types.h"

namespace zkr {

// Opens, locks (exclusive advisory lock, so that a second program cannot
// interleave its frames) and configures the port.
void ComPort_Open();
// No effect when the port is not open.
void ComPort_Close();
// Applies a settings string ("baud=9600 parity=n data=8 stop=1") over the
// current settings and recomputes the inter-byte time-out.
void ComPort_Setup(const std::string& settings);
// First-byte time-out of the next block reads.
void ComPort_SetReadTimeout(DWORD timeoutInMs);

// REQUIRES (both): the port is open, block is not null, the length is not 0.
// True when all bytes were written.
bool ComPort_WriteBlock(const BYTE* block, DWORD dwBytesToWrite);
// True when exactly dwBytesToRead bytes arrived within the time-outs; bytes
// that came before a time-out stay in `block`.
bool ComPort_ReadBlock(BYTE* block, DWORD dwBytesToRead);

// Drains and discards stale input (traced as " (ignored)").
void ComPort_InBufferReadAndIgnore();
// How many stale bytes the drains have discarded since the program started.
DWORD ComPort_StaleBytesDiscarded();

// One debug-log line: prefix, size, duration (when both times are given) and
// the bytes in hex.
void LogBlock(const std::string& prefix, const BYTE* block, DWORD size,
              const timeval* beginTime, const timeval* endTime);

// Read-only views of the module state, for diagnostics and tests.
int ComPort_TEST_GetHandle();
DWORD ComPort_TEST_GetReadTimeout();
int ComPort_TEST_GetReadIntervalTimeout();

}  // namespace zkr
