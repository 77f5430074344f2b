#include "config/Config.h"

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

// A missing file means the defaults; one that is there but cannot be read
// would silently mean them too, so it is an error.
void CheckReadable(const std::string& path) {
  int error = 0;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno != ENOENT && errno != ENOTDIR) error = errno;
  } else {
    struct stat st;
    if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) error = EISDIR;
    close(fd);
  }
  if (error == 0) return;
  errno = error;
  throw DriverException(GetSystemErrorMessage("Can't read INI-file '" + path + "'"), 3);
}

// Stores the value of the selected key into the snapshot as the row says;
// an unreadable number leaves the default in place.
void ReadSelected(ini_t* fd, const ConfigKey& key, Config& config) {
  if (key.type == ConfigType::Number) {
    int value = 0;
    if (ini_readInt(fd, &value) == 0) config.*key.number = value;
    return;
  }
  char buffer[iniValueBufferSize];
  if (ini_readString(fd, buffer, sizeof buffer) >= 0) config.*key.text = buffer;
}

}  // namespace

Config::Config() {
  for (const ConfigKey& key : configKeys) {
    if (key.type == ConfigType::Number)
      this->*key.number = key.defaultNumber;
    else
      this->*key.text = key.defaultText;
  }
}

const ConfigKey* FindConfigKey(const std::string& name) {
  for (const ConfigKey& key : configKeys)
    if (ToUpper(name) == ToUpper(key.name)) return &key;
  return nullptr;
}

Config ReadConfig(const std::string& path, const std::string& section) {
  CheckReadable(path);
  Config config;
  IniHandle fd(ini_open(path.c_str(), INI_READ, nullptr));
  if (fd == nullptr || ini_locateHeading(fd.get(), section.c_str()) != 0) return config;
  for (const ConfigKey& key : configKeys)
    if (ini_locateKey(fd.get(), key.name) == 0) ReadSelected(fd.get(), key, config);
  return config;
}

}  // namespace zkr
