// The driver as a process, all but installing the signals and exiting: the
// configuration read once, the logs, the single-instance marker, the command
// line, the run of one command file (or a server mode) and the exit code of
// the phase the run reached.
#pragma once

#include <string>
#include <vector>

#include "base/Globals.h"

namespace zkr {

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
  bool giveUp = false;    // --give-up: with --request-id and no command file

  // A command file, or a give-up, which writes a result as a file does.
  bool RunsCommandFile() const {
    return !showUsage && !showHelp && !showVersion && !wrong && execMode == Single;
  }
};

// The arguments after the program's name, left to right: the first help
// option or the first error ends the reading; a later mode option overrides
// an earlier one. No arguments at all ask for the usage.
CommandLineRequest ParseCommandLine(std::vector<std::string> args);

// The command line as logged: the program in double quotes, then every
// argument after one blank, as typed.
std::string GetCommandLine(int argc, char** argv);

// The first line of the usage, and all that --version prints.
std::string VersionLine();
// The whole text that /? shows.
std::string UsageText();

// Runs the process's one request and returns its exit code: 0, 1, 2 or 101.
// REQUIRES: the signals are installed (Signals_Install).
int Driver_Run(int argc, char** argv);

}  // namespace zkr
