#include "log/Logger.h"

namespace zkr {

namespace {
Logger* linkLogger = nullptr;
}  // namespace

void SetLinkLogger(Logger* logger) { linkLogger = logger; }

void LinkLog(LogType type, const std::string& message, bool addTime) {
  if (linkLogger != nullptr) linkLogger->LogMessage(type, message, addTime);
}

}  // namespace zkr
