// The options of the driver's command line: how each one is spelt and what
// it asks for. The entry point accepts exactly these, and the man page
// documents every spelling listed here.
#pragma once

#include <string>

namespace zkr {

// Usage is the usage that is logged like a run (/?); Help and Version
// answer at once, without the logs, the configuration or the
// single-instance marker, for any user and beside a running receipt.
enum class DriverOption {
  Usage,
  Help,
  Version,
  ServerMode,
  OldServerMode,
  RequestId,
  GiveUp
};

struct DriverOptionSpelling {
  const char* text;    // as the usage and the man page write it
  bool anyCaseOrDash;  // also taken with '-' for '/' and in any letter case
  DriverOption option;
};

constexpr DriverOptionSpelling driverOptions[] = {
    {"/?", true, DriverOption::Usage},
    {"/S", true, DriverOption::ServerMode},
    {"/S2", true, DriverOption::OldServerMode},
    {"-h", false, DriverOption::Help},
    {"--help", false, DriverOption::Help},
    {"--version", false, DriverOption::Version},
    {"--request-id", false, DriverOption::RequestId},  // followed by the ID
    {"--give-up", false, DriverOption::GiveUp},        // with --request-id, no file
};

// The option that `arg` spells. False when it spells none of them.
bool FindDriverOption(const std::string& arg, DriverOption& option);

}  // namespace zkr
