// Where every module writes what it logs: the standard log, the debug log or
// both. The run's logs (AppController) are one; whoever logs is handed one
// and never finds it by itself.
#pragma once

#include <string>

namespace zkr {

enum LogType { STD_LOG = 1, DBG_LOG = 2, ALL_LOGS = 3 };

class Logger {
 public:
  virtual ~Logger() = default;
  // One line, with the time in front when `addTime`.
  virtual void LogMessage(LogType type, const std::string& message, bool addTime) = 0;
  // A text file, one tab-indented line per line that is not blank.
  virtual void LogFileData(LogType type, const std::string& fileName) = 0;
};

// One line to `log`, when there is one.
inline void LogTo(Logger* log, LogType type, const std::string& message, bool addTime) {
  if (log != nullptr) log->LogMessage(type, message, addTime);
}

// Keeps nothing: for what runs without logs (tests, fuzz targets).
class NullLogger : public Logger {
 public:
  void LogMessage(LogType, const std::string&, bool) override {}
  void LogFileData(LogType, const std::string&) override {}
};

}  // namespace zkr
