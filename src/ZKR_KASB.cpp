// Entry point of the driver: configuration file, logs, the single-instance
// guard and the command line, then the run dispatch; the process ends in
// ExitDriver with the exit code of the phase the run reached.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "AppController.h"
#include "Common.h"
#include "Defaults.h"
#include "DriverException.h"
#include "Globals.h"
#include "IniFile.h"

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

void ShowUsage() {
  std::string usage = std::string(DriverName) + " version " + DriverVersion +
                      DriverBuild + " for " + DriverOS + "  (Compiled: " + __DATE__ +
                      " " + __TIME__ + ")\n";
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
  AppController::Stop();
  if (markerFile >= 0) {
    // The name is removed while the lock is still held: an instance that
    // opened this file meanwhile takes the lock only after the name is gone,
    // sees that, and starts over on a new file. So no instance ever removes
    // a marker that another instance holds.
    DeleteFile(markerFileName);
    close(markerFile);
    markerFile = -1;
  }
  int exitCode = STATE_EXECUTE;
  try {
    exitCode = GetPRC();
  } catch (const DriverException&) {
    exitCode = 2;  // an unknown state is a failure outside the run
  }
  exit(exitCode);
}

// Takes the single-instance marker: opens it without following a symbolic
// link and without emptying it, then locks it. False when another instance
// holds the lock; its marker is then left exactly as it is.
bool AcquireMarker() {
  const std::string markerPath = markerFileName;
  for (int attempt = 0; attempt < markerAttempts; ++attempt) {
    int fd = open(markerFileName, O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0)
      throw DriverException(GetSystemErrorMessage("Can't open file '" + markerPath + "'"),
                            50);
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

// The run of a command file or of a server mode, chosen by `execMode`.
void RunDispatch([[maybe_unused]] ExecutionMode execMode,
                 [[maybe_unused]] const std::string& cmdFileName,
                 [[maybe_unused]] const std::string& resultFileName) {
  // Not yet built: the driver ends successfully after its command line.
}

// Start-up, command line and dispatch. Every error of this function is
// handled by main.
void Run(int argc, char** argv) {
  std::string configDirPath = linuxConfigDirPath;
  IniFile::SetFile(GetConfigFilePath(configDirPath), false);
  IniFile::SetSection(sectionName, false);

  std::string commandLine = GetCommandLine(argc, argv);
  AppController::Start(DriverName, std::string(DriverVersion) + DriverBuild,
                       DriverDescription, commandLine);

  if (!AcquireMarker()) {
    // The other instance's marker and this run's log lines both stay.
    AppController::ShowMessage("Another instance of driver is already running");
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
    if (!arg.empty() && (arg[0] == '/' || arg[0] == '-')) {
      std::string cmdLineSwitch = ToUpper(arg.substr(1));
      if (cmdLineSwitch == "?") {
        ShowUsage();
        ExitDriver();
      } else if (cmdLineSwitch == "S2") {
        execMode = OldServerMode;
      } else if (cmdLineSwitch == "S") {
        execMode = ServerMode;
      } else {
        throw DriverException(cmdLineErrorMessage, 2);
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
  AppController::LogMessage(ALL_LOGS, message, true);
  if (State == STATE_READY) State = STATE_EXECUTE;
  noErrors = false;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    Run(argc, argv);
  } catch (const DriverException& e) {
    HandleFailure(e.Message);
  } catch (...) {
    HandleFailure("Unexpected error");
  }
  ExitDriver();
}
