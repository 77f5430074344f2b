// The fiscal command processor: gives every command of a parsed command file
// its meaning on the register, checks the register's receipt state around the
// file, and decides whether the register stays in fiscal mode. A pass keeps
// its state in an object of its own; what the check pass learns it hands to
// the execution pass as a value.
#pragma once

#include <array>
#include <string>
#include <vector>

#include "base/Decimal.h"
#include "base/Types.h"
#include "config/Config.h"
#include "config/Defaults.h"
#include "fiscal/EcrDevice.h"
#include "fiscal/FiscalCommandFile.h"

namespace zkr {

// The register's byte for every byte of a command file's text.
using CodePageTable = std::array<BYTE, 256>;

// What the configuration sets for every file of a run: the cashier sent
// when fiscal mode is entered (CashierNumber), and how the command files'
// texts become the register's bytes (CodePage).
struct ProcessorSettings {
  int cashierNumber = defaultCashierNumber;
  // CodePage UTF8 (or UTF-8): the files are UTF-8 text, decoded letter by
  // letter instead of through `xlat`.
  bool utf8Input = false;
  CodePageTable xlat = {};
};

// The settings from the two values; the code page is one of DOS, RIM,
// TILDE, UTF8. An unknown code page raises code 3.
ProcessorSettings FiscalCommandProcessor_Settings(int cashierNumber,
                                                  const std::string& codePage);

// What a command is in a document. The request-ID rules read it: a file of
// one receipt holds items and receipt lines, then tenders, and anything of
// the drawer or the display anywhere.
enum class CommandRole {
  Item,           // SALE, RETURN: goods sold or taken back
  ReceiptLine,    // inside the receipt before its tenders: discounts, comments, total
  Tender,         // a payment of the receipt
  CashMovement,   // money into or out of the drawer, a document of its own
  Report,         // a report
  Copy,           // a copy of the last receipt
  DrawerDisplay,  // prints nothing: the drawer, the customer display, a pause
  Status,         // asks the register's state and sends nothing
  Continue,       // the receipt goes on across files
  Exit,           // a server loop is to end
};

struct FiscalCommandInfo {
  const char* name;
  CommandRole role;
};

// Every command the processor knows, in the order of its table.
std::vector<FiscalCommandInfo> FiscalCommandProcessor_Commands();
// The role of the command of that name; false when there is no such command.
bool FiscalCommandProcessor_FindRole(const std::string& name, CommandRole& role);
// True when the file holds one command, and it has this role.
bool FiscalCommandProcessor_IsOnly(const FiscalCommandFile& commands, CommandRole role);

// The two passes of a command file. In both, an error raised while a command
// runs carries " (line: N)" when it concerns the file's content.

// What the run gives a pass besides the file and the register.
struct FiscalFileOptions {
  // The cashier and the code page.
  ProcessorSettings settings =
      FiscalCommandProcessor_Settings(defaultCashierNumber, defaultCodePage);
  // The run's configuration (KeepEcrBlocked, KeepEcrBlockedAfterError).
  Config config;
  // The file goes on where an earlier run of it stopped (the device skips
  // what ran): the register's pending result is that run's, and with
  // `resumeInReceipt` the receipt open in fiscal mode is the file's own.
  bool resumes = false;
  bool resumeInReceipt = false;
  // After an error inside a receipt fiscal mode is kept whatever
  // KeepEcrBlockedAfterError says: a resend can finish the receipt.
  bool keepFiscalModeInReceipt = false;
};

// What the check pass learns of the file for its execution pass: where its
// CONTINUE commands stand.
struct FilePlan {
  // The file starts with CONTINUE: it goes on with a receipt left open earlier.
  bool continueUnfinishedReceipt = false;
  // The file ends with CONTINUE or CONTINUE_MANUALLY: the receipt stays open.
  bool leaveReceiptUnfinished = false;
  // The file ends with CONTINUE_MANUALLY: the receipt is finished at the keyboard.
  bool continueManually = false;
};

// What the execution pass leaves for the run.
struct FiscalFileResult {
  // The file ends with its receipt open on the register, as its last
  // command CONTINUE or CONTINUE_MANUALLY asks.
  bool receiptNotFinished = false;
  // The register's status at the end of the file, read before fiscal mode
  // was left (`closingStatusRead`): the receipt it shows is this file's,
  // where one read after the keyboard is back may show a receipt the
  // cashier rang in that moment.
  bool closingStatusRead = false;
  EcrStatus closingStatus;
};

// The check pass: runs every command of the file against a register that
// records and sends nothing, so that each is validated and its command data
// built; `device` keeps what would have been sent. The receipt state is not
// examined. Returns the plan of the file for its execution pass.
FilePlan FiscalCommandProcessor_Check(const FiscalCommandFile& commands,
                                      EcrDevice_DryRun& device,
                                      const FiscalFileOptions& options = {});
// The execution pass: checks the receipt state before the file, enters
// fiscal mode, sends every command, checks the receipt state after the file
// and leaves fiscal mode as configured; after an error it leaves fiscal mode
// unless KeepEcrBlockedAfterError says otherwise. Whether a fiscal command
// went out is for `device` to tell, also after an error.
// REQUIRES: `plan` is what FiscalCommandProcessor_Check returned for this file.
FiscalFileResult FiscalCommandProcessor_Execute(const FiscalCommandFile& commands,
                                                const FilePlan& plan, IEcrDevice& device,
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
