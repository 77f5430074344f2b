#include "fiscal/FiscalCommand.h"

#include "base/Common.h"
#include "base/DriverException.h"
#include "base/Globals.h"

namespace zkr {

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
  throw CommandFileError(message, 1);
}

}  // namespace

namespace {

// The position of the first character at or after `pos` that is not
// whitespace; line.size() when there is none.
size_t SkipWhitespace(const std::string& line, size_t pos) {
  size_t next = line.find_first_not_of(whitespaceChars, pos);
  return next == std::string::npos ? line.size() : next;
}

// The token that starts at `pos` (after whitespace); moves `pos` past it and
// the whitespace behind it. The line itself is left alone, so that a line
// of any number of tokens is read in one pass.
std::string NextToken(const std::string& line, size_t& pos) {
  pos = SkipWhitespace(line, pos);
  if (pos == line.size()) return std::string();

  std::string token;
  if (line[pos] == quoteChar) {
    size_t at = pos + 1;
    for (;;) {
      if (at >= line.size()) ThrowCommandError("Terminating quote is missing");
      char c = line[at];
      if (c == quoteChar) break;
      if (c == escapeChar && at + 1 < line.size() && line[at + 1] == quoteChar) {
        token += quoteChar;
        at += 2;
        continue;
      }
      token += c;
      ++at;
    }
    pos = at + 1;  // the closing quotation mark goes with the token
    // An empty quoted value must not read as the end of the line.
    if (token.empty()) token = " ";
  } else {
    size_t end = line.find_first_of(delimiterChars, pos);
    if (end == std::string::npos) end = line.size();
    if (end == pos) end = pos + 1;
    token = line.substr(pos, end - pos);
    pos = end;
  }
  pos = SkipWhitespace(line, pos);
  return token;
}

}  // namespace

std::string FiscalCommand::GetToken(std::string& line) {
  size_t pos = 0;
  std::string token = NextToken(line, pos);
  line.erase(0, pos);
  return token;
}

FiscalCommand::FiscalCommand(const std::string& commandLine) {
  const std::string line = Trim(commandLine, whitespaceChars);
  size_t pos = 0;
  auto atEnd = [&] { return pos == line.size(); };

  command = ToUpper(NextToken(line, pos));
  if (command.empty()) ThrowCommandError("Command name is missing");
  if (atEnd()) return;

  if (NextToken(line, pos) != ":") ThrowCommandError("Missing ':' after fiscal command");
  if (atEnd()) ThrowCommandError("Parameters are missing");

  while (!atEnd()) {
    std::string paramName = ToUpper(NextToken(line, pos));
    if (paramName.empty()) ThrowCommandError("Parameter name is missing");
    if (NextToken(line, pos) != "=")
      ThrowCommandError("Missing '=' after parameter " + paramName);
    std::string paramValue = NextToken(line, pos);
    if (paramValue.empty()) ThrowCommandError("Parameter value is missing");
    params[paramName] = paramValue;  // a repeated name keeps its last value
    if (!atEnd() && NextToken(line, pos) != ";")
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

}  // namespace zkr
