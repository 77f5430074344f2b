// One command line of a command file, parsed into its upper-case name and
// its named parameters. Handlers take the parameters they know with
// ExtractParameter, so that what is left over can be refused.
#pragma once

#include <cstddef>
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
  // Where one field of `fields` lies.
  struct Field {
    size_t start = 0;
    size_t size = 0;
    size_t end = 0;  // where the next field's length begins
  };
  // The field whose length begins at `pos`.
  Field FieldAt(size_t pos) const;
  // The start of the name field of the parameter `name`, or npos.
  size_t FindParameter(const std::string& name) const;

  // A command file holds thousands of these for the whole run, so the name
  // and every parameter's name and value are kept in one string: each field
  // is its length (7 bits a byte, the last byte below 0x80) and its bytes,
  // the command's name first, then name and value of every parameter.
  std::string fields;
};

}  // namespace zkr
