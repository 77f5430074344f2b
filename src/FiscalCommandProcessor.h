// The fiscal command processor: gives every command of a parsed command file
// its meaning on the register, checks the register's receipt state around the
// file, and decides whether the register stays in fiscal mode. It owns the
// code page table through which printed texts go.
#pragma once

#include <string>

#include "Decimal.h"
#include "EcrDevice.h"
#include "FiscalCommandFile.h"
#include "Types.h"

// Reads CashierNumber and CodePage and builds the code page table. An unknown
// code page raises code 3.
void FiscalCommandProcessor_Initialize();
// True when CodePage is UTF8 (or UTF-8): command files are UTF-8 text.
bool FiscalCommandProcessor_Utf8Input();

// Runs every command of the file in the current pass against `device`: with
// State == STATE_SYNCHECK it validates and builds the command data without
// sending; otherwise it also checks the receipt state before and after the
// file, enters and leaves fiscal mode and sends. Errors raised while a
// command runs carry " (line: N)" when they concern the file's content.
// REQUIRES: the check pass of a file runs before its execution pass (it
// starts the file afresh and learns its CONTINUE commands).
void FiscalCommandProcessor_Execute(const FiscalCommandFile& commands,
                                    IEcrDevice& device);

// Builds the 256-byte code page table: identity, then from[i] -> to[i].
// REQUIRES: from and to are not null (otherwise code 99).
void InitTranslation(const BYTE* from, const BYTE* to, int cbtable);
// Replaces every byte of `str` by its table entry; the length stays.
void TranslateString(std::string& str);

// True when `d` has at most decCount decimals and its value in units of the
// last of decCount places lies within [lBound, uBound].
bool CheckDecimal(const Decimal& d, WORD decCount, UINT64 lBound, UINT64 uBound);
