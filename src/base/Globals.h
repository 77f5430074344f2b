// Program identity, the execution modes and the phases of a run (a run owns
// its own phase: CommandFileRun).
#pragma once

#include "base/Version.h"

namespace zkr {

enum ExecutionMode { Single = 0, ServerMode = 1, OldServerMode = 2 };

enum DriverState : int {
  STATE_READY = 0,     // no run in progress, or the run finished successfully
  STATE_SYNCHECK = 1,  // reading, parsing or checking the command file
  STATE_EXECUTE = 2,   // connecting, or executing before any fiscal command
  STATE_CMDSENT = 3,   // at least one fiscal command reached the device
};

constexpr const char* DriverName = "ZKR_KASB";
// The release, not a protocol constant: it follows the project version.
constexpr const char* DriverVersion = ProjectVersion;
constexpr const char* DriverBuild = "";
constexpr const char* DriverOS = "Linux";
// The name of the installed program, in front of its messages on standard error.
constexpr const char* DriverCommandName = "zkr_kasb";
constexpr const char* DriverDescription = "FP-driver for ZKR 4200T/4700T/7400T/7900T";

}  // namespace zkr
