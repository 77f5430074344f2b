#include "app/Driver.h"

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
#include "config/Config.h"
#include "config/Defaults.h"
#include "config/DriverOptions.h"
#include "fiscal/FiscalCommandProcessor.h"
#include "log/AppController.h"
#include "posix/LockedFile.h"
#include "run/CommandFileRun.h"
#include "run/RequestRules.h"
#include "run/RequestSession.h"

namespace zkr {

namespace {

constexpr const char* cmdLineErrorMessage = "Wrong command line format (use /? for help)";

std::string GetConfigFilePath(const std::string& configDirPath) {
  const char* path = getenv(iniPathEnvVar);
  if (path != nullptr && *path != '\0') return path;
  return Path::Combine(configDirPath, iniFileName);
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
bool AcquireMarker(int& markerFile, Logger& log) {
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
        log.LogMessage(DBG_LOG,
                       "Running without the single-instance marker: can't open '" +
                           markerPath + "' - " + marker.open.Reason(),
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

// How the process's run ended: the phase it reached, which gives the exit
// code, and whether it reported an error, which the logs keep.
struct ProcessOutcome {
  DriverState phase = STATE_READY;
  bool hadError = false;
};

// Runs the command file (or the give-up) and keeps its outcome; the phase
// of a run that let an error through stays what it reached (101 stays 101).
void RunCommandFile(bool giveUp, const std::string& cmdFileName,
                    const std::string& resultFileName, const Config& config,
                    const ProcessorSettings& settings, AppController& logs,
                    RequestSession& requestSession, ProcessOutcome& process) {
  EcrConnection_Link connection(config, &logs);
  CommandFileRunOptions options;
  options.pass.settings = settings;
  options.pass.config = config;
  options.log = &logs;
  options.request = &requestSession;
  CommandFileRun run(connection, options);
  try {
    const CommandFileRunOutcome outcome =
        giveUp ? run.GiveUp(resultFileName) : run.Execute(cmdFileName, resultFileName);
    process.phase = outcome.phase;
    process.hadError = outcome.failed;
  } catch (...) {
    process.phase = run.Phase();
    throw;
  }
}

// Continues main once the command line is read: the command file, the
// give-up or a server mode.
void RunDispatch(ExecutionMode execMode, bool giveUp, const std::string& cmdFileName,
                 const std::string& resultFileName, const Config& config,
                 AppController& logs, RequestSession& requestSession,
                 ProcessOutcome& process) {
  // An unknown code page stops every mode, before anything is run.
  const ProcessorSettings settings =
      FiscalCommandProcessor_Settings(config.cashierNumber, config.codePage);
  if (giveUp || execMode == Single) {
    RunCommandFile(giveUp, cmdFileName, resultFileName, config, settings, logs,
                   requestSession, process);
    return;
  }
  switch (execMode) {
    case Single:
      break;
    case ServerMode:
      ExecuteServerMode(cmdFileName, resultFileName, false, logs);
      break;
    case OldServerMode:
      ExecuteServerMode(cmdFileName, resultFileName, true, logs);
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

// How Run ended.
enum class RunEnd {
  Ran,              // the run is over: the marker and the logs are to be let go
  AnotherInstance,  // exit code 2 at once, the log lines kept
  Answered,         // --help or --version: exit code 0, nothing else touched
};

// Start-up, command line and dispatch. Every error of this function is
// handled by Driver_Run.
RunEnd Run(int argc, char** argv, int& markerFile, AppController& logs,
           RequestSession& requestSession, ProcessOutcome& process) {
  // A process started without even a program name has no arguments either.
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
  const CommandLineRequest request = ParseCommandLine(args);
  // A health check of the installation: answered before the logs, the
  // configuration and the marker, so that it neither waits for a receipt
  // that holds them nor needs the right to write them.
  if (request.showHelp || request.showVersion) {
    AppController::ShowMessage(request.showVersion ? VersionLine() : UsageText());
    return RunEnd::Answered;
  }

  std::string configDirPath = linuxConfigDirPath;
  // Read once: every rule of this run sees the same values.
  const Config config = ReadConfig(GetConfigFilePath(configDirPath));

  std::string commandLine = GetCommandLine(argc, argv);
  const std::string& configuredResult = config.resultFileName;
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

  logs.Start(DriverName, std::string(DriverVersion) + DriverBuild, DriverDescription,
             commandLine, config);

  if (!AcquireMarker(markerFile, logs)) {
    // The other instance's marker and result, and this run's log lines, all
    // stay.
    const std::string notice = "Another instance of driver is already running";
    AppController::ShowMessage(notice);
    AppController::ShowError(notice);
    return RunEnd::AnotherInstance;
  }
  if (!staleResultRemoved) removalFailure = CommandFileRun_RemoveStaleResult(staleResult);
  if (!removalFailure.empty()) logs.LogMessage(DBG_LOG, removalFailure, true);

  if (request.showUsage) {
    AppController::ShowMessage(UsageText());
    return RunEnd::Ran;
  }
  if (request.wrong) throw DriverException(cmdLineErrorMessage, 2);
  if (configuredResult.empty() && request.execMode != Single)
    throw DriverException("Unable to start server mode. Result file not specified", 2);
  requestSession.Begin(request.requestId, config, logs);

  RunDispatch(request.execMode, request.giveUp, request.cmdFileName, resultFileName,
              config, logs, requestSession, process);
  return RunEnd::Ran;
}

// A failure that reached the entry point: logged, and turned into a failed
// run (exit code 2 unless the run had already got further).
void HandleFailure(const std::string& message, Logger& log, ProcessOutcome& process) {
  log.LogMessage(ALL_LOGS, message, true);
  AppController::ShowError(message);
  if (process.phase == STATE_READY) process.phase = STATE_EXECUTE;
  process.hadError = true;
}

// Ends the run: the marker goes, the logs keep or cut this run's lines, and
// the phase gives the exit code.
int FinishRun(int& markerFile, AppController& logs, const ProcessOutcome& process) {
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
  logs.Stop(process.hadError);
  return ExitCodeOf(process.phase);
}

}  // namespace

std::string GetCommandLine(int argc, char** argv) {
  std::string commandLine = std::string("\"") + (argc > 0 ? argv[0] : "") + "\"";
  for (int i = 1; i < argc; ++i) commandLine += std::string(" ") + argv[i];
  return commandLine;
}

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

CommandLineRequest ParseCommandLine(std::vector<std::string> args) {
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
        case DriverOption::GiveUp:
          request.giveUp = true;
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
  if (request.giveUp)
    request.wrong =
        haveCmdFile || request.requestId.empty() || request.execMode != Single;
  else
    request.wrong =
        !haveCmdFile || (!request.requestId.empty() && request.execMode != Single);
  return request;
}

int Driver_Run(int argc, char** argv) {
  // The request's lock is held until the process ends: the session goes
  // last, after the marker and the logs.
  RequestSession requestSession;
  int markerFile = -1;  // the open marker, locked for the whole run, or -1
  AppController logs;
  ProcessOutcome process;
  RunEnd end = RunEnd::Ran;
  try {
    end = Run(argc, argv, markerFile, logs, requestSession, process);
  } catch (const DriverException& e) {
    HandleFailure(e.Message, logs, process);
  } catch (...) {
    HandleFailure("Unexpected error", logs, process);
  }
  switch (end) {
    case RunEnd::AnotherInstance:
      // Its logs close without ending their fragments: its lines stay.
      return 2;
    case RunEnd::Answered:
      return 0;
    case RunEnd::Ran:
      break;
  }
  return FinishRun(markerFile, logs, process);
}

}  // namespace zkr
