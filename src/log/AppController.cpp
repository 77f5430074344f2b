#include "log/AppController.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "base/Common.h"
#include "base/DriverException.h"
#include "base/Globals.h"
#include "config/Defaults.h"

namespace zkr {

namespace {
constexpr size_t pathBufferSize = 4096;
}

std::string AppController::GetLogDir() {
  const char* dir = getenv(logDirEnvVar);
  return dir != nullptr && *dir != '\0' ? std::string(dir) : std::string(linuxLogDirPath);
}

void AppController::Start(const std::string& name, const std::string& version,
                          const std::string& description, const std::string& commandLine,
                          const Config& config) {
  appName = name;
  appVersion = version;
  appDescription = description;
  stdLogLevel = config.standardLog;
  dbgLogLevel = config.dbgErrorLog;

  // Both logs open or neither: a log opened before the other one failed is
  // closed again (and removed when it is empty). The standard log is held
  // exclusively until Stop: a run that shares the log directory waits here,
  // so no run ever cuts or splits another run's lines in either log.
  std::string logDir = GetLogDir();
  auto newStdLog = std::make_unique<LogFile>(Path::Combine(logDir, stdLogFileName), true);
  auto newDbgLog = std::make_unique<LogFile>(Path::Combine(logDir, dbgLogFileName));
  stdLog = std::move(newStdLog);
  dbgLog = std::move(newDbgLog);

  // Each fragment starts at the file's length before this run.
  dbgLog->StartFragment();
  stdLog->StartFragment();
  started = true;

  LogMessage(ALL_LOGS, "", false);
  LogMessage(ALL_LOGS,
             appName + " v" + appVersion + " started. Command line : " + commandLine,
             true);
}

void AppController::Stop(bool hadError) {
  try {
    appName.clear();
    appVersion.clear();
    appDescription.clear();
    appDirectory.clear();
    if (started) {
      // Open debug frames end first, innermost first, kept as a run that had
      // an error keeps them.
      while (dbgFrameCount > 0) EndDebugFrame(hadError ? STATE_EXECUTE : STATE_READY);
      bool saveDbg = SaveLog(DBG_LOG, hadError);
      if (saveDbg) LogMessage(STD_LOG, "Debug information saved in dbgerror.log", true);
      dbgLog->EndFragment(saveDbg);
      stdLog->EndFragment(SaveLog(STD_LOG, hadError));
    }
  } catch (...) {
    // Stopping never fails; the logs are closed below whatever happened.
  }
  dbgLog.reset();
  stdLog.reset();
  started = false;
}

bool AppController::SaveLog(LogType type, bool hadError) const {
  switch (type) {
    case STD_LOG:
      return stdLogLevel != 0;
    case DBG_LOG:
      // Level 1 keeps the debug log only of a run that had an error.
      return dbgLogLevel != 0 && (dbgLogLevel != 1 || hadError);
    default:
      THROW_INTERNAL_ERROR();
  }
}

void AppController::LogMessage(LogType type, const std::string& message, bool addTime) {
  if (!started) return;
  if (type & STD_LOG) stdLog->AddMessage(message, addTime);
  if (type & DBG_LOG) dbgLog->AddMessage(message, addTime);
}

void AppController::LogFileData(LogType type, const std::string& fileName) {
  if (!started) return;
  if (type & STD_LOG) stdLog->AddFile(fileName);
  if (type & DBG_LOG) dbgLog->AddFile(fileName);
}

void AppController::ShowMessage(const std::string& message) {
  if (message.empty()) THROW_INTERNAL_ERROR();
  fwrite(message.data(), 1, message.size(), stdout);
  fflush(stdout);
}

void AppController::ShowError(const std::string& message) {
  std::string line = std::string(DriverCommandName) + ": " + message;
  // One line, whatever the message holds.
  for (char& c : line)
    if (c == '\n' || c == '\r') c = ' ';
  line += '\n';
  fflush(stdout);
  fwrite(line.data(), 1, line.size(), stderr);
  fflush(stderr);
}

void AppController::StartDebugFrame() {
  if (!started) return;
  dbgLog->StartFragment();
  ++dbgFrameCount;
}

void AppController::EndDebugFrame(DriverState state) {
  if (!started || dbgFrameCount == 0) return;
  dbgLog->EndFragment(dbgLogLevel != 0 && (dbgLogLevel != 1 || state != STATE_READY));
  --dbgFrameCount;
}

std::string AppController::GetAppDir() {
  if (appDirectory.empty()) {
    char buffer[pathBufferSize];
    ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer);
    if (n < 0) throw DriverException(GetSystemErrorMessage("readlink() failed"), 50);
    appDirectory = Path::GetDirectoryName(std::string(buffer, size_t(n)));
  }
  return appDirectory;
}

}  // namespace zkr
