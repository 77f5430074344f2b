// A whole command file, parsed at construction into commands with the file
// line on which each stood.
#pragma once

#include <string>
#include <vector>

#include "FiscalCommand.h"

class FiscalCommandFile {
 public:
  // Raises code 50 when the file cannot be opened, and the syntax error of
  // the first bad line with " (file : '<name>' line : <n>)" appended.
  explicit FiscalCommandFile(const std::string& filename);

  int GetCommandCount() const;
  // REQUIRES: 0 <= cmdNumber < GetCommandCount(); otherwise code 99.
  FiscalCommand GetCommand(int cmdNumber) const;
  int GetCommandLineNumber(int cmdNumber) const;

  const std::string FileName;

 private:
  std::vector<FiscalCommand> commands;
  std::vector<int> commandLineNumbers;
};
