// The device link above the frames: connecting to the register, its settings
// and cached status, the exchange primitives with their retries and
// statistics, and SendCommand, the one way handlers talk to the device.
#pragma once

#include "base/Buf.h"
#include "base/Decimal.h"
#include "base/Types.h"

namespace zkr {

enum CommandType { CmdType_Default = 0, CmdType_Tender = 1, CmdType_Report = 2 };

enum EcrType {
  EcrType_ZKR7400T = 0,
  EcrType_ZKR7900T = 1,
  EcrType_ZKR4200T = 2,
  EcrType_ZKR4700T = 3,
  EcrType_ZKR6100T = 4,
};

struct EcrSettings {
  EcrType ecrType = EcrType_ZKR7400T;
  BYTE fiscalProtocolVersion = 0;
  BYTE language = 0;
  BYTE printerLength = 0;
  BYTE roundingType = 0;
  int journalFlushTimeInMs = 0;
  bool cashierSystemOn = false;
};

struct EcrStatus {
  BYTE lastCommandResultCode = 0;
  BYTE keylockPosition = 0;
  bool inFiscalMode = false;
  bool receiptInProgress = false;
  Decimal receiptNumber;
  Decimal subtotal;
};

// Connecting and the device's picture.
//
// ConnectToEcr opens the channel (Ethernet when both `IpAddress` and
// `UdpPort` are configured, else the serial port), selects the frame
// formatting of `ProtocolFormatting` (0 or 1; any other value is a
// configuration error, code 3), loads the exchange settings and time-outs,
// checks that a device answers and reads its fiscal status. The next command
// is numbered after the last one the register received.
void ConnectToEcr();
// Closes the channel and logs the I/O statistics; harmless when not connected.
void DisconnectFromEcr();
// Both read the fiscal status first when their cache is stale.
const EcrSettings& ECR_Settings();
const EcrStatus& ECR_Status();

// Selects the read time-out of the class for the frames read from now on.
void SetCmdTimeout(CommandType type);

// Sends one device command; returns when the device accepted it. The
// device's result code is then in ECR_Status(), which reads it afresh. A
// command is in doubt when an answer was lost or malformed, or when bytes
// nobody waited for turn up during its exchange (an answer sent twice or
// late: the ACKs taken may be earlier frames'). It is then sent again under
// its own number, which the device never runs twice, unless the status shows
// a last number the device cannot hold (neither the command's nor one it
// held before): the device lost its numbering, a repeat might run again,
// and nothing is sent again (code 153). Once its data frame went out, a
// command's number is not used for another command, whether it returns or
// raises.
// REQUIRES: cmdData holds at most 252 bytes (124 in the 6100 formatting).
void SendCommand(BYTE cmd, const BUF& cmdData, bool fiscalCommand);

// ---- Statistics, test hooks and views of the link state -------------------

// One fiscal status read whatever the caches hold; each half of the payload
// is decoded only when its cache is stale.
void ECR_TEST_UpdateEcrFiscalStatus();

struct IoStatistics {
  int framesSend = 0;
  int framesReceived = 0;
  int bsyCount = 0;
  int nakCount = 0;
  int lostRespCount = 0;
  int garbageCount = 0;
};
void LogIoStatistics();

// Read-only views of the link state, for diagnostics and tests.
IoStatistics ECR_TEST_GetIoStatistics();
int ECR_TEST_GetCmdTimeoutInMs(CommandType type);
WORD GetOutFrameSeqNumber();
// Data-send requests of fiscal commands that the register accepted, every
// attempt counted, since the program started; it grows before the data
// frame goes out. EcrDevice_Link tells from it whether a fiscal command may
// have reached the register.
DWORD GetFiscalRequestsAccepted();
WORD GetInFrameSeqNumber();

}  // namespace zkr
