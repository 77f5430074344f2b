// Entry point of the driver: what a process needs around the run of one
// command file (CommandFileRun) or a server mode: signals, the
// configuration file, the logs, the single-instance guard, the command line,
// and the exit with the code of the phase the run reached.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/ServerMode.h"
#include "base/Common.h"
#include "base/DriverException.h"
#include "base/ErrorCodes.h"
#include "base/Globals.h"
#include "base/Scoped.h"
#include "config/Defaults.h"
#include "config/DriverOptions.h"
#include "config/IniFile.h"
#include "fiscal/FiscalCommandProcessor.h"
#include "log/AppController.h"
#include "posix/LockedFile.h"
#include "posix/Signals.h"
#include "run/CommandFileRun.h"
#include "run/RequestRules.h"
#include "run/RequestSession.h"

namespace zkr {

namespace {

const std::string cmdLineErrorMessage = "Wrong command line format (use /? for help)";

// The open single-instance marker, locked exclusively for the whole run, or -1.
int markerFile = -1;

// How often the marker is opened anew when it was replaced between opening
// and locking it (another instance ending at that moment).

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

std::string UsageText() {
  std::string usage = VersionLine();
  usage += "\n";
  usage += std::string("Usage:  ") + DriverName + ".EXE cmdfile [option]\n";
  usage += "\n";
  usage += "  cmdfile - file with fiscal commands\n";
  usage += "\n";
  usage += "Posible options:\n";
  usage += "  /S   - server mode\n";
  usage += "  /S2  - server mode compatible with ZKR8800S and Omron RS2810\n";
  return usage;
}

// How the process's run ended: the phase it reached, which gives the exit
// code, and whether it reported an error, which the logs keep.
struct ProcessOutcome {
  DriverState phase = STATE_READY;
  bool hadError = false;
};

[[noreturn]] void ExitDriver(const ProcessOutcome& process) {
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
  AppController::Stop(process.hadError);
  exit(ExitCodeOf(process.phase));
}

// True when a file cannot be created for want of a writable directory.
bool IsUnwritableDirectory(int error) {
  return error == EACCES || error == EPERM || error == EROFS;
}

// True when another instance holds the marker now. Looks without taking it
// and without creating the file.
bool MarkerHeldByAnother() {
  ScopedFd fd(open(markerFileName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.IsOpen()) return false;
  return flock(fd.Get(), LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
}

// Takes the single-instance marker: opens it without following a symbolic
// link and without emptying it, then locks it. False when another instance
// holds the lock; its marker is then left exactly as it is. A working
// directory that cannot be written (a service started in /) runs without a
// marker: the lock on the serial port still keeps a second driver off the
// register, and the lock on the logs keeps runs from writing them at once.
bool AcquireMarker() {
  const std::string markerPath = markerFileName;
  // A starting instance looks at the lock for a moment (MarkerHeldByAnother),
  // so a lock refused at first is asked for again briefly before another
  // instance counts as running.
  LockedFile marker = LockOwnFile(markerPath, O_WRONLY, LockWait_Briefly);
  switch (marker.outcome) {
    case LockedFile::Locked:
      // A marker left behind by a run that crashed is simply taken over.
      if (ftruncate(marker.fd, 0) != 0) {
        // Its content means nothing; the lock is what counts.
      }
      markerFile = marker.fd;
      return true;
    case LockedFile::OpenFailed:
      if (IsUnwritableDirectory(marker.open.error)) {
        AppController::LogMessage(
            DBG_LOG,
            "Running without the single-instance marker: can't open '" + markerPath +
                "' - " + marker.open.Reason(),
            true);
        return true;
      }
      throw DriverException(
          "Can't open file '" + markerPath + "' - " + marker.open.Reason(), 50);
    case LockedFile::LockFailed:
      errno = marker.error;
      throw DriverException(GetSystemErrorMessage("Can't lock file '" + markerPath + "'"),
                            50);
    case LockedFile::HeldByAnother:
    case LockedFile::NameMoved:
      break;
  }
  return false;
}

// Continues main once the command line is read: processor settings, then
// the command file or a server mode.
void RunDispatch(ExecutionMode execMode, const std::string& cmdFileName,
                 const std::string& resultFileName, RequestSession& requestSession,
                 ProcessOutcome& process) {
  // An unknown code page stops every mode, before anything is run.
  ProcessorSettings settings = FiscalCommandProcessor_Settings();
  switch (execMode) {
    case Single: {
      EcrConnection_Link connection;
      CommandFileRunOptions options;
      options.pass.settings = settings;
      options.request = &requestSession;
      CommandFileRun run(connection, options);
      try {
        const CommandFileRunOutcome outcome = run.Execute(cmdFileName, resultFileName);
        process.phase = outcome.phase;
        process.hadError = outcome.failed;
      } catch (...) {
        process.phase = run.Phase();  // 101 stays 101, whatever got through
        throw;
      }
      break;
    }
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

// What the command line asks for. It is read before anything can wait or
// fail, and acted on once the logs are open, so that its errors are logged.
struct CommandLineRequest {
  bool showUsage = false;    // /? (or no argument) before any error
  bool showHelp = false;     // -h or --help before any error
  bool showVersion = false;  // --version before any error
  bool wrong = false;        // an unknown option, a second command file or none
  ExecutionMode execMode = Single;
  std::string cmdFileName;
  std::string requestId;  // --request-id, before the command file

  bool RunsCommandFile() const {
    return !showUsage && !showHelp && !showVersion && !wrong && execMode == Single;
  }
};

// Arguments left to right: the first help option or the first error ends
// the reading; a later mode option overrides an earlier one.
CommandLineRequest ParseCommandLine(int argc, char** argv) {
  // A process started without even a program name has no arguments either.
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
  if (args.empty()) args.push_back("/?");

  CommandLineRequest request;
  bool haveCmdFile = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (IsOption(arg)) {
      DriverOption option = DriverOption::Usage;
      if (!FindDriverOption(arg, option)) {
        request.wrong = true;
        return request;
      }
      switch (option) {
        case DriverOption::Usage:
          request.showUsage = true;
          return request;
        case DriverOption::Help:
          request.showHelp = true;
          return request;
        case DriverOption::Version:
          request.showVersion = true;
          return request;
        case DriverOption::ServerMode:
          request.execMode = ServerMode;
          break;
        case DriverOption::OldServerMode:
          request.execMode = OldServerMode;
          break;
        case DriverOption::RequestId:
          if (haveCmdFile || ++i == args.size() || !RequestId_IsValid(args[i])) {
            request.wrong = true;
            return request;
          }
          request.requestId = args[i];
          break;
      }
    } else {
      if (haveCmdFile) {
        request.wrong = true;
        return request;
      }
      request.cmdFileName = Path::Normalize(arg);
      haveCmdFile = true;
    }
  }
  request.wrong =
      !haveCmdFile || (!request.requestId.empty() && request.execMode != Single);
  return request;
}

// Start-up, command line and dispatch. Every error of this function is
// handled by main.
void Run(int argc, char** argv, ProcessOutcome& process) {
  const CommandLineRequest request = ParseCommandLine(argc, argv);
  // A health check of the installation: answered before the logs, the
  // configuration and the marker, so that it neither waits for a receipt
  // that holds them nor needs the right to write them.
  if (request.showHelp || request.showVersion) {
    AppController::ShowMessage(request.showVersion ? VersionLine() : UsageText());
    exit(0);
  }

  std::string configDirPath = linuxConfigDirPath;
  IniFile::SetFile(GetConfigFilePath(configDirPath), false);
  IniFile::SetSection(sectionName, false);
  // A missing configuration means the defaults; one that is there but cannot
  // be read would silently mean them too, so it stops the run.
  IniFile::CheckReadable();

  std::string commandLine = GetCommandLine(argc, argv);
  const std::string configuredResult = IniFile::GetString("ResultFileName", "");
  const std::string resultFileName =
      CommandFileRun_PlaceResultFile(request.cmdFileName, configuredResult);

  // Before anything can wait or fail: a run that ends without a result of
  // its own must not leave the previous run's result standing. While
  // another instance holds the marker here the result may be its own; it is
  // removed only once this run has the marker.
  const std::string staleResult = request.RunsCommandFile() ? resultFileName : "";
  bool staleResultRemoved = false;
  std::string removalFailure;
  if (!staleResult.empty() && !MarkerHeldByAnother()) {
    removalFailure = CommandFileRun_RemoveStaleResult(staleResult);
    staleResultRemoved = true;
  }

  AppController::Start(DriverName, std::string(DriverVersion) + DriverBuild,
                       DriverDescription, commandLine);

  if (!AcquireMarker()) {
    // The other instance's marker and result, and this run's log lines, all
    // stay.
    const std::string notice = "Another instance of driver is already running";
    AppController::ShowMessage(notice);
    AppController::ShowError(notice);
    exit(2);
  }
  if (!staleResultRemoved) removalFailure = CommandFileRun_RemoveStaleResult(staleResult);
  if (!removalFailure.empty()) AppController::LogMessage(DBG_LOG, removalFailure, true);

  if (request.showUsage) {
    AppController::ShowMessage(UsageText());
    ExitDriver(ProcessOutcome());
  }
  if (request.wrong) throw DriverException(cmdLineErrorMessage, 2);
  if (configuredResult.empty() && request.execMode != Single)
    throw DriverException("Unable to start server mode. Result file not specified", 2);
  // Its lock is held until the process ends (ExitDriver does not return).
  RequestSession requestSession;
  requestSession.Begin(request.requestId);

  RunDispatch(request.execMode, request.cmdFileName, resultFileName, requestSession,
              process);
}

// A failure that reached the entry point: logged, and turned into a failed
// run (exit code 2 unless the run had already got further).
void HandleFailure(const std::string& message, ProcessOutcome& process) {
  AppController::LogMessage(ALL_LOGS, message, true);
  AppController::ShowError(message);
  if (process.phase == STATE_READY) process.phase = STATE_EXECUTE;
  process.hadError = true;
}

}  // namespace

}  // namespace zkr

using namespace zkr;

int main(int argc, char** argv) {
  // SIGTERM, SIGINT and SIGHUP end the run at its next safe point.
  Signals_Install();
  ProcessOutcome process;
  try {
    Run(argc, argv, process);
  } catch (const DriverException& e) {
    HandleFailure(e.Message, process);
  } catch (...) {
    HandleFailure("Unexpected error", process);
  }
  ExitDriver(process);
}
