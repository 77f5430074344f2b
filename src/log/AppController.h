// The run's logs: the standard and the debug log with their keep-or-cut
// levels, each holding this run's lines as one fragment from Start to Stop,
// and the console output of the driver. One object per run; the entry point
// owns it and hands it on as the Logger of whoever logs.
#pragma once

#include <memory>
#include <string>

#include "base/Globals.h"
#include "config/Config.h"
#include "log/LogFile.h"
#include "log/Logger.h"

namespace zkr {

class AppController : public Logger {
 public:
  AppController() = default;
  // Closes the logs without ending their fragments: a run that did not stop
  // (another instance was running) keeps its lines.
  ~AppController() override = default;
  AppController(const AppController&) = delete;
  AppController& operator=(const AppController&) = delete;

  // Takes the levels from `config`, opens both logs (the standard log held
  // exclusively until Stop) and writes the start line. Raises code 50 when a
  // log cannot be opened.
  void Start(const std::string& name, const std::string& version,
             const std::string& description, const std::string& commandLine,
             const Config& config);
  // Ends both fragments, keeping or cutting them by the levels (DbgErrorLog=1
  // keeps the debug log of a run that `hadError`), and closes the logs.
  // Never raises.
  void Stop(bool hadError);
  // Whether the log's fragment of this run stays.
  bool SaveLog(LogType type, bool hadError) const;
  // Nothing while not started.
  void LogMessage(LogType type, const std::string& message, bool addTime) override;
  void LogFileData(LogType type, const std::string& fileName) override;
  // A nested fragment of the debug log, kept at its end by DbgErrorLog and
  // the phase the run reached then.
  void StartDebugFrame();
  void EndDebugFrame(DriverState state);
  std::string GetAppDir();

  // The console, which needs no run.
  static void ShowMessage(const std::string& message);
  // Writes "zkr_kasb: " and the message as one line to standard error, where
  // a failed run tells its caller why, whatever the log levels.
  static void ShowError(const std::string& message);
  // The directory of both logs: ZKR_KASB_LOG_DIR when set, else the default.
  static std::string GetLogDir();

 private:
  int dbgLogLevel = defaultDbgLogLevel;
  int stdLogLevel = defaultStdLogLevel;
  std::unique_ptr<LogFile> stdLog;
  std::unique_ptr<LogFile> dbgLog;
  bool started = false;
  int dbgFrameCount = 0;
  std::string appName, appVersion, appDescription, appDirectory;
};

}  // namespace zkr
