// Reads a whole command file from the fuzzer's bytes.
#include <cstddef>
#include <cstdint>
#include <string>

#include "MemoryFile.h"
#include "base/DriverException.h"
#include "fiscal/FiscalCommandFile.h"

using namespace zkr;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Static, so one object serves all runs of the process.
  static MemoryFile file;
  try {
    FiscalCommandFile commands(file.Hold(data, size));
    // Walks each command the reader counted; a DriverException is an accepted refusal and ends the
    // walk.
    for (int i = 0; i < commands.GetCommandCount(); ++i) {
      commands.GetCommand(i);
      commands.GetCommandLineNumber(i);
    }
  } catch (const DriverException&) {
  }
  return 0;
}
