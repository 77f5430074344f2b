// The service zkr_kasbd as the tests run it: the real program in a
// temporary directory with its own configuration, state and log
// directories, listening on a free loopback port, against emulators.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "TestSupport.h"

// The [Register ID] section for an emulator: its terminal and the time-outs
// the driver's tests use (BaseConfig without the result file, which the
// service names itself), plus `extraKeys`.
std::string RegisterSection(const std::string& id, const std::string& device,
                            const std::vector<std::string>& extraKeys = {});

// A [Service] section listening on a free loopback port, plus `keys`.
std::string ServiceSection(const std::vector<std::string>& keys = {});

class ServiceProcess {
 public:
  // Writes `config` to <dir>/zkr_kasbd.ini and starts the service with its
  // state in <dir>/state and its logs under <dir>/log; returns once it
  // listens (Port()) or has ended (Running() false, Err() says why).
  // `program` is the service: the one of this build unless a test runs an
  // installed copy.
  ServiceProcess(const TempDir& dir, const std::string& config,
                 std::string program = ZKR_KASBD_BIN);
  ~ServiceProcess();  // SIGTERM, then waits
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;

  bool Running() const { return pid_ > 0; }
  int Port() const { return port_; }
  // Everything the service wrote on standard error so far.
  std::string Err() const;
  // SIGKILL, and waits for it to be gone.
  void Kill();
  // SIGTERM; returns the exit status once it ended (-1: it did not within
  // `timeoutSeconds`, then it is killed).
  int Stop(int timeoutSeconds = 120);
  int ExitStatus() const { return exitStatus_; }

 private:
  std::string errPath_;
  pid_t pid_ = -1;
  int port_ = 0;
  int exitStatus_ = -1;
};

// Runs zkr_kasbd to its end (a start that fails, --help) with `args`, the
// environment of ServiceProcess.
RunResult RunServiceProgram(const TempDir& dir, const std::vector<std::string>& args,
                            int timeoutSeconds = 60);
