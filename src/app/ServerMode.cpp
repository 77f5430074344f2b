#include "app/ServerMode.h"

#include "log/AppController.h"

namespace zkr {

namespace {

void RunOldServerMode(const std::string& /*requestFileTemplate*/,
                      const std::string& /*resultFileTemplate*/, Logger& log) {
  log.LogMessage(DBG_LOG, "Old server mode started", true);
  log.LogMessage(DBG_LOG, "Old server mode finished", true);
}

void RunNewServerMode(const std::string& /*requestFileTemplate*/,
                      const std::string& /*resultFileTemplate*/, Logger& log) {
  log.LogMessage(DBG_LOG, "Server mode started", true);
  log.LogMessage(DBG_LOG, "Server mode finished", true);
}

}  // namespace

void ExecuteServerMode(const std::string& requestFileTemplate,
                       const std::string& resultFileTemplate, bool oldServerMode,
                       Logger& log) {
  // The run succeeds, yet nothing is run: a caller that expected receipts
  // must be told, where a successful run otherwise writes nothing.
  AppController::ShowError(serverModeNotice);
  if (oldServerMode)
    RunOldServerMode(requestFileTemplate, resultFileTemplate, log);
  else
    RunNewServerMode(requestFileTemplate, resultFileTemplate, log);
}

}  // namespace zkr
