// Application-wide services: the standard and the debug log with their
// keep-or-cut levels, console output, and the program's identity.
#pragma once

#include <memory>
#include <string>

#include "config/Config.h"
#include "log/LogFile.h"

namespace zkr {

enum LogType { STD_LOG = 1, DBG_LOG = 2, ALL_LOGS = 3 };

class AppController {
 public:
  static void Start(const std::string& name, const std::string& version,
                    const std::string& description, const std::string& commandLine,
                    const Config& config);
  static void Stop();  // never raises
  static bool SaveLog(LogType type);
  static void LogMessage(LogType type, const std::string& message, bool addTime);
  static void LogFileData(LogType type, const std::string& fileName);
  static void ShowMessage(const std::string& message);
  // Writes "zkr_kasb: " and the message as one line to standard error, where
  // a failed run tells its caller why, whatever the log levels.
  static void ShowError(const std::string& message);
  static void StartDebugFrame();
  static void EndDebugFrame();
  static std::string GetAppDir();
  // The directory of both logs: ZKR_KASB_LOG_DIR when set, else the default.
  static std::string GetLogDir();

 private:
  static int dbgLogLevel;
  static int stdLogLevel;
  static std::unique_ptr<LogFile> stdLog;
  static std::unique_ptr<LogFile> dbgLog;
  static bool started;
  static int dbgFrameCount;
  static std::string appName, appVersion, appDescription, appDirectory;
};

}  // namespace zkr
