// The register's side of the exchange: answers request frames, takes command
// data frames and their EOF frames, sends the fiscal status, suppresses
// repeated commands by their sequence numbers, injects faults, and keeps the
// command log and the state file. Runs until a stop signal.
#pragma once

#include <string>

#include "EmuOptions.h"

namespace zkr::emu {

// Opens the command log and writes the first state, each when asked for.
// False with `error` set when one cannot be written. Starts no thread.
bool Server_Init(const EmuConfig& config, std::string& error);
// Serves the line until a stop signal; the state file's writer runs meanwhile.
void Server_Run();
// One line of control input ("keylock 3", "fault nak@data:1", "state") from
// standard input; answers go to standard output, refusals to standard error.
void Server_Control(const std::string& line);
// The same from connection `from` of the control socket (EmuControl), or
// controlStdio: answers and refusals go back on that connection.
void Server_ControlFrom(const std::string& line, long from);

}  // namespace zkr::emu
