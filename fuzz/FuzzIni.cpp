// Parses the fuzzer's bytes as the configuration file and reads keys of
// every kind from it.
#include <cstddef>
#include <cstdint>
#include <string>

#include "MemoryFile.h"
#include "config/Config.h"
#include "config/IniFile.h"

using namespace zkr;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static MemoryFile file;
  const std::string path = file.Hold(data, size);
  // The snapshot a run reads, and the key-by-key reader it is held to.
  ReadConfig(path);
  IniFile ini;
  ini.SetFile(path, false);
  ini.SetSection("ZKR_KASB", false);
  ini.GetString("ComSettings", "");
  ini.GetNumber("ComNumber", 0);
  ini.ContainsKey("IpAddress");
  return 0;
}
