#include "run/CommandFileRun.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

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
#include "run/ResultText.h"

namespace zkr {

IEcrDevice& EcrConnection_Link::Connect() {
  device_.reset();
  link_.reset();
  const EcrLinkSettings settings = EcrLinkSettings_FromConfiguration();
  link_ = std::make_unique<EcrLink>(
      settings, CommChannel_MakeTransport(CommChannel_Configured()), clock_);
  link_->Connect();
  device_ = std::make_unique<EcrDevice_Link>(*link_);
  return *device_;
}

void EcrConnection_Link::Disconnect() {
  if (link_)
    link_->Disconnect();
  else
    LogIoStatistics(IoStatistics());  // the configuration stopped the connection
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
  AppController::LogMessage(ALL_LOGS, message, true);
  options.showError(message);
}

// Into both logs as far as they still take it; never raises.
void LogQuietly(const std::string& message) {
  try {
    AppController::LogMessage(ALL_LOGS, message, true);
  } catch (...) {
    // Nowhere left to say it.
  }
}

// One step of the clean-up after an error: what it raises is logged and
// dropped, so that the run still writes the result of the error of record.
template <typename Step>
void CleanUpAfterError(const Step& step) {
  try {
    step();
  } catch (const DriverException& e) {
    LogQuietly(e.Message);
  } catch (...) {
    LogQuietly("Unexpected error");
  }
}

bool IsOnlyCommand(const FiscalCommandFile& commands, const char* name) {
  return commands.GetCommandCount() == 1 && commands.GetCommand(0).GetCommand() == name;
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

// Puts the header of the run's result code in front of `resultMessage` and
// writes the result file.
void CommandFileRun::WriteResult(const std::string& resultFileName,
                                 const std::string& resultMessage,
                                 bool oldResultFileFormat, bool fiscalCommandsSent) {
  CreateResultFile(
      resultFileName,
      ResultText_File(oldResultFileFormat, ExitCodeOf(state_), resultMessage),
      fiscalCommandsSent);
}

// The execution pass. Once a fiscal command may have reached the register,
// the phase says so, also when the pass fails on the way.
FiscalFileResult CommandFileRun::RunExecutionPass(const FiscalCommandFile& commands,
                                                  const FilePlan& plan, IEcrDevice& ecr) {
  try {
    FiscalFileResult result =
        FiscalCommandProcessor_Execute(commands, plan, ecr, options_.pass);
    if (ecr.FiscalCommandSent()) state_ = STATE_CMDSENT;
    return result;
  } catch (...) {
    if (ecr.FiscalCommandSent()) state_ = STATE_CMDSENT;
    throw;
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
  bool oldResultFileFormat = options.pass.getNumber("OldResultFileFormat", 0) == 1;
  bool fiscalCommandsSent = false;  // by a run that then succeeded
  bool resultFileWritable = true;
  RequestSession noRequest;
  RequestSession& request = options.request != nullptr ? *options.request : noRequest;
  try {
    state_ = STATE_SYNCHECK;
    FiscalCommandFile commands(cmdFileName, options.pass.settings.utf8Input);
    request.CheckFile(commands);
    if (IsOnlyCommand(commands, "EXIT")) return Outcome("");
    state_ = STATE_EXECUTE;
    ThrowIfInterrupted();  // a signal while starting or reading the file
    IEcrDevice& link = connection.Connect();
    if (request.Settle(link, oldResultFileFormat, resultMessage)) {
      // Done by an earlier call: nothing is sent again.
      state_ = STATE_READY;
      CleanUpAfterError([&] { connection.Disconnect(); });
      WriteResult(resultFileName, resultMessage, oldResultFileFormat, false);
      return Outcome(resultMessage);
    }
    EcrDevice_Request ecr(link, request);  // keeps the request's record as the run goes
    state_ = STATE_SYNCHECK;
    EcrDevice_DryRun checkPass(ecr);
    const FilePlan plan = FiscalCommandProcessor_Check(commands, checkPass, options.pass);
    state_ = STATE_EXECUTE;
    ThrowIfInterrupted();
    try {
      CheckResultFileCanBeWritten(resultFileName);
    } catch (DriverException&) {
      resultFileWritable = false;
      throw;
    }
    const bool statusQuery = IsOnlyCommand(commands, "GET_STATUS");
    bool receiptNotFinished = false;
    if (statusQuery) {
      const EcrStatus& status = ecr.Status();
      // The keylock is named first: the cashier can turn it at once.
      FiscalCommandProcessor_CheckRegisterReady(status, KeylockFirst);
      receiptNotFinished = status.receiptInProgress;
    } else {
      receiptNotFinished = RunExecutionPass(commands, plan, ecr).receiptNotFinished;
    }
    resultMessage = ResultText_Success(oldResultFileFormat, ecr.Status(), statusQuery,
                                       receiptNotFinished);
    fiscalCommandsSent = state_ == STATE_CMDSENT;
    state_ = STATE_READY;
    // The run has succeeded: a port that then fails to close is reported,
    // but the register did what the result says.
    try {
      connection.Disconnect();
    } catch (const DriverException& e) {
      ReportError(options, e.Message);
      failed_ = true;
    }
  } catch (DriverException& e) {
    state_ = PhaseAfterError(state_, ErrorKindOf(e));
    resultMessage = ResultText_Error(oldResultFileFormat, e.Message, e.ErrorCode);
    failed_ = true;
    CleanUpAfterError([&] { ReportError(options, e.Message); });
    if (e.CommandFileAtFault)
      CleanUpAfterError([&] {
        AppController::LogMessage(DBG_LOG, "Input file (" + cmdFileName + "):", true);
        AppController::LogFileData(DBG_LOG, cmdFileName);
      });
    CleanUpAfterError([&] { connection.Disconnect(); });
  }
  request.Finish(ExitCodeOf(state_), resultMessage);
  // A result that cannot be written has been reported already.
  if (resultFileWritable)
    WriteResult(resultFileName, resultMessage, oldResultFileFormat,
                fiscalCommandsSent || state_ == STATE_CMDSENT);
  return Outcome(resultMessage);
}

CommandFileRunOutcome CommandFileRun_Execute(const std::string& cmdFileName,
                                             const std::string& resultFileName,
                                             IEcrConnection& connection,
                                             const CommandFileRunOptions& options) {
  return CommandFileRun(connection, options).Execute(cmdFileName, resultFileName);
}

}  // namespace zkr
