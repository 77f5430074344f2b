/*
 * Forwards channel calls to the serial port or UDP functions, as one file-wide variable selects.
 * CommChannel_Open sets it and the other functions only read it, so opening a second type
 * redirects later calls without closing the first.
 */
#include "CommChannel.h"

#include "ComPort.h"
#include "DriverException.h"
#include "UDP.h"

namespace {

// Calls made before the first open go to the serial port functions.
CommChannelType commChannel = CommChannel_SerialPort;

}  // namespace

void CommChannel_Open(CommChannelType channelType) {
  // Set before the open, so that after a throw CommChannel_Close still reaches the same transport.
  commChannel = channelType;
  switch (commChannel) {
    case CommChannel_SerialPort:
      ComPort_Open();
      break;
    case CommChannel_Ethernet:
      UDP_Open();
      break;
  }
}

void CommChannel_Close() {
  switch (commChannel) {
    case CommChannel_SerialPort:
      ComPort_Close();
      break;
    case CommChannel_Ethernet:
      UDP_Close();
      break;
  }
}

void CommChannel_SetReadTimeout(int timeoutInMs) {
  switch (commChannel) {
    case CommChannel_SerialPort:
      ComPort_SetReadTimeout(DWORD(timeoutInMs));
      break;
    case CommChannel_Ethernet:
      UDP_SetReceiveTimeout(timeoutInMs);
      break;
  }
}

bool CommChannel_Read(BYTE* block, WORD len) {
  switch (commChannel) {
    case CommChannel_SerialPort:
      return ComPort_ReadBlock(block, len);
    case CommChannel_Ethernet:
      return UDP_ReceiveBlock(reinterpret_cast<char*>(block), len);
  }
  // Reached only with a type outside the enum; returning false would look like a time-out.
  THROW_INTERNAL_ERROR();
}

bool CommChannel_Write(const BYTE* block, WORD len) {
  switch (commChannel) {
    case CommChannel_SerialPort:
      return ComPort_WriteBlock(block, len);
    case CommChannel_Ethernet:
      return UDP_SendBlock(reinterpret_cast<const char*>(block), len);
  }
  THROW_INTERNAL_ERROR();
}

void CommChannel_DiscardStaleInput() {
  if (commChannel == CommChannel_SerialPort) ComPort_InBufferReadAndIgnore();
}

DWORD CommChannel_StaleBytesDiscarded() {
  // Over Ethernet this is 0 even when serial bytes were discarded earlier.
  return commChannel == CommChannel_SerialPort ? ComPort_StaleBytesDiscarded() : 0;
}

CommChannelType CommChannel_GetType() { return commChannel; }
