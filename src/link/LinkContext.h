// What the link's modules read while they are not yet objects that carry
// it: the run's configuration and its logs. The entry point sets it for the
// run and clears it after; it is the link's one process-wide pointer.
#pragma once

#include <string>

#include "config/Config.h"
#include "log/Logger.h"

namespace zkr {

struct LinkContext {
  Config config;
  Logger* log = nullptr;  // none: nothing is logged
};

// REQUIRES: `context` outlives its use by the link, or is null.
void LinkContext_Set(const LinkContext* context);
// The run's configuration; the defaults while none is set.
Config LinkConfig();
void LinkLog(LogType type, const std::string& message, bool addTime);

// Sets the context for its own lifetime.
class ScopedLinkContext {
 public:
  explicit ScopedLinkContext(const LinkContext& context) { LinkContext_Set(&context); }
  ~ScopedLinkContext() { LinkContext_Set(nullptr); }
  ScopedLinkContext(const ScopedLinkContext&) = delete;
  ScopedLinkContext& operator=(const ScopedLinkContext&) = delete;
};

}  // namespace zkr
