#include "run/CommandFileRun.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>
#include <vector>

#include "base/Common.h"
#include "base/DriverException.h"
#include "base/Globals.h"
#include "base/Scoped.h"
#include "config/Defaults.h"
#include "fiscal/FiscalCommandFile.h"
#include "link/ECR.h"
#include "posix/Signals.h"
#include "run/RequestRecord.h"

namespace zkr {

IEcrDevice& EcrConnection_Link::Connect() {
  ConnectToEcr();
  // Made after connecting: it counts the fiscal commands of this run only.
  device_ = std::make_unique<EcrDevice_Link>();
  return *device_;
}

void EcrConnection_Link::Disconnect() { DisconnectFromEcr(); }

int GetPRC() {
  switch (State) {
    case STATE_READY:
      return 0;
    case STATE_SYNCHECK:
      return 1;
    case STATE_EXECUTE:
      return 2;
    case STATE_CMDSENT:
      return 101;
  }
  THROW_INTERNAL_ERROR();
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

// Removes a file when it goes out of scope, unless released.
class ScopedUnlink {
 public:
  explicit ScopedUnlink(std::string path) : path_(std::move(path)) {}
  ~ScopedUnlink() {
    if (!path_.empty()) unlink(path_.c_str());
  }
  ScopedUnlink(const ScopedUnlink&) = delete;
  ScopedUnlink& operator=(const ScopedUnlink&) = delete;
  void Release() { path_.clear(); }

 private:
  std::string path_;
};

// Creates an empty file of a short unique name in `dir` and returns its
// descriptor, its name in `name`; -1 with errno set when none can be made.
int CreateTempFile(const std::string& dir, std::string& name) {
  std::string pattern = Path::Combine(dir, ".zkr_kasb.XXXXXX");
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  int fd = mkstemp(buffer.data());
  name = buffer.data();
  return fd;
}

// Replaces `fileName` by a file holding exactly `text`, so that a reader sees
// either no file or the whole new one: the text goes into a temporary file in
// the same directory, is synced to disk and then renamed over the name. A
// symbolic link at the name is replaced, not followed. The temporary name is
// short and fixed in length, so every name that the file system allows for
// the result itself can be written. Returns 0, or the errno of the failure.
int ReplaceFileAtomically(const std::string& fileName, const std::string& text) {
  std::string dir = Path::GetDirectoryName(fileName);
  std::string tempName;
  ScopedFd fd(CreateTempFile(dir, tempName));
  if (fd.Get() < 0) return errno;
  ScopedUnlink removeTemp(tempName);
  // The file gets the permissions a plain create would give it.
  mode_t mask = umask(0);
  umask(mask);
  if (fchmod(fd.Get(), 0666 & ~mask) != 0) return errno;
  if (!WriteAll(fd.Get(), text) || fsync(fd.Get()) != 0 || fd.Close() != 0)
    return errno != 0 ? errno : EIO;
  if (rename(tempName.c_str(), fileName.c_str()) != 0) return errno;
  removeTemp.Release();
  // Make the rename itself durable; a failure here changes nothing visible.
  ScopedFd dirFd(open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY));
  if (dirFd.Get() >= 0) fsync(dirFd.Get());
  return 0;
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
      GetSystemErrorMessage("Unable to create result file '" + resultFileName + "'"), 50);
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

// Writes the result file. One that cannot be written is a failed run, never
// a success: the POS would take the missing file for a run that never
// happened and send the file again. So the run ends with 101 when fiscal
// commands reached the register (the POS must look at the register first),
// with 2 when it had otherwise succeeded, and keeps its own code else.
void CreateResultFile(const std::string& resultFileName, const std::string& resultMessage,
                      bool fiscalCommandsSent, const CommandFileRunOptions& options) {
  if (resultFileName.empty()) return;
  int error = ReplaceFileAtomically(resultFileName, resultMessage);
  if (error == 0) return;
  errno = error;
  ReportError(options, GetSystemErrorMessage("Unable to create result file '" +
                                             resultFileName + "'"));
  noErrors = false;
  if (fiscalCommandsSent)
    State = STATE_CMDSENT;
  else if (State == STATE_READY)
    State = STATE_EXECUTE;
}

// Puts the header of the run's result code in front of `resultMessage` and
// writes the result file.
void WriteResult(const std::string& resultFileName, std::string resultMessage,
                 bool oldResultFileFormat, bool fiscalCommandsSent,
                 const CommandFileRunOptions& options) {
  if (oldResultFileFormat)
    resultMessage.insert(0, Format("%d\n", GetPRC()));
  else
    resultMessage.insert(
        0, std::string("[") + sectionName + "]\n" + Format("ResultCode=%d\n", GetPRC()));
  CreateResultFile(resultFileName, resultMessage, fiscalCommandsSent, options);
}

// The result of a run that succeeded, without its header. A status query
// in the new layout also tells whether the register is in fiscal mode: only
// there can a receipt left open be continued from the computer.
std::string SuccessBody(const EcrStatus& status, bool statusQuery,
                        bool oldResultFileFormat) {
  std::string receiptNumber = status.receiptNumber.ToString();
  if (oldResultFileFormat)
    return receiptNotFinished ? "OK\nReceipt not finished"
                              : "OK\nReceiptNo: " + receiptNumber;
  std::string body =
      receiptNotFinished
          ? "Message=Receipt not finished\nCurrentReceiptNo=" + receiptNumber +
                "\nSubtotal=" + status.subtotal.ToString()
          : "Message=OK\nLastReceiptNo=" + receiptNumber;
  if (statusQuery) body += Format("\nFiscalMode=%d", status.inFiscalMode ? 1 : 0);
  return body;
}

// The execution pass. Once a fiscal command may have reached the register,
// the phase says so, also when the pass fails on the way.
FiscalFileResult RunExecutionPass(const FiscalCommandFile& commands, IEcrDevice& ecr,
                                  const FiscalFileOptions& options) {
  try {
    FiscalFileResult result = FiscalCommandProcessor_Execute(commands, ecr, options);
    if (ecr.FiscalCommandSent()) State = STATE_CMDSENT;
    return result;
  } catch (...) {
    if (ecr.FiscalCommandSent()) State = STATE_CMDSENT;
    throw;
  }
}

}  // namespace

