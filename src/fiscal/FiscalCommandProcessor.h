// The fiscal command processor: gives every command of a parsed command file
// its meaning on the register, checks the register's receipt state around the
// file, and decides whether the register stays in fiscal mode. It owns the
// code page table through which printed texts go.
#pragma once

#include <functional>
#include <string>

#include "base/Decimal.h"
#include "base/Types.h"
#include "config/IniFile.h"
#include "fiscal/EcrDevice.h"
#include "fiscal/FiscalCommandFile.h"

namespace zkr {

// Reads CashierNumber and CodePage and builds the code page table. An unknown
// code page raises code 3.
void FiscalCommandProcessor_Initialize();
// The same with the two settings given: the cashier sent when fiscal mode is
// entered, and the code page of the command files (DOS, RIM, TILDE, UTF8).
void FiscalCommandProcessor_Initialize(int cashierNumber, const std::string& codePage);
// True when CodePage is UTF8 (or UTF-8): command files are UTF-8 text.
bool FiscalCommandProcessor_Utf8Input();

// The two passes of a command file. In both, an error raised while a command
// runs carries " (line: N)" when it concerns the file's content.

// What the run gives a pass besides the file and the register.
struct FiscalFileOptions {
  // A server mode runs: CONTINUE and CONTINUE_MANUALLY are refused.
  bool serverMode = false;
  // The configuration's numbers (KeepEcrBlocked, KeepEcrBlockedAfterError),
  // each read at the moment it is needed.
  std::function<int(const std::string& key, int defValue)> getNumber = IniFile::GetNumber;
  // The file goes on where an earlier run of it stopped (the device skips
  // what ran): the register's pending result is that run's, and with
  // `resumeInReceipt` the receipt open in fiscal mode is the file's own.
  bool resumes = false;
  bool resumeInReceipt = false;
  // After an error inside a receipt fiscal mode is kept whatever
  // KeepEcrBlockedAfterError says: a resend can finish the receipt.
  bool keepFiscalModeInReceipt = false;
};

// What a pass leaves for the run.
struct FiscalFileResult {
  // The file ends with its receipt open on the register, as its last
  // command CONTINUE or CONTINUE_MANUALLY asks (execution pass only).
  bool receiptNotFinished = false;
  // The file holds EXIT: a server loop is to end.
  bool exitRequested = false;
  // The register's status at the end of the file, read before fiscal mode
  // was left (execution pass only; `closingStatusRead`): the receipt it
  // shows is this file's, where one read after the keyboard is back may
  // show a receipt the cashier rang in that moment.
  bool closingStatusRead = false;
  EcrStatus closingStatus;
};

// The check pass: runs every command of the file against a register that
// records and sends nothing, so that each is validated and its command data
// built; `device` keeps what would have been sent. The receipt state is not
// examined. It starts the file afresh and learns its CONTINUE commands for
// the execution pass.
FiscalFileResult FiscalCommandProcessor_Check(const FiscalCommandFile& commands,
                                              EcrDevice_DryRun& device,
                                              const FiscalFileOptions& options = {});
// The execution pass: checks the receipt state before the file, enters
// fiscal mode, sends every command, checks the receipt state after the file
// and leaves fiscal mode as configured; after an error it leaves fiscal mode
// unless KeepEcrBlockedAfterError says otherwise. Whether a fiscal command
// went out is for `device` to tell, also after an error.
// REQUIRES: FiscalCommandProcessor_Check ran on the same file just before.
FiscalFileResult FiscalCommandProcessor_Execute(const FiscalCommandFile& commands,
                                                IEcrDevice& device,
                                                const FiscalFileOptions& options = {});

// Which of the two readiness checks comes first when both fail.
enum ReadinessOrder {
  KeylockFirst,        // the status query: the keylock is what the cashier sees
  PendingResultFirst,  // a file: the register's own report of its last command
};

// What a file or a status query needs of the register before anything else:
// no result code pending from its last command (else 200 + that code, with
// its text) and the keylock in REG (else 104).
void FiscalCommandProcessor_CheckRegisterReady(const EcrStatus& status,
                                               ReadinessOrder order);

// True when `d` has at most decCount decimals and its value in units of the
// last of decCount places lies within [lBound, uBound].
bool CheckDecimal(const Decimal& d, WORD decCount, UINT64 lBound, UINT64 uBound);

}  // namespace zkr
