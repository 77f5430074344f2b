// The one error type of the driver, the program-wide error texts, and the
// macro that raises an internal error with its source location.
#pragma once

#include <string>

#include "base/Types.h"

namespace zkr {

// What kind of failure an error is, whatever its text says. Most errors are
// of the kind of their code (ErrorCodes.h); a raise site names the kind where
// one code serves several (the system errors of code 50).
enum ErrorKind {
  ErrorKind_Other,          // the kind of its code
  ErrorKind_Interrupted,    // a signal ended the run at a safe point
  ErrorKind_Configuration,  // the command line or the configuration
  ErrorKind_CommandFile,    // the command file: its content, or it cannot be read
  ErrorKind_Device,         // the link: the port, no answer, a garbled exchange
  ErrorKind_Register,       // the register's state or its refusal of a command
  ErrorKind_ResultFile,     // the result file cannot be written
  ErrorKind_Request,        // a request ID's record or lock, or its decision
  ErrorKind_System,         // another system call failed (the logs, the marker)
  ErrorKind_Internal,       // a fault of the driver
};

class DriverException {
 public:
  DriverException(const std::string& msg, int errorCode, const std::string& file = "",
                  DWORD line = 0, bool addFileLineToErrorMessage = false);
  // An error of a kind other than its code's.
  DriverException(const std::string& msg, int errorCode, ErrorKind kind);

  std::string File;  // source path of the raiser, without extension
  DWORD Line;
  std::string Message;
  int ErrorCode;
  // The command file's content caused it (a wrong value, a missing
  // parameter, a command the register refused): the run names the command's
  // place in the message and copies the file into the debug log.
  bool CommandFileAtFault = false;
  ErrorKind Kind = ErrorKind_Other;
};

// An error caused by the command file's content (CommandFileAtFault set).
DriverException CommandFileError(const std::string& msg, int errorCode);

// Builds "Internal error" (code 99) located at the given source position;
// `sourcePath` is reduced to "src/Module" form.
DriverException InternalError(const char* sourcePath, int line);

#define THROW_INTERNAL_ERROR() throw InternalError(__FILE__, __LINE__)

// prefix + " - " + the system's text for the current errno.
std::string GetSystemErrorMessage(const std::string& prefix);

// The text of a device result code (0 "No error", 1, 2, 3, 50, else "Other error").
std::string GetEcrErrorMessage(int cmdResultCode);

}  // namespace zkr