void CommandFileRun_Execute(const std::string& cmdFileName,
                            const std::string& resultFileName, IEcrConnection& connection,
                            const CommandFileRunOptions& options) {
  std::string resultMessage;
  bool oldResultFileFormat = options.pass.config.oldResultFileFormat == 1;
  bool fiscalCommandsSent = false;  // by a run that then succeeded
  bool resultFileWritable = true;
  try {
    State = STATE_SYNCHECK;
    FiscalCommandFile commands(cmdFileName, FiscalCommandProcessor_Utf8Input());
    RequestRun_CheckFile(commands);
    if (FiscalCommandProcessor_IsOnly(commands, CommandRole::Exit)) {
      exitServerMode = true;
      return;
    }
    State = STATE_EXECUTE;
    ThrowIfInterrupted();  // a signal while starting or reading the file
    IEcrDevice& link = connection.Connect();
    if (RequestRun_Settle(link.Status(), oldResultFileFormat, resultMessage)) {
      // Done by an earlier call: nothing is sent again.
      State = STATE_READY;
      CleanUpAfterError(options.log, [&] { connection.Disconnect(); });
      WriteResult(resultFileName, resultMessage, oldResultFileFormat, false, options);
      return;
    }
    EcrDevice_Request ecr(link);  // keeps the request's record as the run goes
    State = STATE_SYNCHECK;
    EcrDevice_DryRun checkPass(ecr);
    if (FiscalCommandProcessor_Check(commands, checkPass, options.pass).exitRequested)
      exitServerMode = true;
    State = STATE_EXECUTE;
    ThrowIfInterrupted();
    try {
      CheckResultFileCanBeWritten(resultFileName);
    } catch (DriverException&) {
      resultFileWritable = false;
      throw;
    }
    const bool statusQuery = FiscalCommandProcessor_IsOnly(commands, CommandRole::Status);
    if (statusQuery) {
      const EcrStatus& status = ecr.Status();
      // The keylock is named first: the cashier can turn it at once.
      FiscalCommandProcessor_CheckRegisterReady(status, KeylockFirst);
      receiptNotFinished = status.receiptInProgress;
    } else {
      receiptNotFinished =
          RunExecutionPass(commands, ecr, options.pass).receiptNotFinished;
    }
    resultMessage = SuccessBody(ecr.Status(), statusQuery, oldResultFileFormat);
    fiscalCommandsSent = State == STATE_CMDSENT;
    State = STATE_READY;
    // The run has succeeded: a port that then fails to close is reported,
    // but the register did what the result says.
    try {
      connection.Disconnect();
    } catch (const DriverException& e) {
      ReportError(options, e.Message);
      noErrors = false;
    }
  } catch (DriverException& e) {
    // A signal is no fault of the command file, whatever it cut short: the
    // run did not get to the register.
    if (State == STATE_SYNCHECK && IsInterruption(e)) State = STATE_EXECUTE;
    if (oldResultFileFormat)
      resultMessage = e.Message;
    else
      resultMessage = "Message=" + e.Message + "\nErrorCode=" + Format("%d", e.ErrorCode);
    noErrors = false;
    CleanUpAfterError(options.log, [&] { ReportError(options, e.Message); });
    if (e.CommandFileAtFault)
      CleanUpAfterError(options.log, [&] {
        if (options.log == nullptr) return;
        options.log->LogMessage(DBG_LOG, "Input file (" + cmdFileName + "):", true);
        options.log->LogFileData(DBG_LOG, cmdFileName);
      });
    CleanUpAfterError(options.log, [&] { connection.Disconnect(); });
  }
  RequestRun_Finish(GetPRC(), resultMessage);
  // A result that cannot be written has been reported already.
  if (resultFileWritable)
    WriteResult(resultFileName, resultMessage, oldResultFileFormat,
                fiscalCommandsSent || State == STATE_CMDSENT, options);
}

}  // namespace zkr
