/*
 * Turns the service's INI text into a checked ServiceConfig, throwing ConfigError at the first
 * fault. The text is first split into sections of key and value pairs, kept in file order;
 * [Service] pairs then fill the service's own fields and each [Register ID] section becomes one
 * RegisterConfig. Rules that span several keys are checked after all sections are read, because
 * keys and sections may come in any order. DriverIniText() goes the other way and writes a
 * register's kept pairs out as the driver's configuration.
 */
#include "service/ServiceConfig.h"

#include <arpa/inet.h>

#include <fstream>
#include <set>
#include <sstream>

#include "run/RequestRules.h"

namespace zkr::service {

namespace {

std::string TrimBlanks(const std::string& s) {
  const char* blanks = " \t\r\n";
  const size_t first = s.find_first_not_of(blanks);
  if (first == std::string::npos) return "";
  return s.substr(first, s.find_last_not_of(blanks) - first + 1);
}

std::vector<std::string> SplitBlanks(const std::string& s) {
  std::istringstream in(s);
  std::vector<std::string> words;
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

// `used` tells how much of the value was taken as a number: "12x" gives 2 of 3 characters and is
// refused. Text that is no number, or one too large for a long, throws and ends in the same error
// through used = 0. The limits passed in must fit an int, or the cast at the end would lose
// digits.
int ParseNumberKey(const std::string& key, const std::string& value, long low,
                   long high) {
  size_t used = 0;
  long n = 0;
  try {
    n = std::stol(value, &used);
  } catch (const std::exception&) {
    used = 0;
  }
  if (used == 0 || used != value.size() || n < low || n > high)
    throw ConfigError(key + ": '" + value + "' is not a whole number from " +
                      std::to_string(low) + " to " + std::to_string(high));
  return int(n);
}

// Judges the text alone and looks up no name: any host name but "localhost" counts as not
// loopback, so ParseServiceConfig() then demands a certificate and a token file. The whole 127
// block passes, since only the top byte of the IPv4 address is compared.
bool IsLoopbackHost(const std::string& host) {
  if (host == "localhost") return true;
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

// The keys of [Service], each with how it is stored.
void ApplyServiceKey(ServiceConfig& c, const std::string& key, const std::string& value) {
  if (key == "Listen") {
    c.listen = ParseListen(value);
  } else if (key == "TokenFile") {
    c.tokenFile = value;
  } else if (key == "Certificate") {
    c.certificate = value;
  } else if (key == "PrivateKey") {
    c.privateKey = value;
  } else if (key == "AllowedOrigins") {
    c.allowedOrigins = SplitBlanks(value);
    // Origins are later compared exactly, and browsers send them without a closing slash, so an
    // entry ending in '/' would never match. SplitBlanks() yields no empty words, which back()
    // relies on.
    for (const std::string& origin : c.allowedOrigins)
      if (origin == "*" || origin.find("://") == std::string::npos ||
          origin.back() == '/')
        throw ConfigError("AllowedOrigins: '" + origin +
                          "' is no origin (scheme://host[:port], no '*', no path)");
  } else if (key == "AllowedHosts") {
    c.allowedHosts = SplitBlanks(value);
  } else if (key == "QueueLength") {
    c.queueLength = ParseNumberKey(key, value, 1, 10000);
  } else if (key == "QueueMaxAge") {
    c.queueMaxAge = ParseNumberKey(key, value, 1, 86400);
  } else if (key == "MaxBodySize") {
    c.maxBodySize = size_t(ParseNumberKey(key, value, 1024, 16L * 1024 * 1024));
  } else if (key == "MaxConnections") {
    c.maxConnections = ParseNumberKey(key, value, 1, 1024);
  } else if (key == "RequestRate") {
    c.requestRate = ParseNumberKey(key, value, 1, 100000);
  } else if (key == "StatusInterval") {
    c.statusInterval = ParseNumberKey(key, value, 1, 86400);
  } else if (key == "Driver") {
    if (value.empty() || value[0] != '/')
      throw ConfigError("Driver: '" + value + "' is not an absolute path");
    c.driver = value;
  } else {
    throw ConfigError("[Service]: unknown key '" + key + "'");
  }
}

// The keys the service sets itself in every register's driver configuration.
const std::set<std::string> serviceOwnedDriverKeys = {"CodePage", "ResultFileName",
                                                      "OldResultFileFormat"};

RegisterConfig ParseRegister(
    const std::string& id, const std::vector<std::pair<std::string, std::string>>& keys) {
  if (!RequestId_IsValid(id))
    throw ConfigError("[Register " + id +
                      "]: the ID must be 1-64 letters, digits, '.', '_', '-' or ':', "
                      "starting with a letter or digit");
  RegisterConfig reg;
  reg.id = id;
  const std::string where = "[Register " + id + "] ";
  for (const auto& [key, value] : keys) {
    // DriverIniText() writes CodePage and ResultFileName itself, so taking them here would put
    // them in the driver's file twice.
    if (serviceOwnedDriverKeys.count(key) != 0)
      throw ConfigError(where + key +
                        ": set by the service (documents arrive in UTF-8 and their "
                        "results are read in the new layout); remove it");
    // Model stays with the service: the `continue` keeps it out of driverKeys, while the keys read
    // below are also passed on to the driver.
    if (key == "Model") {
      reg.model = value;
      continue;
    }
    if (key == "ComDevice") reg.device = value;
    // ComDevice wins over ComNumber in either order: this fills the device only while it is empty,
    // and a later ComDevice overwrites it. ComNumber=3 alone gives the device "ComNumber=3".
    if (key == "ComNumber" && reg.device.empty()) reg.device = "ComNumber=" + value;
    if (key == "RequestRetentionDays")
      reg.retentionDays = ParseNumberKey(where + key, value, 0, 36500);
    reg.driverKeys.emplace_back(key, value);
  }
  if (reg.device.empty()) throw ConfigError(where + "ComDevice: missing (or ComNumber)");
  return reg;
}

}  // namespace

IniSections ParseIniText(const std::string& text) {
  IniSections sections;
  std::set<std::string> seenSections;
  std::set<std::string> seenKeys;
  std::istringstream in(text);
  int lineNo = 0;
  for (std::string raw; std::getline(in, raw);) {
    ++lineNo;
    const std::string line = TrimBlanks(raw);
    // Comments are whole lines only; a ';' or '#' after the '=' is part of the value.
    if (line.empty() || line[0] == ';' || line[0] == '#') continue;
    const std::string where = "line " + std::to_string(lineNo) + ": ";
    if (line.front() == '[') {
      if (line.back() != ']')
        throw ConfigError(where + "a section line must end with ']'");
      const std::string name = TrimBlanks(line.substr(1, line.size() - 2));
      if (!seenSections.insert(name).second)
        throw ConfigError(where + "section [" + name + "] given twice");
      sections.emplace_back(name, std::vector<std::pair<std::string, std::string>>{});
      // Keys must be unique within one section only, so two registers may both set ComDevice.
      seenKeys.clear();
      continue;
    }
    const size_t eq = line.find('=');
    if (eq == std::string::npos)
      throw ConfigError(where + "expected Key=Value or [Section]");
    const std::string key = TrimBlanks(line.substr(0, eq));
    if (key.empty()) throw ConfigError(where + "a key name is missing before '='");
    if (sections.empty()) throw ConfigError(where + key + ": outside any section");
    if (!seenKeys.insert(key).second)
      throw ConfigError("[" + sections.back().first + "] " + key + ": given twice");
    // The split is at the first '=', so "A=b=c" gives key A and value "b=c". An empty value is let
    // through here and left to the code that reads the key.
    sections.back().second.emplace_back(key, TrimBlanks(line.substr(eq + 1)));
  }
  return sections;
}

ListenAddress ParseListen(const std::string& value) {
  ListenAddress a;
  std::string host;
  std::string port;
  if (!value.empty() && value[0] == '[') {
    const size_t close = value.find(']');
    // For "[::1]:8631" close is 4 and the ':' must stand at 5, leaving host "::1" and port "8631".
    if (close == std::string::npos || close + 1 >= value.size() ||
        value[close + 1] != ':')
      throw ConfigError("Listen: '" + value + "' is not [address]:port");
    host = value.substr(1, close - 1);
    port = value.substr(close + 2);
  } else {
    const size_t colon = value.rfind(':');
    // The first and last colon must be the same one, so an IPv6 address without brackets is
    // refused instead of being cut at a wrong place.
    if (colon == std::string::npos || value.find(':') != colon)
      throw ConfigError("Listen: '" + value + "' is not address:port");
    host = value.substr(0, colon);
    port = value.substr(colon + 1);
  }
  if (host.empty())
    throw ConfigError("Listen: the address is missing in '" + value + "'");
  a.host = host;
  a.port = ParseNumberKey("Listen", port, 0, 65535);
  a.loopback = IsLoopbackHost(host);
  return a;
}

ServiceConfig ParseServiceConfig(const std::string& text) {
  ServiceConfig c;
  // Set before the sections are read, so that without a Listen key the loopback flag tested below
  // still belongs to a parsed address.
  c.listen = ParseListen(defaultListen);
  for (const auto& [name, keys] : ParseIniText(text)) {
    if (name == "Service") {
      for (const auto& [key, value] : keys) ApplyServiceKey(c, key, value);
    } else if (name.compare(0, 9, "Register ") == 0) {
      // The prefix with its blank is nine characters. Section names arrive trimmed, so "[Register
      // ]" has become "Register", does not match and is reported as unknown.
      c.registers.push_back(ParseRegister(TrimBlanks(name.substr(9)), keys));
    } else {
      throw ConfigError("[" + name +
                        "]: unknown section (expected [Service] or [Register ID])");
    }
  }
  if (c.registers.empty()) throw ConfigError("[Register ID]: no register is configured");
  // The two tests differ just when one of the pair is set without the other.
  if (c.certificate.empty() != c.privateKey.empty())
    throw ConfigError(c.certificate.empty() ? "Certificate: missing beside PrivateKey"
                                            : "PrivateKey: missing beside Certificate");
  // On a loopback address the service may run without certificate and tokens; elsewhere it needs
  // both.
  if (!c.listen.loopback) {
    if (c.certificate.empty())
      throw ConfigError("Certificate: required when Listen is not a loopback address");
    if (c.tokenFile.empty())
      throw ConfigError("TokenFile: required when Listen is not a loopback address");
  }
  return c;
}

ServiceConfig LoadServiceConfig(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw ConfigError("Can't read configuration file '" + path + "'");
  std::ostringstream text;
  text << in.rdbuf();
  try {
    return ParseServiceConfig(text.str());
  } catch (const ConfigError& e) {
    throw ConfigError(path + ": " + e.what());
  }
}

// Each value came from a single line of the configuration, so it holds no line feed that could
// start another key here.
std::string DriverIniText(const RegisterConfig& reg) {
  std::string text = "[ZKR_KASB]\n";
  for (const auto& [key, value] : reg.driverKeys) text += key + "=" + value + "\n";
  text += "CodePage=UTF8\nResultFileName=result.txt\n";
  return text;
}

}  // namespace zkr::service
