// The driver's configuration: every key it reads, in one table (name, type,
// default, the range of values that mean something, one line of
// documentation), and the typed snapshot of one run, read from the file once
// and handed to whoever needs a value.
#pragma once

#include <climits>
#include <string>

#include "config/Defaults.h"

namespace zkr {

// One run's configuration. A default-constructed snapshot holds every key's
// default from the table, as a run without a configuration file sees it.
struct Config {
  Config();

  // Result file
  std::string resultFileName;
  int oldResultFileFormat = 0;
  // Logs
  int standardLog = 0;
  int dbgErrorLog = 0;
  // Serial port
  int comNumber = 0;
  std::string comDevice;
  std::string comSettings;
  int comRTTC = 0;
  int comByteTimeMult = 0;
  // Register protocol
  int protocolFormatting = 0;
  int networkID = 0;
  int cmdTimeoutDefault = 0;
  int cmdTimeoutReport = 0;
  int cmdTimeoutTender = 0;
  int nakRetryCount = 0;
  int nakSleepTime = 0;
  int garbageRetryCount = 0;
  int garbageSleepTime = 0;
  int lostResponseRetryCount = 0;
  // Network connection: only whether both are set counts
  std::string ipAddress;
  std::string udpPort;
  // Receipt handling
  int cashierNumber = 0;
  std::string codePage;
  int keepEcrBlocked = 0;
  int keepEcrBlockedAfterError = 0;
  // Request IDs
  int requestRetentionDays = 0;
  int requestLockWait = 0;

