// Key-by-key access to one section of an INI file: every query reads the
// file anew; nothing is cached and no handle stays open. The driver reads its
// configuration once, through ReadConfig (config/Config.h); this is the
// reader that the snapshot is held to.
#pragma once

#include <string>

namespace zkr {

class IniFile {
 public:
  void SetFile(const std::string& iniFile, bool performCheck);
  void SetSection(const std::string& section, bool performCheck);
  std::string GetFile() const;
  std::string GetSection() const;

  // The caller's default when the file, the section or the key is missing.
  std::string GetString(const std::string& key, const std::string& defValue) const;
  int GetNumber(const std::string& key, int defValue) const;
  // True when the key holds a value that is not empty after trimming.
  bool ContainsKey(const std::string& key) const;

 private:
  std::string iniFile;
  std::string section;
};

}  // namespace zkr
