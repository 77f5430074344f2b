// The device link above the frames: connecting to the register, its settings
// and cached status, the exchange primitives with their retries and
// statistics, and SendCommand, the one way handlers talk to the device.
#pragma once

#include "Buf.h"
#include "Decimal.h"
#include "Types.h"

enum CommandType { CmdType_Default = 0, CmdType_Tender = 1, CmdType_Report = 2 };

enum EcrType {
  EcrType_ZKR7400T = 0,
  EcrType_ZKR7900T = 1,
  EcrType_ZKR4200T = 2,
  EcrType_ZKR4700T = 3,
  EcrType_ZKR6100T = 4,
};

struct FiscalProtocol {
  FiscalProtocol(EcrType ecrType, BYTE protocolVersion)
      : ecrType(ecrType), protocolVersion(protocolVersion) {}
  EcrType ecrType;
  BYTE protocolVersion;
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
void ConnectToEcr();
void DisconnectFromEcr();  // harmless when not connected
const EcrSettings& ECR_Settings();
const EcrStatus& ECR_Status();

// Selects the read time-out of the class for the frames read from now on.
void SetCmdTimeout(CommandType type);

// Sends one device command; returns when the device accepted it.
void SendCommand(BYTE cmd, const BUF& cmdData, bool fiscalCommand);
