// A small reader of INI files: the whole file is parsed at ini_open, then
// sections and keys are located and values read. Read-only.
#pragma once

#include <cstddef>
#include <memory>

namespace zkr {

struct ini_t;
typedef ini_t* ini_fd_t;

constexpr const char* INI_READ = "r";

// None (nullptr) when the name is empty, the mode is not INI_READ, the file
// cannot be read, holds a NUL byte before its end (0x1A or the file's end), or
// is 4 GiB or larger (then "INI file is too large" goes to standard output).
// There is no comment syntax; `comment` is ignored.
ini_fd_t ini_open(const char* name, const char* mode, const char* comment);
int ini_locateHeading(ini_fd_t fd, const char* heading);
int ini_locateKey(ini_fd_t fd, const char* key);
// Copies at most size - 1 bytes of the value, then trims whitespace; returns
// the number of bytes copied before trimming, -1 when no key is selected.
int ini_readString(ini_fd_t fd, char* str, size_t size);
// A decimal integer at the value's start (blanks, sign, digits); values beyond
// the 32-bit range read as INT_MAX or INT_MIN. -1 when there is none.
int ini_readInt(ini_fd_t fd, int* value);
void ini_close(ini_fd_t fd);

// An open file, closed when it goes.
struct IniCloser {
  void operator()(ini_t* fd) const { ini_close(fd); }
};
using IniHandle = std::unique_ptr<ini_t, IniCloser>;

// The buffer a value is read into: a value is at most this long less one,
// cut before it is trimmed.
constexpr size_t iniValueBufferSize = 256;

}  // namespace zkr
