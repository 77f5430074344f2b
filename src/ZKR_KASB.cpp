// Entry point of the driver: configuration file, logs, the single-instance
// guard and the command line, then the run of one command file with its
// result file (or a server mode); the process ends in ExitDriver with the
// exit code of the phase the run reached.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "AppController.h"
#include "Commands.h"
#include "Common.h"
#include "Defaults.h"
#include "DriverException.h"
#include "DriverOptions.h"
#include "ECR.h"
#include "EcrDevice.h"
#include "FiscalCommandFile.h"
#include "FiscalCommandProcessor.h"
#include "Globals.h"
#include "IniFile.h"
#include "Scoped.h"
#include "ServerMode.h"
#include "Signals.h"

namespace {

const std::string cmdLineErrorMessage = "Wrong command line format (use /? for help)";

// The open single-instance marker, locked exclusively for the whole run, or -1.
int markerFile = -1;

// How often the marker is opened anew when it was replaced between opening
// and locking it (another instance ending at that moment).
constexpr int markerAttempts = 10;

std::string GetConfigFilePath(const std::string& configDirPath) {
  const char* path = getenv(iniPathEnvVar);
  if (path != nullptr && *path != '\0') return path;
  return Path::Combine(configDirPath, iniFileName);
}

// The command line as logged: the program in double quotes, then every
// argument after one blank, as typed.
std::string GetCommandLine(int argc, char** argv) {
  std::string commandLine = std::string("\"") + (argc > 0 ? argv[0] : "") + "\"";
  for (int i = 1; i < argc; ++i) commandLine += std::string(" ") + argv[i];
  return commandLine;
}

// The first line of the usage, and all that --version prints.
std::string VersionLine() {
  return std::string(DriverName) + " version " + DriverVersion + DriverBuild + " for " +
         DriverOS + "  (Compiled: " + __DATE__ + " " + __TIME__ + ")\n";
}

void ShowUsage() {
  std::string usage = VersionLine();
  usage += "\n";
  usage += std::string("Usage:  ") + DriverName + ".EXE cmdfile [option]\n";
  usage += "\n";
  usage += "  cmdfile - file with fiscal commands\n";
  usage += "\n";
  usage += "Posible options:\n";
  usage += "  /S   - server mode\n";
  usage += "  /S2  - server mode compatible with ZKR8800S and Omron RS2810\n";
  AppController::ShowMessage(usage);
}

// The process result code of the phase the run reached.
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

[[noreturn]] void ExitDriver() {
  // The marker goes before the logs: a run in the same directory that waits
  // for the logs must find it free once it has them.
  if (markerFile >= 0) {
    // The name is removed while the lock is still held: an instance that
    // opened this file meanwhile takes the lock only after the name is gone,
    // sees that, and starts over on a new file. So no instance ever removes
    // a marker that another instance holds.
    DeleteFile(markerFileName);
    close(markerFile);
    markerFile = -1;
  }
  AppController::Stop();
  int exitCode = STATE_EXECUTE;
  try {
    exitCode = GetPRC();
  } catch (const DriverException&) {
    exitCode = 2;  // an unknown state is a failure outside the run
  }
  exit(exitCode);
}

// True when a file cannot be created for want of a writable directory.
bool IsUnwritableDirectory(int error) {
  return error == EACCES || error == EPERM || error == EROFS;
}

// Takes the single-instance marker: opens it without following a symbolic
// link and without emptying it, then locks it. False when another instance
// holds the lock; its marker is then left exactly as it is. A working
// directory that cannot be written (a service started in /) runs without a
// marker: the lock on the serial port still keeps a second driver off the
// register, and the lock on the logs keeps runs from writing them at once.
bool AcquireMarker() {
  const std::string markerPath = markerFileName;
  for (int attempt = 0; attempt < markerAttempts; ++attempt) {
    OwnFile marker = OpenOwnFile(markerPath, O_WRONLY);
    if (marker.fd < 0 && IsUnwritableDirectory(marker.error)) {
      AppController::LogMessage(
          DBG_LOG,
          "Running without the single-instance marker: can't open '" + markerPath +
              "' - " + marker.Reason(),
          true);
      return true;
    }
    if (marker.fd < 0)
      throw DriverException("Can't open file '" + markerPath + "' - " + marker.Reason(),
                            50);
    int fd = marker.fd;
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
      int err = errno;
      close(fd);
      if (err == EWOULDBLOCK) return false;
      errno = err;
      throw DriverException(GetSystemErrorMessage("Can't lock file '" + markerPath + "'"),
                            50);
    }
    // The lock guards only the file that the name still names: an instance
    // that was ending may have removed it between our open and our lock.
    struct stat held, named;
    if (fstat(fd, &held) == 0 && lstat(markerFileName, &named) == 0 &&
        held.st_dev == named.st_dev && held.st_ino == named.st_ino) {
      // A marker left behind by a run that crashed is simply taken over.
      if (ftruncate(fd, 0) != 0) {
        // Its content means nothing; the lock is what counts.
      }
      markerFile = fd;
      return true;
    }
    close(fd);
  }
  return false;
}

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

