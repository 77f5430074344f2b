#include "EmuOptions.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

const char* const emuUsage =
    "usage: zkr_ecr_emu --journal PATH --state PATH --commands PATH [options]\n"
    "  --link PATH             symbolic link to the terminal, removed at exit\n"
    "  --formatting 7400|6100  wire formatting (7400)\n"
    "  --network-id N          own network ID (1)\n"
    "  --model 7400T|7900T|4200T|4700T|6100T  (7400T)\n"
    "  --protocol 1|2          fiscal protocol version (2)\n"
    "  --model-code N          raw model code reported in the status\n"
    "  --keylock N             keylock position 0..3 (2 = REG)\n"
    "  --cashier-system on|off (off)\n"
    "  --language N            language byte (0)\n"
    "  --receipt-number N      number of the first receipt (1)\n"
    "  --departments N         departments 1..N exist (20)\n"
    "  --plu-file PATH         article table replacing the built-in one\n"
    "  --result50 bcd|ff       how result code 50 is reported (bcd: 0x50)\n"
    "  --clock TEXT            fixed text printed as the time\n"
    "  --baud N [--framing 8O1]  pace the line at that rate\n"
    "  --wait MS               wait for the driver's next frame in a transfer (5000)\n"
    "  --quiet MS              quiet time that ends a frame of unknown length (50)\n"
    "  --fault SPEC            KIND@TARGET[/CODE]:N, :N+ or :N*K (repeatable)\n"
    "  --fault-rate P --seed S [--fault-kinds K,K...]  random faults\n"
    "  --fault-log PATH        every fault injected, as the scripted fault replaying "
    "it\n";

int ModelLineWidth(EmuModel model) {
  switch (model) {
    case EmuModel::ZKR7400T:
      return 36;
    case EmuModel::ZKR7900T:
      return 32;
    case EmuModel::ZKR4200T:
      return 20;
    case EmuModel::ZKR4700T:
      return 32;
    case EmuModel::ZKR6100T:
      return 20;
  }
  return 36;
}

int ModelCode(EmuModel model, int protocol) {
  if (model == EmuModel::ZKR6100T) return protocol == 2 ? 8 : -1;
  int base = 0;
  switch (model) {
    case EmuModel::ZKR7400T:
      base = 0;
      break;
    case EmuModel::ZKR4200T:
      base = 1;
      break;
    case EmuModel::ZKR4700T:
      base = 2;
      break;
    case EmuModel::ZKR7900T:
      base = 3;
      break;
    case EmuModel::ZKR6100T:
      break;
  }
  return protocol == 1 ? base : base + 4;
}

namespace {

bool ToLong(const std::string& text, long low, long high, long& value) {
  if (text.empty()) return false;
  char* end = nullptr;
  errno = 0;
  long v = strtol(text.c_str(), &end, 10);
  if (errno != 0 || *end != '\0' || v < low || v > high) return false;
  value = v;
  return true;
}

bool ToOnOff(const std::string& text, bool& value) {
  if (text == "on")
    value = true;
  else if (text == "off")
    value = false;
  else
    return false;
  return true;
}

bool ParseModel(const std::string& text, EmuModel& model) {
  static const struct {
    const char* name;
    EmuModel model;
  } models[] = {{"7400T", EmuModel::ZKR7400T},
                {"7900T", EmuModel::ZKR7900T},
                {"4200T", EmuModel::ZKR4200T},
                {"4700T", EmuModel::ZKR4700T},
                {"6100T", EmuModel::ZKR6100T}};
  for (const auto& m : models) {
    if (text == m.name) {
      model = m.model;
      return true;
    }
  }
  return false;
}

// "8O1": data bits, parity letter, stop bits.
bool ParseFraming(const std::string& text, int& bits) {
  if (text.size() != 3) return false;
  int data = text[0] - '0', stop = text[2] - '0';
  char parity = text[1];
  if (data < 5 || data > 8 || (stop != 1 && stop != 2)) return false;
  if (strchr("NnEeOo", parity) == nullptr || parity == '\0') return false;
  bits = 1 + data + stop + (parity == 'N' || parity == 'n' ? 0 : 1);
  return true;
}

}  // namespace

