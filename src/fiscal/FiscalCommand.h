// One command line of a command file, parsed into its upper-case name and
// its named parameters. Handlers take the parameters they know with
// ExtractParameter, so that what is left over can be refused.
#pragma once

#include <map>
#include <string>

namespace zkr {

class FiscalCommand {
 public:
  // Raises DriverException (code 1, CommandFileAtFault set) on a syntax error.
  explicit FiscalCommand(const std::string& commandLine);

  // Takes the next token off the front of `line`; "" when nothing is left.
  static std::string GetToken(std::string& line);

  std::string GetCommand() const;
  int GetParameterCount() const;
  bool ParameterExists(const std::string& name) const;
  // Raises name + " is missing" (code 1, CommandFileAtFault set) for an absent name.
  std::string GetParameter(const std::string& name, bool remove = false);
  std::string ExtractParameter(const std::string& name);

 private:
  std::string command;
  std::map<std::string, std::string> params;
};

}  // namespace zkr