bool WriteAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += size_t(n);
  }
  return true;
}

// Replaces `fileName` by a file holding exactly `text`, so that a reader sees
// either no file or the whole new one: the text goes into a temporary file in
// the same directory, is synced to disk and then renamed over the name. A
// symbolic link at the name is replaced, not followed. The temporary name is
// short and fixed in length, so every name that the file system allows for
// the result itself can be written. Returns 0, or the errno of the failure.
int ReplaceFileAtomically(const std::string& fileName, const std::string& text) {
  std::string dir = Path::GetDirectoryName(fileName);
  std::string pattern = Path::Combine(dir, ".zkr_kasb.XXXXXX");
  std::vector<char> tempName(pattern.begin(), pattern.end());
  tempName.push_back('\0');
  ScopedFd fd(mkstemp(tempName.data()));
  if (fd.Get() < 0) return errno;
  ScopedUnlink removeTemp(tempName.data());
  // The file gets the permissions a plain create would give it.
  mode_t mask = umask(0);
  umask(mask);
  if (fchmod(fd.Get(), 0666 & ~mask) != 0) return errno;
  if (!WriteAll(fd.Get(), text) || fsync(fd.Get()) != 0 || fd.Close() != 0)
    return errno != 0 ? errno : EIO;
  if (rename(tempName.data(), fileName.c_str()) != 0) return errno;
  removeTemp.Release();
  // Make the rename itself durable; a failure here changes nothing visible.
  ScopedFd dirFd(open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY));
  if (dirFd.Get() >= 0) fsync(dirFd.Get());
  return 0;
}

// Removes what an earlier run left at the result file's place, so that a
// run which ends without writing a result never passes off the old outcome
// as its own.
void RemoveStaleResultFile(const std::string& resultFileName) {
  if (resultFileName.empty()) return;
  if (unlink(resultFileName.c_str()) != 0 && errno != ENOENT)
    AppController::LogMessage(DBG_LOG,
                              GetSystemErrorMessage("Unable to remove old result file '" +
                                                    resultFileName + "'"),
                              true);
}

// An error that ends the run: into both logs, and one line on standard error.
void ReportError(const std::string& message) {
  AppController::LogMessage(ALL_LOGS, message, true);
  AppController::ShowError(message);
}

// Writes the result file. One that cannot be written is a failed run, never
// a success: the POS would take the missing file for a run that never
// happened and send the file again. So the run ends with 101 when fiscal
// commands reached the register (the POS must look at the register first),
// with 2 when it had otherwise succeeded, and keeps its own code else.
void CreateResultFile(const std::string& resultFileName, const std::string& resultMessage,
                      bool fiscalCommandsSent) {
  if (resultFileName.empty()) return;
  int error = ReplaceFileAtomically(resultFileName, resultMessage);
  if (error == 0) return;
  errno = error;
  ReportError(
      GetSystemErrorMessage("Unable to create result file '" + resultFileName + "'"));
  noErrors = false;
  if (fiscalCommandsSent)
    State = STATE_CMDSENT;
  else if (State == STATE_READY)
    State = STATE_EXECUTE;
}

