// The configuration of zkr_kasbd: its file (section [Service] and one
// section [Register ID] per register), read and checked once at start.
// Every error names the key or the line it is about.
#pragma once

#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace zkr::service {

constexpr const char* defaultServiceIniPath = "/etc/zkr_kasb/zkr_kasbd.ini";
constexpr const char* serviceIniEnvVar = "ZKR_KASBD_INI";
constexpr const char* defaultListen = "127.0.0.1:8631";
constexpr int defaultQueueLength = 16;
constexpr int defaultQueueMaxAge = 120;                   // seconds
constexpr size_t defaultMaxBodySize = size_t(64) * 1024;  // bytes
constexpr int defaultMaxConnections = 32;
constexpr int defaultRequestRate = 50;     // requests a second from one address
constexpr int defaultStatusInterval = 60;  // seconds between status reads when idle
constexpr int defaultRetentionDays = 7;    // the driver's RequestRetentionDays

// A configuration that cannot be used; the message names the key.
class ConfigError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One register: its ID and the driver's keys of its section, in file order.
struct RegisterConfig {
  std::string id;
  std::vector<std::pair<std::string, std::string>> driverKeys;
  std::string model;   // the service's own key Model: shown by GET /v1/registers
  std::string device;  // ComDevice, or "ComNumber=N"
  int retentionDays = defaultRetentionDays;
};

struct ListenAddress {
  std::string host;  // without brackets for IPv6
  int port = 0;      // 0: any free port (tests)
  bool loopback = false;
};

struct ServiceConfig {
  ListenAddress listen;
  std::string tokenFile;
  std::string certificate;
  std::string privateKey;
  std::vector<std::string> allowedOrigins;
  std::vector<std::string> allowedHosts;
  int queueLength = defaultQueueLength;
  int queueMaxAge = defaultQueueMaxAge;
  size_t maxBodySize = defaultMaxBodySize;
  int maxConnections = defaultMaxConnections;
  int requestRate = defaultRequestRate;
  int statusInterval = defaultStatusInterval;
  std::string driver;  // the zkr_kasb program; default: beside zkr_kasbd
  std::vector<RegisterConfig> registers;
};

// The sections of an INI text: name -> keys in file order. Lines starting
// with ';' or '#' are comments. Throws ConfigError for a line that is
// neither, a key outside a section, or a section or key given twice.
using IniSections =
    std::vector<std::pair<std::string, std::vector<std::pair<std::string, std::string>>>>;
IniSections ParseIniText(const std::string& text);

// Parses and checks a configuration text. Throws ConfigError.
ServiceConfig ParseServiceConfig(const std::string& text);

// Reads `path` (unreadable: ConfigError naming it) and parses it.
ServiceConfig LoadServiceConfig(const std::string& path);

// "host:port" or "[v6]:port"; throws ConfigError naming Listen.
ListenAddress ParseListen(const std::string& value);

// The driver's configuration file for one register's runs: its keys, the
// code page of the documents and the result file the service reads.
std::string DriverIniText(const RegisterConfig& reg);

}  // namespace zkr::service
