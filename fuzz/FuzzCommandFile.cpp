// Reads a whole command file from the fuzzer's bytes.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "DriverException.h"
#include "FiscalCommandFile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path =
      "/tmp/zkr_fuzz_cmd_" + std::to_string(getpid()) + ".txt";
  FILE* file = fopen(path.c_str(), "wb");
  if (file == nullptr) return 0;
  fwrite(data, 1, size, file);
  fclose(file);
  try {
    FiscalCommandFile commands(path);
    for (int i = 0; i < commands.GetCommandCount(); ++i) {
      commands.GetCommand(i);
      commands.GetCommandLineNumber(i);
    }
  } catch (const DriverException&) {
  }
  return 0;
}
