#include "fiscal/FiscalCommandFile.h"

#include <cstdio>
#include <cstring>
#include <memory>

#include "base/Common.h"
#include "base/DriverException.h"
#include "base/Globals.h"
#include "base/Scoped.h"
#include "base/Utf8Text.h"
#include "posix/Signals.h"

namespace zkr {

FiscalCommandFile::FiscalCommandFile(const std::string& filename, bool utf8)
    : FileName(filename) {
  ScopedFile file(fopen(FileName.c_str(), "r"));
  if (!file) {
    ThrowIfInterrupted();  // the wait for a FIFO's writer was cut short
    throw DriverException(GetSystemErrorMessage("Can't open file '" + FileName + "'"), 50,
                          ErrorKind_CommandFile);
  }

  int lineNumber = 1;
  try {
    // One line of the file is one command however long it is, so the
    // numbers are the ones an editor shows.
    std::string line;
    while (GetWholeLine(file.get(), line)) {
      bytes += line;
      if (utf8 && lineNumber == 1 && line.rfind(utf8ByteOrderMark, 0) == 0)
        line.erase(0, strlen(utf8ByteOrderMark));
      line = Trim(line, " \t\r\n");
      if (!line.empty() && line[0] != '#') {
        commands.emplace_back(line);
        commandLineNumbers.push_back(lineNumber);
      }
      ++lineNumber;
    }
  } catch (DriverException& e) {
    file.reset();
    if (e.CommandFileAtFault)
      e.Message += Format(" (file : '%s' line : %d)", FileName.c_str(), lineNumber);
    throw;
  }
  // A read that failed part-way must not pass for a file that ends there.
  if (ferror(file.get())) {
    ThrowIfInterrupted();
    throw DriverException(GetSystemErrorMessage("Can't read file '" + FileName + "'"), 50,
                          ErrorKind_CommandFile);
  }
}

int FiscalCommandFile::GetCommandCount() const { return int(commands.size()); }

FiscalCommand FiscalCommandFile::GetCommand(int cmdNumber) const {
  if (cmdNumber < 0 || cmdNumber >= GetCommandCount()) THROW_INTERNAL_ERROR();
  return commands[size_t(cmdNumber)];
}

int FiscalCommandFile::GetCommandLineNumber(int cmdNumber) const {
  if (cmdNumber < 0 || cmdNumber >= GetCommandCount()) THROW_INTERNAL_ERROR();
  return commandLineNumbers[size_t(cmdNumber)];
}

}  // namespace zkr
