// Small string, path, file and time functions used throughout the driver.
// They keep no state.
#pragma once

#include <cstdio>
#include <string>

#include "base/Types.h"

namespace zkr {

constexpr char DirectorySeparatorChar = '/';
constexpr char AltDirectorySeparatorChar = '\\';

constexpr const char* defaultTrimChars = " \t\r\n";

std::string TrimLeft(const std::string& str,
                     const std::string& charsToTrim = defaultTrimChars);
std::string TrimRight(const std::string& str,
                      const std::string& charsToTrim = defaultTrimChars);
std::string Trim(const std::string& str,
                 const std::string& charsToTrim = defaultTrimChars);

// ASCII letters only, as the POSIX locale maps them.
std::string ToUpper(const std::string& str);
std::string ToLower(const std::string& str);

// printf-style formatting into a string of whatever length the text needs. The format
// must be a literal: outside text goes in as an argument of "%s".
std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));

bool FileExists(const std::string& filename);
bool DeleteFile(const std::string& filename);

// A file of the driver's own in a directory that other users may write (the
// logs, the single-instance marker), as OpenOwnFile left it.
struct OwnFile {
  int fd = -1;           // open, close-on-exec, blocking; -1 when refused
  int error = 0;         // errno of the failure; 0 with fd -1: not a regular file
  bool created = false;  // this call created the file
  // The reason of a refusal: the system's text, or "Not a regular file".
  std::string Reason() const;
};

// Opens `path` with `accessMode` (O_WRONLY, O_RDWR, plus O_APPEND if wanted)
// without following a symbolic link and without waiting on a FIFO or a
// device, and keeps it only when it is a regular file; creates it when absent
// with mode 0664 whatever the umask, so that the other members of the
// directory's group can go on writing it.
OwnFile OpenOwnFile(const std::string& path, int accessMode);

// Writes the whole of `text` to a descriptor, going on after a signal; false
// with errno set when a write fails.
bool WriteAll(int fd, const std::string& text);

// Reads up to and including the next line feed, at most 1023 bytes; the line
// end stays in `line`. False at the end of the file, `line` then unchanged.
bool GetLine(FILE* file, std::string& line);

// Reads one whole line however long, up to and including its line feed (or
// up to the end of the file). NUL bytes are kept as data, so that they can
// neither hide the rest of a line nor merge it with the next one. False at
// the end of the file or on a read error (ferror tells which), `line` then
// unchanged; after a read error in mid-line the part read comes first.
bool GetWholeLine(FILE* file, std::string& line);

class Path {
 public:
  static std::string Normalize(const std::string& path);
  static std::string GetDirectoryName(const std::string& path);
  static std::string GetFileName(const std::string& path);
  static std::string Combine(const std::string& path1, const std::string& path2);
};

struct tagSYSTEMTIME {
  WORD wYear;
  WORD wMonth;
  WORD wDayOfWeek;  // 0 = Sunday
  WORD wDay;
  WORD wHour;
  WORD wMinute;
  WORD wSecond;
  WORD wMilliseconds;
};
typedef tagSYSTEMTIME SYSTEMTIME;
typedef tagSYSTEMTIME* PSYSTEMTIME;

void Sleep(DWORD dwMilliseconds);
void GetLocalTime(PSYSTEMTIME pSystemTime);

}  // namespace zkr
