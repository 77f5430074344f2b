// One open log file with a stack of fragments: the lines written since a
// fragment started can be kept or cut away again when it ends.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "Types.h"

class LogFile {
 public:
  explicit LogFile(const std::string& filename);
  ~LogFile();  // deletes the file when it is left empty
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
