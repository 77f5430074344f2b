#include "link/LinkContext.h"

namespace zkr {

namespace {
const LinkContext* current = nullptr;
}  // namespace

void LinkContext_Set(const LinkContext* context) { current = context; }

Config LinkConfig() { return current != nullptr ? current->config : Config(); }

void LinkLog(LogType type, const std::string& message, bool addTime) {
  if (current != nullptr && current->log != nullptr)
    current->log->LogMessage(type, message, addTime);
}

}  // namespace zkr
