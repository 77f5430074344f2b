// The server-mode entries (/S and /S2). On this platform a server mode only
// marks itself in the debug log: it reads no request file and leaves the
// register alone.
#pragma once

#include <string>

// Sets serverMode, then runs the old (/S2) or the new (/S) server mode.
void ExecuteServerMode(const std::string& requestFileTemplate,
                       const std::string& resultFileTemplate, bool oldServerMode);

void RunOldServerMode(const std::string& requestFileTemplate,
                      const std::string& resultFileTemplate);
void RunNewServerMode(const std::string& requestFileTemplate,
                      const std::string& resultFileTemplate);
