// The server-mode entries (/S and /S2). On this platform a server mode only
// marks itself in the debug log and says so on standard error: it reads no
// request file and leaves the register alone.
#pragma once

#include <string>

#include "log/Logger.h"

namespace zkr {

// The one line on standard error of a server-mode run (after "zkr_kasb: ").
constexpr const char* serverModeNotice =
    "Server modes /S and /S2 do nothing on this platform: no command file is run";

// Writes serverModeNotice to standard error, then runs the
// old (/S2) or the new (/S) server mode.
void ExecuteServerMode(const std::string& requestFileTemplate,
                       const std::string& resultFileTemplate, bool oldServerMode,
                       Logger& log);

}  // namespace zkr
