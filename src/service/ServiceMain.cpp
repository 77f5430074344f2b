/*
 * Turns the command line into a running HTTP service and holds it there until it is stopped.
 * ServiceMain settles the configuration path and blocks the stop signals; MakeRegisters then
 * prepares directories and a driver file for each configured register, and the resulting objects
 * go to HttpApi. The main thread stays in Serve while a second thread waits for a signal and calls
 * Stop on the same HttpApi. The signal mask must be set before other threads start, and the
 * HttpApi must outlive the waiting thread.
 */
#include "service/ServiceMain.h"

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <memory>
#include <thread>

#include "base/Version.h"
#include "config/Defaults.h"
#include "service/HttpApi.h"

namespace zkr::service {

namespace {

std::string EnvOr(const char* name, const std::string& fallback) {
  const char* value = getenv(name);
  // A variable that is set but empty counts as unset.
  return value != nullptr && *value != '\0' ? std::string(value) : fallback;
}

// The size check keeps "/" itself and makes back() valid on an empty string.
std::string WithoutTrailingSlash(std::string dir) {
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir;
}

// The zkr_kasb beside this program.
std::string DriverBesideUs() {
  char buffer[4096];
  const ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (n <= 0) return "/usr/bin/zkr_kasb";
  std::string self(buffer, size_t(n));
  // readlink adds no NUL, so n sets the length. "/opt/zkr/zkr_kasbd" is cut after its last slash,
  // at 9 characters, and gives "/opt/zkr/zkr_kasb".
  return self.substr(0, self.rfind('/') + 1) + "zkr_kasb";
}

std::vector<std::unique_ptr<Register>> MakeRegisters(const ServiceConfig& config) {
  const std::string stateDir =
      WithoutTrailingSlash(EnvOr(stateDirEnvVar, linuxStateDirPath));
  const std::string logDir = WithoutTrailingSlash(EnvOr(logDirEnvVar, linuxLogDirPath));
  const std::string serviceDir = stateDir + "/zkr_kasbd";
  std::vector<std::unique_ptr<Register>> registers;
  for (const RegisterConfig& reg : config.registers) {
    RegisterPlace place;
    place.driver = config.driver.empty() ? DriverBesideUs() : config.driver;
    place.workDir = serviceDir + "/run/" + reg.id;
    place.iniPath = place.workDir + "/zkr_kasb.ini";
    place.logDir = logDir + "/" + reg.id;
    MakeDirectories(place.workDir);
    MakeDirectories(place.logDir);
    // Written anew at each start, so changes made by hand in this file are lost. Its directory
    // must exist first.
    WriteFileDurably(place.iniPath, DriverIniText(reg));
    RemoveOldRunDirectories(place, 24L * 60 * 60);
    registers.push_back(std::make_unique<Register>(reg, config, place,
                                                   serviceDir + "/documents/" + reg.id));
  }
  return registers;
}

}  // namespace

std::string ServiceUsage() {
  return std::string("zkr_kasbd version ") + ProjectVersion +
         "\n\nUsage:  zkr_kasbd [--config PATH]\n\n"
         "  --config PATH  the configuration file (else $ZKR_KASBD_INI, else " +
         defaultServiceIniPath +
         ")\n"
         "  --help         this text\n"
         "  --version      the version\n\n"
         "Serves the registers of its configuration over HTTP; see docs/service.md.\n";
}

int ServiceMain(const std::vector<std::string>& args) {
  std::string configPath = EnvOr(serviceIniEnvVar, defaultServiceIniPath);
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--help" || args[i] == "-h") {
      std::cout << ServiceUsage();
      return 0;
    }
    if (args[i] == "--version") {
      std::cout << "zkr_kasbd version " << ProjectVersion << "\n";
      return 0;
    }
    // A --config without a path after it falls through to the error below; when given twice, the
    // last one wins.
    if (args[i] == "--config" && i + 1 < args.size()) {
      configPath = args[++i];
      continue;
    }
    std::cerr << "zkr_kasbd: wrong command line: '" << args[i] << "' (see --help)\n";
    return 2;
  }

  // SIGTERM and SIGINT are taken by one thread that stops the server; every
  // other thread has them blocked. The driver's runs get the default
  // handling back before they start.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  // Threads inherit this mask, so it is set before HttpApi exists. A stop signal during the start
  // stays pending until sigwait takes it.
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  std::unique_ptr<HttpApi> api;
  int port = 0;
  try {
    const ServiceConfig config = LoadServiceConfig(configPath);
    TokenSet tokens =
        config.tokenFile.empty() ? TokenSet() : TokenSet::Load(config.tokenFile);
    api = std::make_unique<HttpApi>(config, std::move(tokens), MakeRegisters(config));
    // The port comes from Bind because a configured 0 means any free one.
    port = api->Bind();
    std::cerr << "zkr_kasbd: listening on "
              << (config.certificate.empty() ? "http" : "https") << "://"
              << (config.listen.host.find(':') != std::string::npos
                      ? "[" + config.listen.host + "]"
                      : config.listen.host)
              << ":" << port << " with " << config.registers.size() << " register(s)"
              << std::endl;
  } catch (const std::exception& e) {
    std::cerr << "zkr_kasbd: " << e.what() << std::endl;
    return 1;
  }

  std::thread stopper([&api, stopSignals] {
    int sig = 0;
    sigwait(&stopSignals, &sig);
    if (sig != 0) {
      std::cerr << "zkr_kasbd: stopping (signal " << sig << ")" << std::endl;
      api->Stop();
    }
  });
  const bool served = api->Serve();
  // Serving ended by a signal or by a failure; a failure wakes the stopper
  // with a signal of our own.
  kill(getpid(), SIGTERM);
  // After a stop by signal, the extra SIGTERM finds no waiter and stays pending, blocked, so it
  // does not end the process.
  stopper.join();
  // Only after the join, since the stopper uses api by reference.
  api.reset();
  std::cerr << "zkr_kasbd: stopped" << std::endl;
  return served ? 0 : 1;
}

}  // namespace zkr::service
