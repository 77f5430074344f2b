#include "fiscal/FiscalCommand.h"

#include <map>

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

void AppendField(std::string& fields, const std::string& field) {
  size_t size = field.size();
  for (; size >= 0x80; size >>= 7) fields += char(0x80 | (size & 0x7F));
  fields += char(size);
  fields += field;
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

  const std::string command = ToUpper(NextToken(line, pos));
  if (command.empty()) ThrowCommandError("Command name is missing");
  AppendField(fields, command);
  if (atEnd()) return;

  if (NextToken(line, pos) != ":") ThrowCommandError("Missing ':' after fiscal command");
  if (atEnd()) ThrowCommandError("Parameters are missing");

  // Gathered in a map first: a repeated name keeps its last value, and a line
  // of many parameters is still read in one pass.
  std::map<std::string, std::string> params;
  while (!atEnd()) {
    std::string paramName = ToUpper(NextToken(line, pos));
    if (paramName.empty()) ThrowCommandError("Parameter name is missing");
    if (NextToken(line, pos) != "=")
      ThrowCommandError("Missing '=' after parameter " + paramName);
    std::string paramValue = NextToken(line, pos);
    if (paramValue.empty()) ThrowCommandError("Parameter value is missing");
    params[paramName] = paramValue;
    if (!atEnd() && NextToken(line, pos) != ";")
      ThrowCommandError("Missing ';' after '" + paramName + " = " + paramValue + "'");
  }
  for (const auto& param : params) {
    AppendField(fields, param.first);
    AppendField(fields, param.second);
  }
  fields.shrink_to_fit();
}

FiscalCommand::Field FiscalCommand::FieldAt(size_t pos) const {
  Field field;
  for (int shift = 0;; shift += 7) {
    if (pos >= fields.size()) THROW_INTERNAL_ERROR();
    const unsigned char byte = static_cast<unsigned char>(fields[pos++]);
    field.size |= size_t(byte & 0x7F) << shift;
    if (byte < 0x80) break;
  }
  field.start = pos;
  field.end = pos + field.size;
  if (field.end > fields.size()) THROW_INTERNAL_ERROR();
  return field;
}

size_t FiscalCommand::FindParameter(const std::string& name) const {
  for (size_t pos = FieldAt(0).end; pos < fields.size();) {
    const Field key = FieldAt(pos);
    if (fields.compare(key.start, key.size, name) == 0) return pos;
    pos = FieldAt(key.end).end;
  }
  return std::string::npos;
}

std::string FiscalCommand::GetCommand() const {
  const Field name = FieldAt(0);
  return fields.substr(name.start, name.size);
}

int FiscalCommand::GetParameterCount() const {
  int count = 0;
  for (size_t pos = FieldAt(0).end; pos < fields.size();
       pos = FieldAt(FieldAt(pos).end).end)
    ++count;
  return count;
}

bool FiscalCommand::ParameterExists(const std::string& name) const {
  return FindParameter(name) != std::string::npos;
}

std::string FiscalCommand::GetParameter(const std::string& name, bool remove) {
  const size_t pos = FindParameter(name);
  if (pos == std::string::npos) ThrowCommandError(name + " is missing");
  const Field value = FieldAt(FieldAt(pos).end);
  std::string text = fields.substr(value.start, value.size);
  if (remove) fields.erase(pos, value.end - pos);
  return text;
}

std::string FiscalCommand::ExtractParameter(const std::string& name) {
  return GetParameter(name, true);
}

}  // namespace zkr
