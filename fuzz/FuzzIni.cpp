// Parses the fuzzer's bytes as the configuration file and reads keys of
// every kind from it.
#include <cstddef>
#include <cstdint>
#include <string>

#include "MemoryFile.h"
#include "config/IniFile.h"

using namespace zkr;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static MemoryFile file;
  IniFile::SetFile(file.Hold(data, size), false);
  IniFile::SetSection("ZKR_KASB", false);
  IniFile::GetString("ComSettings", "");
  IniFile::GetNumber("ComNumber", 0);
  IniFile::ContainsKey("IpAddress");
  return 0;
}
