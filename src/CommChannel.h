// The transport seam of the device link: opens, closes, reads and writes
// through the serial port or the Ethernet channel chosen at open, so that the
// exchange above does not depend on the transport.
#pragma once

#include "Types.h"

enum CommChannelType { CommChannel_SerialPort = 0, CommChannel_Ethernet = 1 };

// Remembers the channel type, then opens that transport.
void CommChannel_Open(CommChannelType channelType);
void CommChannel_Close();
void CommChannel_SetReadTimeout(int timeoutInMs);
// True only when exactly `len` bytes arrived within the time-outs.
bool CommChannel_Read(BYTE* block, WORD len);
// True only when all `len` bytes were written.
bool CommChannel_Write(const BYTE* block, WORD len);
// Every write first drains input nobody waited for. These drain it now and
// tell how many such stale bytes were discarded since the program started.
void CommChannel_DiscardStaleInput();
DWORD CommChannel_StaleBytesDiscarded();

CommChannelType CommChannel_GetType();
