// One run of the real zkr_kasb program for a register, in that register's
// own working directory with its own configuration and log directory, and
// the outcome object the API reports, made from the driver's result file
// and exit code. The driver's rules live in the driver alone.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace zkr::service {

// Where one register's runs happen.
struct RegisterPlace {
  std::string driver;   // the zkr_kasb program
  std::string workDir;  // the working directory (marker), with a directory per run
  std::string iniPath;  // the generated driver configuration
  std::string logDir;   // ZKR_KASB_LOG_DIR for its runs
};

struct DriverResult {
  int exitCode = -1;  // -1: the driver could not be run or ended by a signal
  int termSignal = 0;
  bool resultWritten = false;
  std::string result;  // the result file as written
  // The driver's last line on standard error, without "zkr_kasb: ".
  std::string errorLine;
};

// Runs the driver with `args` (e.g. {"--request-id", KEY}) followed by the
// command file `commandFile`, written to a directory of this run's own
// (none when empty). Never throws for a failing run: a driver that cannot
// be started gives exitCode -1 and the reason in errorLine.
DriverResult RunDriver(const RegisterPlace& place, const std::vector<std::string>& args,
                       const std::string& commandFile);

// Removes the run directories of `place` not changed for `seconds`: those
// of runs whose service was killed. A younger one may belong to a run that
// outlived the service and still writes its result there.
void RemoveOldRunDirectories(const RegisterPlace& place, long seconds);

// The value of `key` in a result file of the new layout; "" when absent.
std::string ResultLine(const std::string& result, const std::string& key);

// The outcome object of a document run: exit, errorCode (absent on
// success), message, receiptNo, repeated, fiscalMode, unsettledRequest and
// next, each from the driver's own lines where it wrote them.
nlohmann::json OutcomeOf(const DriverResult& r);

// The status object of a GET_STATUS run, with the time it was read.
nlohmann::json StatusOf(const DriverResult& r, const std::string& readAt);

}  // namespace zkr::service
