// A whole command file, parsed at construction into commands with the file
// line on which each stood.
#pragma once

#include <string>
#include <vector>

#include "fiscal/FiscalCommand.h"

namespace zkr {

class FiscalCommandFile {
 public:
  // Raises code 50 when the file cannot be opened, and the syntax error of
  // the first bad line with " (file : '<name>' line : <n>)" appended.
  // `utf8`: the file is UTF-8 text, and a byte-order mark at its start is
  // not part of the first line.
  explicit FiscalCommandFile(const std::string& filename, bool utf8 = false);

  int GetCommandCount() const;
  // REQUIRES: 0 <= cmdNumber < GetCommandCount(); otherwise code 99.
  FiscalCommand GetCommand(int cmdNumber) const;
  int GetCommandLineNumber(int cmdNumber) const;
  // The file's bytes as they were read and parsed.
  const std::string& Bytes() const { return bytes; }

  const std::string FileName;

 private:
  std::vector<FiscalCommand> commands;
  std::vector<int> commandLineNumbers;
  std::string bytes;
};

}  // namespace zkr
