#include "config/DriverOptions.h"

#include "base/Common.h"

namespace zkr {

namespace {

bool Spells(const std::string& arg, const DriverOptionSpelling& spelling) {
  const std::string text = spelling.text;
  if (!spelling.anyCaseOrDash) return arg == text;
  return !arg.empty() && (arg[0] == '/' || arg[0] == '-') &&
         ToUpper(arg.substr(1)) == ToUpper(text.substr(1));
}

}  // namespace

bool FindDriverOption(const std::string& arg, DriverOption& option) {
  for (const DriverOptionSpelling& spelling : driverOptions) {
    if (Spells(arg, spelling)) {
      option = spelling.option;
      return true;
    }
  }
  return false;
}

}  // namespace zkr
