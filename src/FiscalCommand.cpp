#include "FiscalCommand.h"

#include "Common.h"
#include "DriverException.h"
#include "Globals.h"

namespace {

constexpr const char* whitespaceChars = " \t\r\n";
// An unquoted token ends before the first of these; ':', ';' and '=' at the
// front of the line are tokens of their own.
constexpr const char* delimiterChars = ":;= \t";
constexpr char quoteChar = '"';
constexpr char escapeChar = '\\';

// A fault in the command file's content; whoever knows where the command
// stood adds that to the message.
[[noreturn]] void ThrowCommandError(const std::string& message) {
  cmdError = true;
  throw DriverException(message, 1);
}

}  // namespace

std::string FiscalCommand::GetToken(std::string& line) {
  line = TrimLeft(line, whitespaceChars);
  if (line.empty()) return std::string();

  std::string token;
  size_t consumed;
  if (line[0] == quoteChar) {
    size_t pos = 1;
    for (;;) {
      if (pos >= line.size()) ThrowCommandError("Terminating quote is missing");
      char c = line[pos];
      if (c == quoteChar) break;
      if (c == escapeChar && pos + 1 < line.size() && line[pos + 1] == quoteChar) {
        token += quoteChar;
        pos += 2;
        continue;
      }
      token += c;
      ++pos;
    }
    consumed = pos + 1;  // the closing quotation mark goes with the token
    // An empty quoted value must not read as the end of the line.
    if (token.empty()) token = " ";
  } else {
    size_t end = line.find_first_of(delimiterChars);
    if (end == std::string::npos) end = line.size();
    if (end == 0) end = 1;
    token = line.substr(0, end);
    consumed = end;
  }
  line = TrimLeft(line.substr(consumed), whitespaceChars);
  return token;
}

FiscalCommand::FiscalCommand(const std::string& commandLine) {
  std::string line = Trim(commandLine, whitespaceChars);

  command = ToUpper(GetToken(line));
  if (command.empty()) ThrowCommandError("Command name is missing");
  if (line.empty()) return;

  if (GetToken(line) != ":") ThrowCommandError("Missing ':' after fiscal command");
  if (line.empty()) ThrowCommandError("Parameters are missing");

  while (!line.empty()) {
    std::string paramName = ToUpper(GetToken(line));
    if (paramName.empty()) ThrowCommandError("Parameter name is missing");
    if (GetToken(line) != "=")
      ThrowCommandError("Missing '=' after parameter " + paramName);
    std::string paramValue = GetToken(line);
    if (paramValue.empty()) ThrowCommandError("Parameter value is missing");
    params[paramName] = paramValue;  // a repeated name keeps its last value
    if (!line.empty() && GetToken(line) != ";")
      ThrowCommandError("Missing ';' after '" + paramName + " = " + paramValue + "'");
  }
}

std::string FiscalCommand::GetCommand() const { return command; }

int FiscalCommand::GetParameterCount() const { return int(params.size()); }

bool FiscalCommand::ParameterExists(const std::string& name) const {
  return params.count(name) != 0;
}

std::string FiscalCommand::GetParameter(const std::string& name, bool remove) {
  auto it = params.find(name);
  if (it == params.end()) ThrowCommandError(name + " is missing");
  std::string value = it->second;
  if (remove) params.erase(it);
  return value;
}

std::string FiscalCommand::ExtractParameter(const std::string& name) {
  return GetParameter(name, true);
}
