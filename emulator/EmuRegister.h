// The cash register behind the line: fiscal mode, receipts with their items,
// discounts, vouchers and payments, money received on account and paid out,
// reports, the article table, the cash drawer and the customer display, and
// the fiscal status that the driver reads. Prints through the journal.
#pragma once

#include <string>

#include "EmuOptions.h"
#include "EmuStateFile.h"
#include "base/Buf.h"

namespace zkr::emu {

// Paper-end switch positions.
constexpr int PAPER_OK = 0;
constexpr int PAPER_END_RECEIPT = 1;
constexpr int PAPER_END_JOURNAL = 2;

struct RegisterSnapshot {
  bool fiscalMode = false;
  int keylock = 0;
  bool receiptOpen = false;
  long receiptNumber = 0;
  INT64 subtotal = 0;  // hundredths
  BYTE lastResult = 0;
  long receiptsClosed = 0;
  INT64 grandTotal = 0;  // hundredths, all receipts closed since start
  int paperEnd = PAPER_OK;
  bool printerError = false;
  long drawerOpenings = 0;
  bool displayOn = false;
  long reports = 0;
  long zNumber = 0;  // Z reports printed
};

// Loads the article table (built in, or `config.pluFile`). False with
// `error` set when the file cannot be read or has a bad line.
bool Register_Init(const EmuConfig& config, std::string& error);

// Command data bytes that `code` carries on this model, -1 for a code the
// register does not know.
int Register_DataLength(BYTE code);

// Runs one command with its data (after the sequence number) and returns
// the result code, which the status shows from then on: 0 done, 1 to 3 the
// printer failed, 50 refused.
BYTE Register_Execute(BYTE code, const BUF& data);

// The 15 bytes of the fiscal status.
BUF Register_Status();
RegisterSnapshot Register_Snapshot();

// What the register remembers beyond the snapshot (the next receipt number,
// the open receipt's payments and stage, the daily counters), as JSON
// members for the state file: ", \"next_receipt_number\": 5, ...".
std::string Register_MemoryJson();

// Takes the register's memory back from the state file of an earlier run:
// the snapshot's keys and those of Register_MemoryJson; a key that is absent
// keeps its value from the options. The lines of a receipt printed before
// are not kept. False with `error` set when a value cannot be taken.
// REQUIRES: Register_Init succeeded.
bool Register_Restore(const StateValues& values, std::string& error);

// Switches and hand operations of the control input.
void Register_SetKeylock(int position);
void Register_SetPaperEnd(int paperEnd);
void Register_SetPrinterError(bool on);
void Register_SetFiscalMode(bool on);
// The cashier starts a receipt at the keyboard (nothing printed yet).
// False in fiscal mode, where the keyboard is locked, or with one open.
bool Register_OpenReceiptByHand();
// The cashier pays the rest in cash and closes the receipt. False in fiscal
// mode or without an open receipt.
bool Register_CloseReceiptByHand();
// The cashier acknowledges an error at the keyboard: the result code of the
// last command goes back to 0.
void Register_ClearResult();

}  // namespace zkr::emu
