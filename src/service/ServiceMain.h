// The program zkr_kasbd as a function: its command line, its configuration,
// the places of every register's runs and records, and serving until
// SIGTERM or SIGINT.
#pragma once

#include <string>
#include <vector>

namespace zkr::service {

// Exit codes: 0 after a clean stop or --help/--version, 1 when the
// configuration or the start failed (the reason on standard error), 2 for a
// wrong command line.
int ServiceMain(const std::vector<std::string>& args);

std::string ServiceUsage();

}  // namespace zkr::service
