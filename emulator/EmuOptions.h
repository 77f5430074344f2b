// The emulator's settings: what register it plays (model, protocol, line
// width, switches), where it writes its journal, state and command log, how
// it paces the line and which faults it injects. Filled from the command line.
#pragma once

#include <string>
#include <vector>

#include "base/Types.h"

namespace zkr::emu {

enum class Formatting { F7400, F6100 };

// The models the register can play, in the order of their model codes.
enum class EmuModel { ZKR7400T, ZKR7900T, ZKR4200T, ZKR4700T, ZKR6100T };

struct EmuConfig {
  bool help = false;         // --help: print the usage text and do nothing else
  bool version = false;      // --version: print the version line and do nothing else
  std::string journalPath;   // empty: the paper is not kept
  std::string statePath;     // empty: no state file
  std::string commandsPath;  // empty: no command log
  std::string linkPath;      // empty: no symbolic link
  std::string controlPath;   // empty: no control socket
  std::string pluFile;       // empty: the built-in article table
  int terminalMode = -1;     // permissions of the terminal; -1: as the system makes it
  int terminalGroup = -1;    // group of the terminal; -1: as the system makes it
  std::string paperDir;      // empty: no pictures of the documents

  Formatting formatting = Formatting::F7400;
  int networkId = 1;
  EmuModel model = EmuModel::ZKR7400T;
  int protocol = 2;
  int modelCode = 4;  // byte 0 of the status; follows model and protocol unless given raw
  bool modelCodeRaw = false;
  int keylock = 2;
  bool cashierSystem = false;
  int language = 0;
  long firstReceiptNumber = 1;
  int departments = 20;       // departments 1..N exist
  bool result50AsFF = false;  // result code 50 in the status as 0xFF instead of BCD 0x50
  std::string clock;          // fixed text for the time lines; empty: the local time

  int baud = 0;  // 0: no pacing
  int bitsPerChar = 11;
  int latencyMs = 0;  // every answer held back this long, as a USB adapter's timer does

  int waitMs = 5000;  // wait for the driver's next frame within one transfer
  int quietMs =
      50;  // a frame whose length is unknown ends when the line is quiet this long

  std::vector<std::string> faults;  // scripted, KIND@TARGET:N...
  double faultRate = 0;
  unsigned long long seed = 1;
  std::string faultKinds;    // kinds drawn by random faults; empty: the default set
  std::string faultLogPath;  // empty: faults injected are not logged
};

// Characters per printed line of the model.
int ModelLineWidth(EmuModel model);
// The model and protocol code of the status, -1 for a pair that does not exist.
int ModelCode(EmuModel model, int protocol);

// Parses argv into `config`. Returns false with `error` set when an option
// is unknown, lacks its value or has a value out of range.
bool ParseOptions(int argc, char** argv, EmuConfig& config, std::string& error);

// The usage text: every option with its value and meaning.
std::string EmuUsage();

// What --version prints: the program and the release it belongs to.
std::string EmuVersionLine();

}  // namespace zkr::emu
