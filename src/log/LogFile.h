// One open log file with a stack of fragments: the lines written since a
// fragment started can be kept or cut away again when it ends. A log opened
// exclusively is locked (flock) until it is closed, so that runs sharing a
// log directory take turns and never cut each other's lines.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "base/Types.h"
#include "posix/LockedFile.h"

namespace zkr {

class LogFile {
 public:
  // How often an exclusive open takes the name anew when the file it locked
  // is no longer the one at the name (code 50 after the last).
  static constexpr int exclusiveOpenAttempts = lockedFileRounds;

  // Refuses (code 50) a symbolic link, a FIFO or anything else that is not
  // a regular file; creates the file with mode 0664. With `exclusive` it
  // waits until no other run holds the log.
  explicit LogFile(const std::string& filename, bool exclusive = false);
  ~LogFile();  // deletes the file when it is left empty, before unlocking it
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;

  void StartFragment();
  void EndFragment(bool saveFragment);
  void AddMessage(const std::string& message, bool addTime);
  // Copies a text file, one tab-indented line per non-blank line.
  void AddFile(const std::string& filename);

  static std::string GetCurTime();

 private:
  FILE* log;
  // Start positions of the open fragments, innermost last. 64-bit, so that a
  // log beyond 2 GiB is still cut at the right place.
  std::vector<INT64> fragments;
  std::string filename;
};

}  // namespace zkr
