// Parses one command line and takes every parameter out again.
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/DriverException.h"
#include "fiscal/FiscalCommand.h"

using namespace zkr;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Built with an explicit size because the input has no terminator and may contain zero bytes.
  std::string line(reinterpret_cast<const char*>(data), size);
  try {
    FiscalCommand cmd(line);
    cmd.GetCommand();
    // A DriverException at one name skips the remaining names and the count as well.
    for (const char* name : {"NAME", "PRICE", "QNTY", "AMOUNT", "DEPTNR", "TEXT"})
      if (cmd.ParameterExists(name)) cmd.ExtractParameter(name);
    cmd.GetParameterCount();
  } catch (const DriverException&) {
  }
  return 0;
}
