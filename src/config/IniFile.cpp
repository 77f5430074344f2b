#include "config/IniFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "base/Common.h"
#include "base/DriverException.h"
#include "config/ini.h"

namespace zkr {

namespace {

IniHandle Open(const std::string& path) {
  return IniHandle(ini_open(path.c_str(), INI_READ, nullptr));
}

// The parsed file with `key` of `section` selected, or none when the file,
// the section or the key is missing.
IniHandle OpenKey(const std::string& path, const std::string& section,
                  const std::string& key) {
  IniHandle fd = Open(path);
  if (fd == nullptr || ini_locateHeading(fd.get(), section.c_str()) != 0 ||
      ini_locateKey(fd.get(), key.c_str()) != 0)
    return nullptr;
  return fd;
}

}  // namespace

void IniFile::SetFile(const std::string& iniFile, bool performCheck) {
  if (performCheck && !FileExists(iniFile))
    throw DriverException("INI-file '" + iniFile + "' not found", 3);
  this->iniFile = iniFile;
}

void IniFile::SetSection(const std::string& section, bool performCheck) {
  if (performCheck) {
    IniHandle fd = Open(iniFile);
    if (fd == nullptr || ini_locateHeading(fd.get(), section.c_str()) != 0)
      throw DriverException("INI-file section [" + section + "] not found", 3);
  }
  this->section = section;
}

std::string IniFile::GetFile() const { return iniFile; }
std::string IniFile::GetSection() const { return section; }

std::string IniFile::GetString(const std::string& key,
                               const std::string& defValue) const {
  IniHandle fd = OpenKey(iniFile, section, key);
  if (fd == nullptr) return defValue;
  char buffer[iniValueBufferSize];
  if (ini_readString(fd.get(), buffer, sizeof buffer) < 0) return defValue;
  return buffer;
}

int IniFile::GetNumber(const std::string& key, int defValue) const {
  IniHandle fd = OpenKey(iniFile, section, key);
  int value = defValue;
  // A value that is empty or does not start with a number keeps the default.
  if (fd == nullptr || ini_readInt(fd.get(), &value) != 0) return defValue;
  return value;
}

bool IniFile::ContainsKey(const std::string& key) const {
  return !GetString(key, "").empty();
}

}  // namespace zkr
