// Configuration defaults, directories and file names of the driver.
#pragma once

#include "base/Types.h"

namespace zkr {

constexpr const char* linuxConfigDirPath = "/etc/zkr_kasb/";
constexpr const char* iniFileName = "zkr_kasb.ini";
constexpr const char* sectionName = "ZKR_KASB";
constexpr const char* markerFileName = "zkr_kasb.started.tmp";

constexpr const char* linuxLogDirPath = "/var/log/zkr_kasb/";
constexpr const char* stdLogFileName = "zkr_kasb.log";
constexpr const char* dbgLogFileName = "dbgerror.log";

// The records of runs under a request ID.
constexpr const char* linuxStateDirPath = "/var/lib/zkr_kasb/";

// Environment variables that move the configuration file and the log
// directory, for test benches and unusual installations.
constexpr const char* iniPathEnvVar = "ZKR_KASB_INI";
constexpr const char* logDirEnvVar = "ZKR_KASB_LOG_DIR";
constexpr const char* stateDirEnvVar = "ZKR_KASB_STATE_DIR";

constexpr int defaultRequestRetentionDays = 7;
constexpr int defaultRequestLockWait = 30;  // seconds

constexpr int defaultStdLogLevel = 0;
constexpr int defaultDbgLogLevel = 0;

constexpr int defaultCashierNumber = 1;
constexpr const char* defaultCodePage = "RIM";

constexpr int defaultCmdTimeoutInMs_Default = 4000;
constexpr int defaultCmdTimeoutInMs_Report = 30000;
constexpr int defaultCmdTimeoutInMs_Tender = 30000;

// The frames of the 7400T family (ProtocolFormatting_7400).
constexpr int defaultProtocolFormatting = 0;
constexpr int defaultNetworkID = 1;
constexpr int defaultNakRetryCount = 3;
constexpr int defaultNakSleepTime = 200;
constexpr int defaultGarbageRetryCount = 3;
constexpr int defaultGarbageSleepTime = 2500;
constexpr int defaultLostResponseRetryCount = 3;

constexpr const char* defaultComSettings =
    "baud=19200 parity=o data=8 stop=1 rts=hs octs=off";
constexpr int defaultComRTTC = 2000;
constexpr int defaultComByteTimeMult = 55;

}  // namespace zkr