bool ParseOptions(int argc, char** argv, EmuConfig& config, std::string& error) {
  bool modelCodeGiven = false;
  for (int i = 1; i < argc; ++i) {
    std::string name = argv[i];
    if (name == "--help" || name == "-h") {
      error = "";
      return false;
    }
    if (i + 1 >= argc) {
      error = "option " + name + " needs a value";
      return false;
    }
    std::string value = argv[++i];
    long n = 0;
    bool ok = true;
    if (name == "--journal")
      config.journalPath = value;
    else if (name == "--state")
      config.statePath = value;
    else if (name == "--commands")
      config.commandsPath = value;
    else if (name == "--link")
      config.linkPath = value;
    else if (name == "--plu-file")
      config.pluFile = value;
    else if (name == "--clock")
      config.clock = value;
    else if (name == "--fault")
      config.faults.push_back(value);
    else if (name == "--fault-kinds")
      config.faultKinds = value;
    else if (name == "--fault-log")
      config.faultLogPath = value;
    else if (name == "--formatting") {
      if (value == "7400")
        config.formatting = Formatting::F7400;
      else if (value == "6100")
        config.formatting = Formatting::F6100;
      else
        ok = false;
    } else if (name == "--network-id") {
      ok = ToLong(value, 0, 255, n);
      config.networkId = int(n);
    } else if (name == "--model") {
      ok = ParseModel(value, config.model);
    } else if (name == "--protocol") {
      ok = ToLong(value, 1, 2, n);
      config.protocol = int(n);
    } else if (name == "--model-code") {
      ok = ToLong(value, 0, 255, n);
      config.modelCode = int(n);
      modelCodeGiven = true;
    } else if (name == "--keylock") {
      ok = ToLong(value, 0, 3, n);
      config.keylock = int(n);
    } else if (name == "--cashier-system") {
      ok = ToOnOff(value, config.cashierSystem);
    } else if (name == "--language") {
      ok = ToLong(value, 0, 255, n);
      config.language = int(n);
    } else if (name == "--receipt-number") {
      ok = ToLong(value, 1, 99999999, n);
      config.firstReceiptNumber = n;
    } else if (name == "--departments") {
      ok = ToLong(value, 1, 99, n);
      config.departments = int(n);
    } else if (name == "--result50") {
      if (value == "bcd")
        config.result50AsFF = false;
      else if (value == "ff")
        config.result50AsFF = true;
      else
        ok = false;
    } else if (name == "--baud") {
      ok = ToLong(value, 50, 4000000, n);
      config.baud = int(n);
    } else if (name == "--framing") {
      ok = ParseFraming(value, config.bitsPerChar);
    } else if (name == "--wait") {
      ok = ToLong(value, 1, 600000, n);
      config.waitMs = int(n);
    } else if (name == "--quiet") {
      ok = ToLong(value, 1, 10000, n);
      config.quietMs = int(n);
    } else if (name == "--fault-rate") {
      char* end = nullptr;
      config.faultRate = strtod(value.c_str(), &end);
      ok = *end == '\0' && config.faultRate >= 0 && config.faultRate <= 1;
    } else if (name == "--seed") {
      char* end = nullptr;
      config.seed = strtoull(value.c_str(), &end, 10);
      ok = !value.empty() && *end == '\0';
    } else {
      error = "unknown option " + name;
      return false;
    }
    if (!ok) {
      error = "bad value for " + name + ": " + value;
      return false;
    }
  }
  if (config.journalPath.empty() || config.statePath.empty() ||
      config.commandsPath.empty()) {
    error = "--journal, --state and --commands are required";
    return false;
  }
  if (!modelCodeGiven) {
    config.modelCode = ModelCode(config.model, config.protocol);
    if (config.modelCode < 0) {
      error = "the 6100T speaks protocol 2 only";
      return false;
    }
  }
  return true;
}
