// Parses the fuzzer's bytes as the configuration file and reads keys of
// every kind from it.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "IniFile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path =
      "/tmp/zkr_fuzz_ini_" + std::to_string(getpid()) + ".ini";
  FILE* file = fopen(path.c_str(), "wb");
  if (file == nullptr) return 0;
  fwrite(data, 1, size, file);
  fclose(file);
  IniFile::SetFile(path, false);
  IniFile::SetSection("ZKR_KASB", false);
  IniFile::GetString("ComSettings", "");
  IniFile::GetNumber("ComNumber", 0);
  IniFile::ContainsKey("IpAddress");
  return 0;
}
