// Access to the driver's configuration: one file, one section. Every query
// reads the file anew; nothing is cached and no handle stays open.
#pragma once

#include <string>

namespace zkr {

class IniFile {
 public:
  static void SetFile(const std::string& iniFile, bool performCheck);
  static void SetSection(const std::string& section, bool performCheck);
  static std::string GetFile();
  static std::string GetSection();

  // The caller's default when the file, the section or the key is missing.
  static std::string GetString(const std::string& key, const std::string& defValue);
  static int GetNumber(const std::string& key, int defValue);
  // True when the key holds a value that is not empty after trimming.
  static bool ContainsKey(const std::string& key);

 private:
  static std::string iniFile;
  static std::string section;
};

}  // namespace zkr
