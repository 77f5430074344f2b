/*
 * Stands in for a register in tests, with no line or hardware behind it. SendCommand records each
 * command, then either throws the refusal a test has set for its code or updates the status and
 * hands it to the afterCommand hook. ExpectSubtotal has to come before the command it concerns,
 * since the next SendCommand uses up the announcement. Commands and sleeps share one log, so a
 * test can check their order.
 */
#include "FakeEcrDevice.h"

#include "base/Commands.h"
#include "base/DriverException.h"

namespace zkr {

namespace {

int PrinterLength(EcrType model) {
  switch (model) {
    case EcrType_ZKR7400T:
      return ecr7400_PRLN;
    case EcrType_ZKR7900T:
      return ecr7900_PRLN;
    case EcrType_ZKR4200T:
      return ecr4200_PRLN;
    case EcrType_ZKR4700T:
      return ecr4700_PRLN;
    case EcrType_ZKR6100T:
      return ecr6100_PRLN;
  }
  return 0;
}

}  // namespace

// Two hex digits per byte, command first: command 0xB3 with data 01 0A gives "B3010A".
std::string FakeEcrDevice::LogEntry(BYTE cmd, const BUF& cmdData) {
  static const char digits[] = "0123456789ABCDEF";
  std::string hex;
  auto add = [&hex](BYTE b) {
    hex += digits[b >> 4];
    hex += digits[b & 15];
  };
  add(cmd);
  for (DWORD i = 0; i < cmdData.GetSize(); ++i) add(cmdData[i]);
  return hex;
}

FakeEcrDevice::FakeEcrDevice(EcrType model, BYTE protocolVersion) {
  settings.ecrType = model;
  settings.fiscalProtocolVersion = protocolVersion;
  settings.printerLength = BYTE(PrinterLength(model));
  settings.roundingType = ROUNDING_HALF_UP;
  status.keylockPosition = KEYLOCK_POSITION_REG;
}

const EcrStatus& FakeEcrDevice::Status() {
  if (statusReadFails) throw DriverException("ECR response lost", 150);
  return status;
}

void FakeEcrDevice::SendCommand(BYTE cmd, const BUF& cmdData, bool fiscalCommand) {
  auto refusal = refusals.find(cmd);
  bool refused = refusal != refusals.end();
  sent.push_back({cmd, fiscalCommand, timeout, refused});
  log.push_back(LogEntry(cmd, cmdData));
  // The frame reached the register, refused or not: its number is used.
  inSeq = outSeq;
  // Numbers wrap from 0xFFFE to 1, so the step never yields 0 or 0xFFFF.
  outSeq = outSeq == 0xFFFE ? 1 : WORD(outSeq + 1);
  // A refusal drops the announced subtotal and skips afterCommand, so apart from the result code
  // the status stays as it was. The entry remains in refusals, so a repeat is refused too.
  if (refused) {
    subtotalAnnounced = false;
    BYTE code = refusal->second;
    status.lastCommandResultCode = code;
    DriverException e(GetEcrErrorMessage(code), 200 + code);
    e.CommandFileAtFault = code == CRC_LAST_FISCAL_CMD_ERROR;
    throw e;
  }
  status.lastCommandResultCode = CRC_NO_ERROR;
  // Set before afterCommand runs, so the hook sees the new subtotal and can still override it.
  if (subtotalAnnounced) status.subtotal = announcedSubtotal;
  subtotalAnnounced = false;
  afterCommand(cmd, status);
}

void FakeEcrDevice::ExpectSubtotal(const Decimal& before, const Decimal& after) {
  subtotals.push_back(before.ToString() + " -> " + after.ToString());
  subtotalAnnounced = true;
  announcedSubtotal = after;  // shown with cents, as the register shows it
  if (announcedSubtotal.GetDecCount() < 2) announcedSubtotal.SetDecCount(2);
}

// Only notes the change, with "?" for an unknown value, as in "? -> +0.89"; status.subtotal is not
// touched.
void FakeEcrDevice::ExpectSubtotalChange(const std::optional<Decimal>& before,
                                         const std::optional<Decimal>& amount) {
  subtotals.push_back((before ? before->ToString() : "?") + " -> " +
                      (amount ? "+" + amount->ToString() : "?"));
}

bool FakeEcrDevice::FiscalCommandSent() const {
  for (const Sent& s : sent)
    if (s.fiscalCommand) return true;
  return false;
}

void FakeEcrDevice::Sleep(DWORD milliseconds) {
  log.push_back("sleep " + std::to_string(milliseconds));
}

void FakeEcrDevice::RegisterRules(BYTE cmd, EcrStatus& status) {
  switch (cmd) {
    case CMD_ENTER_FISCAL_MODE:
      status.inFiscalMode = true;
      break;
    case CMD_EXIT_FISCAL_MODE:
      status.inFiscalMode = false;
      break;
    case CMD_DEPT_SALE:
    case CMD_DEPT_RETURN:
    case CMD_PLU_SALE:
    case CMD_PLU_RETURN:
      status.receiptInProgress = true;
      break;
    case CMD_TENDER:
    case CMD_TENDER_FOREIGN:
      status.receiptInProgress = false;
      break;
    default:
      break;
  }
}

}  // namespace zkr
