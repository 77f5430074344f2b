#include "run/CommandFileRun.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "base/Commands.h"
#include "base/Common.h"
#include "base/DriverException.h"
#include "base/ErrorCodes.h"
#include "base/Globals.h"
#include "base/Scoped.h"
#include "config/Defaults.h"
#include "fiscal/FiscalCommandFile.h"
#include "link/ECR.h"
#include "posix/AtomicFile.h"
#include "posix/Signals.h"
#include "run/NextStep.h"
#include "run/RequestStore.h"
#include "run/ResultText.h"

namespace zkr {

IEcrDevice& EcrConnection_Link::Connect() {
  device_.reset();
  link_.reset();
  const EcrLinkSettings settings = EcrLinkSettings_FromConfig(config_, log_);
  link_ = std::make_unique<EcrLink>(
      settings, CommChannel_MakeTransport(CommChannel_Configured(config_), config_, log_),
      clock_);
  link_->Connect();
  device_ = std::make_unique<EcrDevice_Link>(*link_);
  return *device_;
}

void EcrConnection_Link::Disconnect() {
  if (link_)
    link_->Disconnect();
  else
    LogIoStatistics(IoStatistics(), log_);  // the configuration stopped the connection
}

// Into the current directory when the command file has no directory part.
std::string CommandFileRun_PlaceResultFile(const std::string& cmdFileName,
                                           const std::string& configuredName) {
  if (configuredName.empty()) return "";
  return Path::Combine(Path::GetDirectoryName(cmdFileName),
                       Path::GetFileName(configuredName));
}

std::string CommandFileRun_RemoveStaleResult(const std::string& resultFileName) {
  if (resultFileName.empty() || unlink(resultFileName.c_str()) == 0 || errno == ENOENT)
    return "";
  return GetSystemErrorMessage("Unable to remove old result file '" + resultFileName +
                               "'");
}

namespace {

// The temporary files beside the result file: this and six characters.
constexpr const char* tempPrefix = ".zkr_kasb.";

// Creates an empty file of a short unique name in `dir` and returns its
// descriptor, its name in `name`; -1 with errno set when none can be made.
int CreateTempFile(const std::string& dir, std::string& name) {
  std::string pattern = Path::Combine(dir, std::string(tempPrefix) + "XXXXXX");
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  int fd = mkstemp(buffer.data());
  name = buffer.data();
  return fd;
}

// Replaces the result file whole. The temporary name is short and fixed in
// length, so every name that the file system allows for the result itself
// can be written; the file gets the permissions a plain create would give
// it. Returns 0, or the errno of the failure.
int ReplaceResultFile(const std::string& fileName, const std::string& text) {
  ReplaceFailure failure;
  if (ReplaceFileAtomically(fileName, text, PlainFileMode(), DirectorySync_BestEffort,
                            failure,
                            Path::Combine(Path::GetDirectoryName(fileName), tempPrefix)))
    return 0;
  return failure.error;
}

// Raises what would keep the result file from being written at the end of
// the run, so that nothing is printed whose outcome the POS could not read:
// a directory in which no file can be created, or something at the
// result's name that cannot be replaced (a directory).
void CheckResultFileCanBeWritten(const std::string& resultFileName) {
  if (resultFileName.empty()) return;
  std::string probeName;
  ScopedFd probe(CreateTempFile(Path::GetDirectoryName(resultFileName), probeName));
  bool writable =
      probe.IsOpen() && (unlink(resultFileName.c_str()) == 0 || errno == ENOENT);
  int error = errno;
  if (probe.IsOpen()) unlink(probeName.c_str());
  if (writable) return;
  errno = error;
  throw DriverException(
      GetSystemErrorMessage("Unable to create result file '" + resultFileName + "'"), 50,
      ErrorKind_ResultFile);
}

// An error that ends the run: into both logs, and one line where the
// options say.
void ReportError(const CommandFileRunOptions& options, const std::string& message) {
  if (options.log != nullptr) options.log->LogMessage(ALL_LOGS, message, true);
  options.showError(message);
}

// Into both logs as far as they still take it; never raises.
void LogQuietly(Logger* log, const std::string& message) {
  try {
    if (log != nullptr) log->LogMessage(ALL_LOGS, message, true);
  } catch (...) {
    // Nowhere left to say it.
  }
}

// One step of the clean-up after an error: what it raises is logged and
// dropped, so that the run still writes the result of the error of record.
template <typename Step>
void CleanUpAfterError(Logger* log, const Step& step) {
  try {
    step();
  } catch (const DriverException& e) {
    LogQuietly(log, e.Message);
  } catch (...) {
    LogQuietly(log, "Unexpected error");
  }
}

// A document already done, with the register still in fiscal mode from the
// run that did it: fiscal mode is left unless KeepEcrBlocked keeps it, as
// that run would have done on success. The document's outcome is settled,
// so a failure here is only logged.
void LeaveFiscalModeAfterRepeat(IEcrDevice& link, const CommandFileRunOptions& options) {
  const EcrStatus& status = link.Status();
  if (!status.inFiscalMode || status.receiptInProgress) return;
  if (options.pass.config.keepEcrBlocked != 0) return;
  try {
    link.SendCommand(CMD_EXIT_FISCAL_MODE, BUF(), false);
  } catch (const DriverException& e) {
    if (options.log != nullptr)
      options.log->LogMessage(DBG_LOG, "Could not leave fiscal mode: " + e.Message, true);
  }
}

}  // namespace

// Writes the result file. One that cannot be written is a failed run, never
// a success: the POS would take the missing file for a run that never
// happened and send the file again. So the run ends with 101 when fiscal
// commands reached the register (the POS must look at the register first),
// with 2 when it had otherwise succeeded, and keeps its own code else.
void CommandFileRun::CreateResultFile(const std::string& resultFileName,
                                      const std::string& resultMessage,
                                      bool fiscalCommandsSent) {
  if (resultFileName.empty()) return;
  int error = ReplaceResultFile(resultFileName, resultMessage);
  if (error == 0) return;
  errno = error;
  ReportError(options_, GetSystemErrorMessage("Unable to create result file '" +
                                              resultFileName + "'"));
  failed_ = true;
  if (fiscalCommandsSent)
    state_ = STATE_CMDSENT;
  else if (state_ == STATE_READY)
    state_ = STATE_EXECUTE;
}

// What the result file says besides the body, in the new layout.
struct CommandFileRun::ResultTail {
  std::string unsettledRequest;  // named by a status query
  INT64 ownReceipt = 0;
  NextStep next = NextStep::None;
};

// Puts the header of the run's result code in front of `resultMessage`, the
// tail behind it, and writes the result file.
void CommandFileRun::WriteResult(const std::string& resultFileName,
                                 const std::string& resultMessage, const ResultTail& tail,
                                 bool oldResultFileFormat, bool fiscalCommandsSent) {
  CreateResultFile(
      resultFileName,
      ResultText_File(
          oldResultFileFormat, ExitCodeOf(state_),
          resultMessage + ResultText_Tail(oldResultFileFormat, tail.unsettledRequest,
                                          tail.ownReceipt, tail.next)),
      fiscalCommandsSent);
}

// The execution pass. Once a fiscal command may have reached the register,
// the phase says so, also when the pass fails on the way.
FiscalFileResult CommandFileRun::RunExecutionPass(const FiscalCommandFile& commands,
                                                  const FilePlan& plan, IEcrDevice& ecr,
                                                  const FiscalFileOptions& passOptions) {
  try {
    FiscalFileResult result =
        FiscalCommandProcessor_Execute(commands, plan, ecr, passOptions);
    if (ecr.FiscalCommandSent()) state_ = STATE_CMDSENT;
    return result;
  } catch (...) {
    if (ecr.FiscalCommandSent()) state_ = STATE_CMDSENT;
    throw;
  }
}

// The run has succeeded: a port that then fails to close is reported, but
// the register did what the result says.
void CommandFileRun::DisconnectAfterSuccess() {
  try {
    connection_.Disconnect();
  } catch (const DriverException& e) {
    ReportError(options_, e.Message);
    failed_ = true;
  }
}

CommandFileRunOutcome CommandFileRun::Outcome(const std::string& resultMessage) const {
  CommandFileRunOutcome outcome;
  outcome.phase = state_;
  outcome.exitCode = ExitCodeOf(state_);
  outcome.resultBody = resultMessage;
  outcome.failed = failed_;
  return outcome;
}

CommandFileRunOutcome CommandFileRun::Execute(const std::string& cmdFileName,
                                              const std::string& resultFileName) {
  const CommandFileRunOptions& options = options_;
  IEcrConnection& connection = connection_;
  std::string resultMessage;
  bool oldResultFileFormat = options.pass.config.oldResultFileFormat == 1;
  bool fiscalCommandsSent = false;  // by a run that then succeeded
  INT64 ownReceipt = 0;             // the receipt a run that succeeded closed
  bool resultFileWritable = true;
  RequestSession noRequest;
  RequestSession& request = options.request != nullptr ? *options.request : noRequest;
  ResultTail tail;
  try {
    state_ = STATE_SYNCHECK;
    FiscalCommandFile commands(cmdFileName, options.pass.settings.utf8Input);
    request.CheckFile(commands);
    if (FiscalCommandProcessor_IsOnly(commands, CommandRole::Exit)) return Outcome("");
    state_ = STATE_EXECUTE;
    ThrowIfInterrupted();  // a signal while starting or reading the file
    const bool statusQuery = FiscalCommandProcessor_IsOnly(commands, CommandRole::Status);
    // A request in doubt on this register is decided from what the register
    // shows: no other file may change that before the request's resend,
    // except the status query, which names it and sends nothing.
    tail.unsettledRequest = RequestStore_UnsettledRequest(
        RequestStore_PortKey(options.pass.config), options.log);
    if (tail.unsettledRequest == request.Id()) tail.unsettledRequest.clear();
    if (!tail.unsettledRequest.empty() && !statusQuery)
      throw DriverException(
          "Request ID on this register is not settled - send it again or give it up",
          ERR_REQUEST_UNSETTLED);
    IEcrDevice& link = connection.Connect();
    state_ = STATE_SYNCHECK;
    EcrDevice_DryRun checkPass(link);
    const FilePlan plan = FiscalCommandProcessor_Check(commands, checkPass, options.pass);
    state_ = STATE_EXECUTE;
    if (request.Settle(link, checkPass.Commands(), oldResultFileFormat, resultMessage)) {
      // Done by an earlier call: nothing is sent again. A run stopped after
      // the document ran may have left fiscal mode on; the register is left
      // as the file's own run would have left it.
      LeaveFiscalModeAfterRepeat(link, options);
      state_ = STATE_READY;
      CleanUpAfterError(options.log, [&] { connection.Disconnect(); });
      tail.ownReceipt = request.OwnReceipt();
      WriteResult(resultFileName, resultMessage, tail, oldResultFileFormat, false);
      return Outcome(resultMessage);
    }
    EcrDevice_Request ecr(link, request);  // keeps the request's record as the run goes
    FiscalFileOptions passOptions = options.pass;
    passOptions.resumes = request.ResumeFrom() > 0 || request.ResumeInReceipt();
    passOptions.resumeInReceipt = request.ResumeInReceipt();
    passOptions.keepFiscalModeInReceipt = request.Active();
    ThrowIfInterrupted();
    try {
      CheckResultFileCanBeWritten(resultFileName);
    } catch (DriverException&) {
      resultFileWritable = false;
      throw;
    }
    SuccessShape shape;
    shape.statusQuery = statusQuery;
    shape.unsettledRequest = !tail.unsettledRequest.empty();
    // What the run reports is what the register showed before fiscal mode
    // was left: once the keyboard is back the cashier may ring a receipt.
    EcrStatus reported;
    if (statusQuery) {
      reported = ecr.Status();
      // The keylock is named first: the cashier can turn it at once.
      FiscalCommandProcessor_CheckRegisterReady(reported, KeylockFirst);
      shape.receiptOpen = reported.receiptInProgress;
      shape.fiscalMode = reported.inFiscalMode;
    } else {
      const FiscalFileResult pass = RunExecutionPass(commands, plan, ecr, passOptions);
      reported = pass.closingStatusRead ? pass.closingStatus : ecr.Status();
      shape.receiptOpen = pass.receiptNotFinished;
      shape.handedToCashier = pass.receiptNotFinished && !ecr.Status().inFiscalMode;
      if (!pass.receiptNotFinished) ownReceipt = INT64(reported.receiptNumber);
    }
    resultMessage =
        ResultText_Success(oldResultFileFormat, reported, statusQuery, shape.receiptOpen);
    tail.next = NextStep_AfterSuccess(shape);
    fiscalCommandsSent = state_ == STATE_CMDSENT;
    state_ = STATE_READY;
    DisconnectAfterSuccess();
  } catch (DriverException& e) {
    state_ = PhaseAfterError(state_, ErrorKindOf(e));
    resultMessage = ResultText_Error(oldResultFileFormat, e.Message, e.ErrorCode);
    tail.next = NextStep_AfterError(e.ErrorCode, ExitCodeOf(state_), request.Active());
    failed_ = true;
    CleanUpAfterError(options.log, [&] { ReportError(options, e.Message); });
    if (e.CommandFileAtFault)
      CleanUpAfterError(options.log, [&] {
        if (options.log == nullptr) return;
        options.log->LogMessage(DBG_LOG, "Input file (" + cmdFileName + "):", true);
        options.log->LogFileData(DBG_LOG, cmdFileName);
      });
    CleanUpAfterError(options.log, [&] { connection.Disconnect(); });
  }
  request.Finish(ExitCodeOf(state_), resultMessage, ownReceipt);
  tail.ownReceipt = request.OwnReceipt();
  // A result that cannot be written has been reported already.
  if (resultFileWritable)
    WriteResult(resultFileName, resultMessage, tail, oldResultFileFormat,
                fiscalCommandsSent || state_ == STATE_CMDSENT);
  return Outcome(resultMessage);
}

CommandFileRunOutcome CommandFileRun_Execute(const std::string& cmdFileName,
                                             const std::string& resultFileName,
                                             IEcrConnection& connection,
                                             const CommandFileRunOptions& options) {
  return CommandFileRun(connection, options).Execute(cmdFileName, resultFileName);
}

CommandFileRunOutcome CommandFileRun::GiveUp(const std::string& resultFileName) {
  const CommandFileRunOptions& options = options_;
  IEcrConnection& connection = connection_;
  std::string resultMessage;
  ResultTail tail;
  const bool oldResultFileFormat = options.pass.config.oldResultFileFormat == 1;
  if (options.request == nullptr) THROW_INTERNAL_ERROR();
  RequestSession& request = *options.request;
  bool connected = false;
  try {
    state_ = STATE_EXECUTE;
    ThrowIfInterrupted();
    IEcrDevice* device = nullptr;
    if (request.GiveUpNeedsRegister()) {
      connected = true;
      device = &connection.Connect();
    }
    CheckResultFileCanBeWritten(resultFileName);
    resultMessage = request.GiveUp(device, oldResultFileFormat);
    state_ = STATE_READY;
    if (connected) DisconnectAfterSuccess();
  } catch (DriverException& e) {
    // Leaving fiscal mode is no fiscal command: nothing printed either way.
    resultMessage = ResultText_Error(oldResultFileFormat, e.Message, e.ErrorCode);
    tail.next = NextStep_AfterError(e.ErrorCode, ExitCodeOf(state_), true);
    failed_ = true;
    CleanUpAfterError(options.log, [&] { ReportError(options, e.Message); });
    if (connected) CleanUpAfterError(options.log, [&] { connection.Disconnect(); });
  }
  tail.ownReceipt = request.OwnReceipt();
  WriteResult(resultFileName, resultMessage, tail, oldResultFileFormat, false);
  return Outcome(resultMessage);
}

}  // namespace zkr
