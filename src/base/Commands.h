// Device command codes, device result codes, status constants and the
// per-model constants of the supported registers.
#pragma once

#include "base/Types.h"

namespace zkr {

constexpr BYTE CMD_ENTER_FISCAL_MODE = 0xB0;
constexpr BYTE CMD_EXIT_FISCAL_MODE = 0xB1;
constexpr BYTE CMD_PRINT_COMMENT = 0xB2;
constexpr BYTE CMD_DEPT_SALE = 0xB3;
constexpr BYTE CMD_DEPT_RETURN = 0xB4;
constexpr BYTE CMD_PLU_SALE = 0xB5;
constexpr BYTE CMD_PLU_RETURN = 0xB6;
constexpr BYTE CMD_PERCENT_DISCOUNT = 0xB7;
constexpr BYTE CMD_AMOUNT_DISCOUNT = 0xB8;
constexpr BYTE CMD_PERCENT_MARKUP = 0xB9;
constexpr BYTE CMD_AMOUNT_MARKUP = 0xBA;
constexpr BYTE CMD_TOTAL = 0xBB;
constexpr BYTE CMD_TENDER = 0xBC;
constexpr BYTE CMD_TENDER_FOREIGN = 0xBD;
constexpr BYTE CMD_SHOW_INFO = 0xBE;
constexpr BYTE CMD_OPEN_CASH_DRAWER = 0xBF;
constexpr BYTE CMD_RECIEVED_ON_ACCOUNT = 0xC1;
constexpr BYTE CMD_RECIEVED_FOREIGN = 0xC2;
constexpr BYTE CMD_PAID_OUT = 0xC3;
constexpr BYTE CMD_PAID_OUT_FOREIGN = 0xC4;
constexpr BYTE CMD_REPORT = 0xC5;
constexpr BYTE CMD_BARCODE = 0xC6;
constexpr BYTE CMD_READ_FISCAL_STATUS = 0xD1;
constexpr BYTE CMD_TICKET = 0xD4;
constexpr BYTE CMD_COUPON = 0xD5;

constexpr int ecrFiscalStatusLength = 15;

// Device result codes of the last executed command.
constexpr BYTE CRC_NO_ERROR = 0;
constexpr BYTE CRC_RECIEPT_PAPER_END_ERROR = 1;
constexpr BYTE CRC_JOURNAL_PAPER_END_ERROR = 2;
constexpr BYTE CRC_PRINTER_ERROR = 3;
constexpr BYTE CRC_LAST_FISCAL_CMD_ERROR = 50;
constexpr BYTE CRC_OTHER_ERROR = 99;

constexpr BYTE KEYLOCK_POSITION_OFF = 1;
constexpr BYTE KEYLOCK_POSITION_REG = 2;
constexpr BYTE FISCAL_MODE_NOT_ACTIVE = 0;
constexpr BYTE FISCAL_MODE_ACTIVE = 1;
constexpr BYTE RECEIPT_NOT_IN_PROGRESS = 0;
constexpr BYTE RECEIPT_IN_PROGRESS = 1;
constexpr BYTE CASHIER_SYSTEM_NOT_ACTIVE = 0;
constexpr BYTE CASHIER_SYSTEM_ACTIVE = 1;

// Printed line width and journal flush time per model.
constexpr int ecr7400_PRLN = 36;
constexpr int ecr7900_PRLN = 32;
constexpr int ecr4200_PRLN = 20;
constexpr int ecr4700_PRLN = 32;
constexpr int ecr6100_PRLN = 20;
constexpr int ecr7400_JournalFlushTimeInMs = 6000;
constexpr int ecr7900_JournalFlushTimeInMs = 6000;
constexpr int ecr4200_JournalFlushTimeInMs = 0;
constexpr int ecr4700_JournalFlushTimeInMs = 6000;
constexpr int ecr6100_JournalFlushTimeInMs = 6000;

}  // namespace zkr
