// Application-wide services: the standard and the debug log with their
// keep-or-cut levels, console output, and the program's identity.
#pragma once

#include <memory>
#include <string>

#include "base/Globals.h"
#include "log/LogFile.h"

namespace zkr {

enum LogType { STD_LOG = 1, DBG_LOG = 2, ALL_LOGS = 3 };

class AppController {
 public:
  static void Start(const std::string& name, const std::string& version,
                    const std::string& description, const std::string& commandLine);
  // Ends the run's fragments; `hadError`: the run reported an error, which
  // level 1 of the debug log keeps. Never raises.
  static void Stop(bool hadError);
  static bool SaveLog(LogType type, bool hadError);
  static void LogMessage(LogType type, const std::string& message, bool addTime);
  static void LogFileData(LogType type, const std::string& fileName);
  static void ShowMessage(const std::string& message);
  // Writes "zkr_kasb: " and the message as one line to standard error, where
  // a failed run tells its caller why, whatever the log levels.
  static void ShowError(const std::string& message);
  static void StartDebugFrame();
  // The frame is kept when the level says so for a run in `state`.
  static void EndDebugFrame(DriverState state);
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
