/*
 * Builds the exceptions the driver throws and the texts they carry. The two factory functions
 * return the exception by value and leave the throw to their caller. An error built without a kind
 * keeps ErrorKind_Other, which ErrorKindOf later resolves through the row of its code.
 */
#include "base/DriverException.h"

#include <cerrno>
#include <cstring>

namespace zkr {

DriverException::DriverException(const std::string& msg, int errorCode,
                                 const std::string& file, DWORD line,
                                 bool addFileLineToErrorMessage)
    : File(file), Line(line), Message(msg), ErrorCode(errorCode) {
  if (addFileLineToErrorMessage)
    Message += " (file: '" + File + "' line: " + std::to_string(int(Line)) + ")";
}

DriverException::DriverException(const std::string& msg, int errorCode, ErrorKind kind)
    : Line(0), Message(msg), ErrorCode(errorCode), Kind(kind) {}

DriverException CommandFileError(const std::string& msg, int errorCode) {
  DriverException e(msg, errorCode);
  e.CommandFileAtFault = true;
  return e;
}

DriverException InternalError(const char* sourcePath, int line) {
  std::string path = sourcePath;
  for (char& c : path)
    if (c == '\\') c = '/';
  // Name the module from the project's own top folder, without its layer
  // folder ("src/Buf" for src/base/Buf.cpp).
  size_t top = path.rfind("/src/");
  // "/x/src/base/Buf.cpp" becomes "src/Buf.cpp" here and "src/Buf" below; searching from the right
  // picks the innermost src folder.
  if (top != std::string::npos) path = "src/" + path.substr(path.rfind('/') + 1);
  size_t dot = path.rfind('.');
  // A dot that opens the file name starts no extension, so ".x" stays whole.
  if (dot != std::string::npos && dot > path.rfind('/') + 1) path = path.substr(0, dot);
  return DriverException("Internal error", 99, path, DWORD(line), true);
}

std::string GetSystemErrorMessage(const std::string& prefix) {
  // Taken first, since the library calls below may change errno.
  int err = errno;
  std::string text = strerror(err);
  size_t first = text.find_first_not_of(" \t\r\n");
  size_t last = text.find_last_not_of(" \t\r\n");
  // A blank text has no first position, and substr would throw on npos.
  text =
      first == std::string::npos ? std::string() : text.substr(first, last - first + 1);
  return prefix + " - " + text;
}

std::string GetEcrErrorMessage(int cmdResultCode) {
  switch (cmdResultCode) {
    case 0:
      return "No error";
    case 1:
      return "Receipt paper end";
    case 2:
      return "Journal paper end";
    case 3:
      return "Printer error";
    case 50:
      return "Fiscal command execution error";
    default:
      return "Other error";
  }
}

}  // namespace zkr