bool IsOnlyCommand(const FiscalCommandFile& commands, const char* name) {
  return commands.GetCommandCount() == 1 && commands.GetCommand(0).GetCommand() == name;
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

// Runs one command file against the register and writes the result file.
// Errors become the result file's error form; only errors of the error
// handling itself leave this function.
void Execute(const std::string& cmdFileName, const std::string& resultFileName) {
  std::string resultMessage;
  bool oldResultFileFormat = IniFile::GetNumber("OldResultFileFormat", 0) == 1;
  bool fiscalCommandsSent = false;  // by a run that then succeeded
  try {
    State = STATE_SYNCHECK;
    FiscalCommandFile commands(cmdFileName, FiscalCommandProcessor_Utf8Input());
    if (IsOnlyCommand(commands, "EXIT")) {
      exitServerMode = true;
      return;
    }
    State = STATE_EXECUTE;
    ThrowIfInterrupted();  // a signal while starting or reading the file
    ConnectToEcr();
    EcrDevice_Link ecr;
    FiscalFileOptions options;
    options.serverMode = serverMode;
    State = STATE_SYNCHECK;
    EcrDevice_DryRun checkPass(ecr);
    if (FiscalCommandProcessor_Check(commands, checkPass, options).exitRequested)
      exitServerMode = true;
    State = STATE_EXECUTE;
    ThrowIfInterrupted();
    if (IsOnlyCommand(commands, "GET_STATUS")) {
      const EcrStatus& status = ECR_Status();
      if (status.keylockPosition != KEYLOCK_POSITION_REG)
        throw DriverException(
            "Incorrect keylock position. Please set keylock in REG position", 104);
      if (status.lastCommandResultCode != 0)
        throw DriverException(GetEcrErrorMessage(status.lastCommandResultCode),
                              200 + status.lastCommandResultCode);
      receiptNotFinished = status.receiptInProgress;
    } else {
      receiptNotFinished = RunExecutionPass(commands, ecr, options).receiptNotFinished;
    }
    const EcrStatus& status = ECR_Status();
    std::string receiptNumber = status.receiptNumber.ToString();
    if (oldResultFileFormat)
      resultMessage = receiptNotFinished ? "OK\nReceipt not finished"
                                         : "OK\nReceiptNo: " + receiptNumber;
    else if (receiptNotFinished)
      resultMessage = "Message=Receipt not finished\nCurrentReceiptNo=" + receiptNumber +
                      "\nSubtotal=" + status.subtotal.ToString();
    else
      resultMessage = "Message=OK\nLastReceiptNo=" + receiptNumber;
    DisconnectFromEcr();
    fiscalCommandsSent = State == STATE_CMDSENT;
    State = STATE_READY;
  } catch (DriverException& e) {
    // A signal is no fault of the command file, whatever it cut short: the
    // run did not get to the register.
    if (State == STATE_SYNCHECK && IsInterruption(e)) State = STATE_EXECUTE;
    ReportError(e.Message);
    if (e.CommandFileAtFault) {
      AppController::LogMessage(DBG_LOG, "Input file (" + cmdFileName + "):", true);
      AppController::LogFileData(DBG_LOG, cmdFileName);
    }
    if (oldResultFileFormat)
      resultMessage = e.Message;
    else
      resultMessage = "Message=" + e.Message + "\nErrorCode=" + Format("%d", e.ErrorCode);
    DisconnectFromEcr();
    noErrors = false;
  }
  if (oldResultFileFormat)
    resultMessage.insert(0, Format("%d\n", GetPRC()));
  else
    resultMessage.insert(
        0, std::string("[") + sectionName + "]\n" + Format("ResultCode=%d\n", GetPRC()));
  CreateResultFile(resultFileName, resultMessage,
                   fiscalCommandsSent || State == STATE_CMDSENT);
}

// Continues main once the command line is read: processor settings, the
// result file's place, then the command file or a server mode.
void RunDispatch(ExecutionMode execMode, const std::string& cmdFileName,
                 std::string resultFileName) {
  // Only the file name of the configured value counts; the result goes
  // beside the command file.
  if (!resultFileName.empty())
    resultFileName = Path::Combine(Path::GetDirectoryName(cmdFileName),
                                   Path::GetFileName(resultFileName));
  // Before anything can fail: a run that ends without a result of its own
  // must not leave the previous run's result standing.
  if (execMode == Single) RemoveStaleResultFile(resultFileName);
  FiscalCommandProcessor_Initialize();
  switch (execMode) {
    case Single:
      Execute(cmdFileName, resultFileName);
      break;
    case ServerMode:
      ExecuteServerMode(cmdFileName, resultFileName, false);
      break;
    case OldServerMode:
      ExecuteServerMode(cmdFileName, resultFileName, true);
      break;
  }
}

// An option starts with '-', or with '/' when nothing else in it looks like
// a path (no further '/', no '.'): /?, /S, /S2, a lone / or /X are options,
// /var/spool/pos/cmd.txt and /cmd.txt are command files.
bool IsOption(const std::string& arg) {
  if (arg.empty()) return false;
  if (arg[0] == '-') return true;
  return arg[0] == '/' && arg.find_first_of("/.", 1) == std::string::npos;
}

// Start-up, command line and dispatch. Every error of this function is
// handled by main.
void Run(int argc, char** argv) {
  std::string configDirPath = linuxConfigDirPath;
  IniFile::SetFile(GetConfigFilePath(configDirPath), false);
  IniFile::SetSection(sectionName, false);
  // A missing configuration means the defaults; one that is there but cannot
  // be read would silently mean them too, so it stops the run.
  IniFile::CheckReadable();

  std::string commandLine = GetCommandLine(argc, argv);
  AppController::Start(DriverName, std::string(DriverVersion) + DriverBuild,
                       DriverDescription, commandLine);

  if (!AcquireMarker()) {
    // The other instance's marker and this run's log lines both stay.
    const std::string notice = "Another instance of driver is already running";
    AppController::ShowMessage(notice);
    AppController::ShowError(notice);
    exit(2);
  }

  // A process started without even a program name has no arguments either.
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
  if (args.empty()) args.push_back("/?");

  ExecutionMode execMode = Single;
  std::string cmdFileName;
  bool haveCmdFile = false;
  for (const std::string& arg : args) {
    if (IsOption(arg)) {
      DriverOption option = DriverOption::Usage;
      if (!FindDriverOption(arg, option)) throw DriverException(cmdLineErrorMessage, 2);
      switch (option) {
        case DriverOption::Usage:
          ShowUsage();
          ExitDriver();
        case DriverOption::Version:
          AppController::ShowMessage(VersionLine());
          ExitDriver();
        case DriverOption::ServerMode:
          execMode = ServerMode;
          break;
        case DriverOption::OldServerMode:
          execMode = OldServerMode;
          break;
      }
    } else {
      if (haveCmdFile) throw DriverException(cmdLineErrorMessage, 2);
      cmdFileName = Path::Normalize(arg);
      haveCmdFile = true;
    }
  }
  if (!haveCmdFile) throw DriverException(cmdLineErrorMessage, 2);

  std::string resultFileName = IniFile::GetString("ResultFileName", "");
  if (resultFileName.empty() && (execMode == ServerMode || execMode == OldServerMode))
    throw DriverException("Unable to start server mode. Result file not specified", 2);

  RunDispatch(execMode, cmdFileName, resultFileName);
}

// A failure that reached the entry point: logged, and turned into a failed
// run (exit code 2 unless the run had already got further).
void HandleFailure(const std::string& message) {
  ReportError(message);
  if (State == STATE_READY) State = STATE_EXECUTE;
  noErrors = false;
}

}  // namespace

int main(int argc, char** argv) {
  // SIGTERM, SIGINT and SIGHUP end the run at its next safe point.
  Signals_Install();
  try {
    Run(argc, argv);
  } catch (const DriverException& e) {
    HandleFailure(e.Message);
  } catch (...) {
    HandleFailure("Unexpected error");
  }
  ExitDriver();
}
