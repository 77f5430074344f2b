// The run of one command file: reading and parsing it, connecting to the
// register, the check pass, then the execution pass or the status query,
// and the result file in either layout. A run owns the phase it reached and
// returns its outcome; it owns the result file's place, its removal before a
// run and its writing after.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/Globals.h"
#include "fiscal/EcrDevice.h"
#include "fiscal/FiscalCommandProcessor.h"
#include "log/AppController.h"
#include "run/RequestSession.h"

namespace zkr {

// How the run reaches the register: connecting gives the device that both
// passes use; disconnecting closes the line, harmless when not connected,
// and raises when closing fails.
class IEcrConnection {
 public:
  virtual ~IEcrConnection() = default;
  virtual IEcrDevice& Connect() = 0;
  virtual void Disconnect() = 0;
};

// The register over a device link of its own, with the transport and the
// exchange settings the run's configuration names, on the real clock; the
// link logs to `log`.
class EcrConnection_Link : public IEcrConnection {
 public:
  EcrConnection_Link(const Config& config, Logger* log) : config_(config), log_(log) {}
  IEcrDevice& Connect() override;
  void Disconnect() override;

 private:
  const Config config_;
  Logger* const log_;
  RealClock clock_;
  std::unique_ptr<EcrLink> link_;
  std::unique_ptr<EcrDevice_Link> device_;
};

struct CommandFileRunOptions {
  // The processor's settings and the run's configuration
  // (OldResultFileFormat and the processor's keys), as the passes take them.
  FiscalFileOptions pass;
  // The run's logs; none: nothing is logged.
  Logger* log = nullptr;
  // Where an error that ends the run is said, in one line, besides the logs.
  std::function<void(const std::string& message)> showError = AppController::ShowError;
  // The run under a request ID, begun by the caller; none: no ID was given.
  RequestSession* request = nullptr;
};

// What a run ended with.
struct CommandFileRunOutcome {
  // The phase the run reached, and the exit code it gives (ExitCodeOf).
  DriverState phase = STATE_READY;
  int exitCode = 0;
  // The result file's text after its header line ("" for an EXIT-only file).
  std::string resultBody;
  // An error was reported (in the logs and where the options say).
  bool failed = false;
};

// One run of one file (or of a give-up). It owns the phase the run
// reaches, which decides its exit code.
class CommandFileRun {
 public:
  CommandFileRun(IEcrConnection& connection, const CommandFileRunOptions& options)
      : connection_(connection), options_(options) {}
  CommandFileRun(const CommandFileRun&) = delete;
  CommandFileRun& operator=(const CommandFileRun&) = delete;

  // Runs the file against the register and writes the result file (none
  // when `resultFileName` is empty, and none for a file whose only command
  // is EXIT). Returns the outcome also when the run failed. Nothing is sent
  // when the result's place cannot take the file (it is tried before the
  // first command); what fails while an error is handled, or while the line
  // is closed after success, is logged and does not change the outcome.
  // What is no DriverException (a fault of the driver) is let through.
  CommandFileRunOutcome Execute(const std::string& cmdFileName,
                                const std::string& resultFileName);
  // Gives up the request of `options.request` (--give-up): connects only
  // when its record leaves the outcome in doubt, hands a receipt it left
  // open in fiscal mode to the cashier, settles the record and writes the
  // result (exit 0; 2 when the register cannot be reached or the record not
  // written, the record then unchanged).
  // REQUIRES: options.request is begun with the request's ID.
  CommandFileRunOutcome GiveUp(const std::string& resultFileName);
  // The phase reached so far; after Execute let an error through, the one it
  // stopped in (STATE_CMDSENT once fiscal commands may have gone out).
  DriverState Phase() const { return state_; }

 private:
  struct ResultTail;
  void CreateResultFile(const std::string& resultFileName,
                        const std::string& resultMessage, bool fiscalCommandsSent);
  void WriteResult(const std::string& resultFileName, const std::string& resultMessage,
                   const ResultTail& tail, bool oldResultFileFormat,
                   bool fiscalCommandsSent);
  FiscalFileResult RunExecutionPass(const FiscalCommandFile& commands,
                                    const FilePlan& plan, IEcrDevice& ecr,
                                    const FiscalFileOptions& passOptions);
  void DisconnectAfterSuccess();
  CommandFileRunOutcome Outcome(const std::string& resultMessage) const;

  IEcrConnection& connection_;
  const CommandFileRunOptions& options_;
  DriverState state_ = STATE_READY;
  bool failed_ = false;  // an error was reported
};

// A run of its own: CommandFileRun(connection, options).Execute(...).
CommandFileRunOutcome CommandFileRun_Execute(const std::string& cmdFileName,
                                             const std::string& resultFileName,
                                             IEcrConnection& connection,
                                             const CommandFileRunOptions& options = {});

// The result file's place: only the file name of the configured value
// counts, and the result goes beside the command file. "" when none is
// configured.
std::string CommandFileRun_PlaceResultFile(const std::string& cmdFileName,
                                           const std::string& configuredName);

// Removes what an earlier run left at the result file's place, so that a
// run which ends without writing a result never passes off the old outcome
// as its own. Returns why that failed; "" when nothing is left there.
std::string CommandFileRun_RemoveStaleResult(const std::string& resultFileName);

}  // namespace zkr