  // True when both network keys hold a value: the channel is then Ethernet.
  bool SelectsEthernet() const { return !ipAddress.empty() && !udpPort.empty(); }
};

// How a key's value is read. Number: a decimal integer at the value's start,
// the default when there is none. Text: the value trimmed (at most 255
// bytes), the default when the key is missing. Present: only whether the key
// holds a value that is not empty counts (kept as its text, "" when absent).
enum class ConfigType { Number, Text, Present };

struct ConfigKey {
  const char* name;  // as written in the file; compared in any letter case
  ConfigType type;
  int Config::*number;        // where a Number goes, else null
  std::string Config::*text;  // where a Text or Present goes, else null
  int defaultNumber;          // a Number's default
  const char* defaultText;    // a Text's default ("" for Present)
  int min, max;               // the values of a Number that mean something
  const char* doc;            // what the key is for, in one line
};

constexpr int anyNumber = INT_MIN;  // as `min`: no lower bound
constexpr int noLimit = INT_MAX;    // as `max`: no upper bound

// Every key the driver reads, in the order of the shipped file.
inline constexpr ConfigKey configKeys[] = {
    {"ResultFileName", ConfigType::Text, nullptr, &Config::resultFileName, 0, "", 0, 0,
     "name of the result file, written beside the command file; empty: none"},
    {"OldResultFileFormat", ConfigType::Number, &Config::oldResultFileFormat, nullptr, 0,
     "", anyNumber, noLimit,
     "1: the old three-line result layout; other values: the new one"},
    {"StandardLog", ConfigType::Number, &Config::standardLog, nullptr, defaultStdLogLevel,
     "", anyNumber, noLimit,
     "0: zkr_kasb.log keeps nothing of a run; other values: every run"},
    {"DbgErrorLog", ConfigType::Number, &Config::dbgErrorLog, nullptr, defaultDbgLogLevel,
     "", anyNumber, noLimit,
     "0: dbgerror.log keeps nothing; 1: runs that failed; other values: every run"},
    {"ComNumber", ConfigType::Number, &Config::comNumber, nullptr, 0, "", 0, noLimit,
     "serial port number, 1 for /dev/ttyS0; 0: not set (used when ComDevice is empty)"},
    {"ComDevice", ConfigType::Text, nullptr, &Config::comDevice, 0, "", 0, 0,
     "full path of the serial device, used instead of ComNumber when set"},
    {"ComSettings", ConfigType::Text, nullptr, &Config::comSettings, 0, "", 0, 0,
     "line settings (baud= parity= data= stop=) over 19200 baud, odd parity, 8 data, 1 "
     "stop"},
    {"ComRTTC", ConfigType::Number, &Config::comRTTC, nullptr, defaultComRTTC, "", 0,
     noLimit, "ms to wait for the first byte of an answer once the port is open"},
    {"ComByteTimeMult", ConfigType::Number, &Config::comByteTimeMult, nullptr,
     defaultComByteTimeMult, "", 0, noLimit,
     "longest gap between two bytes of an answer, in byte times (at least 100 ms)"},
    {"ProtocolFormatting", ConfigType::Number, &Config::protocolFormatting, nullptr,
     defaultProtocolFormatting, "", 0, 1,
     "frame format: 0 for the 7400T, 7900T, 4200T and 4700T, 1 for the 6100T"},
    {"NetworkID", ConfigType::Number, &Config::networkID, nullptr, defaultNetworkID, "",
     0, 255, "the register's network ID, sent in every request of format 0"},
    {"CmdTimeout_Default", ConfigType::Number, &Config::cmdTimeoutDefault, nullptr,
     defaultCmdTimeoutInMs_Default, "", 0, noLimit,
     "ms to wait for the answer to an ordinary command"},
    {"CmdTimeout_Report", ConfigType::Number, &Config::cmdTimeoutReport, nullptr,
     defaultCmdTimeoutInMs_Report, "", 0, noLimit, "ms to wait while a report prints"},
    {"CmdTimeout_Tender", ConfigType::Number, &Config::cmdTimeoutTender, nullptr,
     defaultCmdTimeoutInMs_Tender, "", 0, noLimit,
     "ms to wait after a payment, a receipt copy or opening the drawer"},
    {"NakRetryCount", ConfigType::Number, &Config::nakRetryCount, nullptr,
     defaultNakRetryCount, "", 0, noLimit, "refusals (NAK) of one command tolerated"},
    {"NakSleepTime", ConfigType::Number, &Config::nakSleepTime, nullptr,
     defaultNakSleepTime, "", 0, noLimit, "ms of pause after a refusal"},
    {"GarbageRetryCount", ConfigType::Number, &Config::garbageRetryCount, nullptr,
     defaultGarbageRetryCount, "", 0, noLimit,
     "unreadable answers tolerated per command and per frame read"},
    {"GarbageSleepTime", ConfigType::Number, &Config::garbageSleepTime, nullptr,
     defaultGarbageSleepTime, "", 0, noLimit, "ms of pause after an unreadable answer"},
    {"LostResponseRetryCount", ConfigType::Number, &Config::lostResponseRetryCount,
     nullptr, defaultLostResponseRetryCount, "", 0, noLimit,
     "missing answers tolerated per request and per command"},
    {"IpAddress", ConfigType::Present, nullptr, &Config::ipAddress, 0, "", 0, 0,
     "with UdpPort: a network connection, which this version refuses"},
    {"UdpPort", ConfigType::Present, nullptr, &Config::udpPort, 0, "", 0, 0,
     "see IpAddress"},
    {"CashierNumber", ConfigType::Number, &Config::cashierNumber, nullptr,
     defaultCashierNumber, "", 0, 255,
     "cashier sent on taking control of the register (its low 8 bits)"},
    {"CodePage", ConfigType::Text, nullptr, &Config::codePage, 0, defaultCodePage, 0, 0,
     "encoding of the command files: RIM, DOS, TILDE or UTF8 (also UTF-8), any case"},
    {"KeepEcrBlocked", ConfigType::Number, &Config::keepEcrBlocked, nullptr, 0, "",
     anyNumber, noLimit, "0: the keyboard is given back after every closed receipt"},
    {"KeepEcrBlockedAfterError", ConfigType::Number, &Config::keepEcrBlockedAfterError,
     nullptr, 0, "", anyNumber, noLimit,
     "0: the keyboard is given back after a run that failed"},
    {"RequestRetentionDays", ConfigType::Number, &Config::requestRetentionDays, nullptr,
     defaultRequestRetentionDays, "", anyNumber, noLimit,
     "days a settled request record is kept; 0 or less: for ever"},
    {"RequestLockWait", ConfigType::Number, &Config::requestLockWait, nullptr,
     defaultRequestLockWait, "", 0, noLimit,
     "seconds a call waits for another run on the same request ID"},
};

// The key of that name (in any letter case), or null.
const ConfigKey* FindConfigKey(const std::string& name);

// Reads every key of `section` of the file at `path` in one pass. A file
// that is missing, or that the reader refuses as a whole, gives the
// defaults; one that exists but cannot be read raises code 3 "Can't read
// INI-file '...' - " and the system's reason.
Config ReadConfig(const std::string& path, const std::string& section = sectionName);

}  // namespace zkr
