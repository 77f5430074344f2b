/*
 * Turns the command line into an EmuConfig through one table: each row holds an option's name, its
 * usage text and the function that checks a value and stores it. ParseOptions builds getopt_long's
 * list from that table and calls the matching row, while EmuUsage prints the same rows, so parser
 * and help text cannot drift apart. Settings not named keep what the caller's config already held.
 * The status model code is worked out last, since it depends on two options that may come in
 * either order.
 */
#include "EmuOptions.h"

#include <getopt.h>
#include <grp.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <utility>
#include <vector>

#include "base/Version.h"

namespace zkr::emu {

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
  // Reached only by a value outside the enumerators; it falls back to the width of the default
  // model.
  return 36;
}

int ModelCode(EmuModel model, int protocol) {
  // The 6100T exists with protocol 2 only, so it is settled before the base-plus-offset scheme of
  // the others; -1 is what ParseOptions turns into an error.
  if (model == EmuModel::ZKR6100T) return protocol == 2 ? 8 : -1;
  int base = 0;
  // The bases are spelled out because they do not follow the enumerators' order: the 7900T is
  // second in EmuModel but has base 3.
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
  // Protocol 2 codes lie four above those of protocol 1: a 4700T gives 2 or 6, and the default
  // 7400T with protocol 2 gives 4, the initial modelCode in EmuConfig.
  return protocol == 1 ? base : base + 4;
}

namespace {

// Accepts a number only when the whole text is used up and it lies in [low, high]; `value` is left
// alone on failure, so a refused option keeps its old setting.
bool ToLong(const std::string& text, long low, long high, long& value, int base = 10) {
  if (text.empty()) return false;
  char* end = nullptr;
  // strtol reports overflow through errno but never clears it, so a stale error would otherwise
  // refuse a good number.
  errno = 0;
  long v = strtol(text.c_str(), &end, base);
  if (errno != 0 || *end != '\0' || v < low || v > high) return false;
  value = v;
  return true;
}

// An int option within [low, high].
template <int EmuConfig::*field, long low, long high>
bool IntValue(const std::string& text, EmuConfig& config) {
  // Field and bounds are template arguments so that each instantiation is a plain function that
  // fits OptionSpec::apply. The bounds must fit an int, because the cast follows the range check.
  long n = 0;
  if (!ToLong(text, low, high, n)) return false;
  config.*field = int(n);
  return true;
}

// Takes whatever text is given, the empty one included, which for these fields means the same as
// leaving the option out. Paths are not opened or checked here.
template <std::string EmuConfig::*field>
bool TextValue(const std::string& text, EmuConfig& config) {
  config.*field = text;
  return true;
}

// `text` as one of the named choices.
template <typename T>
bool Choice(const std::string& text,
            std::initializer_list<std::pair<const char*, T>> choices, T& value) {
  // The match is exact and case-sensitive, and `value` stays as it was when nothing matches.
  for (const auto& c : choices) {
    if (text == c.first) {
      value = c.second;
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
  // strchr also finds the terminating zero of its string, hence the separate test for a zero
  // character.
  if (strchr("NnEeOo", parity) == nullptr || parity == '\0') return false;
  // Counts the bits one character takes on the line, start bit included: 8O1 is 1 + 8 + 1 + 1 =
  // 11, the default, and 8N1 is 10 for want of a parity bit.
  bits = 1 + data + stop + (parity == 'N' || parity == 'n' ? 0 : 1);
  return true;
}

// A group by name or number.
bool ParseGroup(const std::string& text, int& gid) {
  long n = 0;
  // A number is tried first and taken without a lookup, so a group whose name is all digits cannot
  // be reached by name. The upper bound keeps the result within an int and clear of -1, which
  // means no group was chosen.
  if (ToLong(text, 0, 0x7FFFFFFF, n)) {
    gid = int(n);
    return true;
  }
  group entry, *found = nullptr;
  char buffer[16384];
  // An unknown name is not an error to getgrnam_r: it returns 0 and leaves `found` null, so both
  // are tested. The entry's strings live in `buffer`, which is why only the number is carried out.
  if (getgrnam_r(text.c_str(), &entry, buffer, sizeof buffer, &found) != 0 || !found)
    return false;
  gid = int(found->gr_gid);
  return true;
}

// One option: its long name, the placeholder of its value in the usage text
// (nullptr: it takes none), its meaning, and what it does to the settings
// (false: the value is not one it takes). A new option is one more line.
struct OptionSpec {
  const char* name;
  const char* value;
  const char* help;
  // A bare function pointer, so a lambda in the table must not capture anything.
  bool (*apply)(const std::string& value, EmuConfig& config);
};

const OptionSpec optionTable[] = {
    {"journal", "PATH", "append the printed paper to PATH (none: not kept)",
     TextValue<&EmuConfig::journalPath>},
    {"state", "PATH", "keep the state JSON in PATH (none: not written)",
     TextValue<&EmuConfig::statePath>},
    {"commands", "PATH", "append one line per command to PATH (none: no log)",
     TextValue<&EmuConfig::commandsPath>},
    {"link", "PATH", "symbolic link PATH to the terminal, removed at exit",
     TextValue<&EmuConfig::linkPath>},
    {"control", "PATH", "control commands on a Unix socket PATH, answered on it",
     TextValue<&EmuConfig::controlPath>},
    {"paper", "DIR", "a PNG picture of every printed document in DIR",
     TextValue<&EmuConfig::paperDir>},
    {"mode", "MODE", "permissions of the terminal, octal (as the system makes it)",
     [](const std::string& v, EmuConfig& c) {
       long n = 0;
       // Read in base 8, so 620 and 0620 mean the same and a digit 8 or 9 is refused.
       if (!ToLong(v, 0, 0777, n, 8)) return false;
       c.terminalMode = int(n);
       return true;
     }},
    {"group", "GROUP", "group of the terminal, name or number (the user's)",
     [](const std::string& v, EmuConfig& c) { return ParseGroup(v, c.terminalGroup); }},
    {"formatting", "7400|6100", "wire formatting (7400)",
     [](const std::string& v, EmuConfig& c) {
       return Choice(v, {{"7400", Formatting::F7400}, {"6100", Formatting::F6100}},
                     c.formatting);
     }},
    {"network-id", "N", "own network ID (1)", IntValue<&EmuConfig::networkId, 0, 255>},
    {"model", "7400T|7900T|4200T|4700T|6100T", "the model played (7400T)",
     [](const std::string& v, EmuConfig& c) {
       return Choice(v,
                     {{"7400T", EmuModel::ZKR7400T},
                      {"7900T", EmuModel::ZKR7900T},
                      {"4200T", EmuModel::ZKR4200T},
                      {"4700T", EmuModel::ZKR4700T},
                      {"6100T", EmuModel::ZKR6100T}},
                     c.model);
     }},
    {"protocol", "1|2", "fiscal protocol version (2)",
     IntValue<&EmuConfig::protocol, 1, 2>},
    {"model-code", "N", "raw model code reported in the status",
     [](const std::string& v, EmuConfig& c) {
       // The flag makes ParseOptions keep this number instead of deriving one, wherever the option
       // stands; it also lifts the check of the model against the protocol.
       c.modelCodeRaw = true;
       return IntValue<&EmuConfig::modelCode, 0, 255>(v, c);
     }},
    {"keylock", "N", "keylock position 0..3 (2 = REG)",
     IntValue<&EmuConfig::keylock, 0, 3>},
    {"cashier-system", "on|off", "cashier system flag of the status (off)",
     [](const std::string& v, EmuConfig& c) {
       return Choice(v, {{"on", true}, {"off", false}}, c.cashierSystem);
     }},
    {"language", "N", "language byte of the status (0)",
     IntValue<&EmuConfig::language, 0, 255>},
    {"receipt-number", "N", "number of the first receipt (1)",
     [](const std::string& v, EmuConfig& c) {
       long n = 0;
       // Written out because firstReceiptNumber is a long, which IntValue does not serve; the
       // bound keeps the number within eight digits.
       if (!ToLong(v, 1, 99999999, n)) return false;
       c.firstReceiptNumber = n;
       return true;
     }},
    {"departments", "N", "departments 1..N exist (20)",
     IntValue<&EmuConfig::departments, 1, 99>},
    {"plu-file", "PATH", "article table replacing the built-in one",
     TextValue<&EmuConfig::pluFile>},
    {"result50", "bcd|ff", "how result code 50 is reported (bcd: 0x50)",
     [](const std::string& v, EmuConfig& c) {
       return Choice(v, {{"bcd", false}, {"ff", true}}, c.result50AsFF);
     }},
    {"clock", "TEXT", "fixed text printed as the time (the local time)",
     TextValue<&EmuConfig::clock>},
    {"baud", "N", "pace the line at N baud (no pacing)",
     IntValue<&EmuConfig::baud, 50, 4000000>},
    {"framing", "8O1", "data bits, parity N/E/O, stop bits of the paced line",
     [](const std::string& v, EmuConfig& c) { return ParseFraming(v, c.bitsPerChar); }},
    {"latency", "MS", "hold every answer back MS ms, as a USB adapter does (0)",
     IntValue<&EmuConfig::latencyMs, 0, 1000>},
    {"wait", "MS", "wait for the driver's next frame in a transfer (5000)",
     IntValue<&EmuConfig::waitMs, 1, 600000>},
    {"quiet", "MS", "quiet time that ends a frame of unknown length (50)",
     IntValue<&EmuConfig::quietMs, 1, 10000>},
    {"fault", "SPEC", "KIND@TARGET[/CODE]:N, :N+ or :N*K (repeatable)",
     [](const std::string& v, EmuConfig& c) {
       // Repeats add up here in the order given, whereas another option given twice keeps its last
       // value. The text is stored as it is, without a check of its form.
       c.faults.push_back(v);
       return true;
     }},
    {"fault-rate", "P", "random faults with probability P per frame (0)",
     [](const std::string& v, EmuConfig& c) {
       char* end = nullptr;
       c.faultRate = strtod(v.c_str(), &end);
       // The range is tested as what must hold, so "nan", which strtod accepts, fails both
       // comparisons and is refused.
       return !v.empty() && *end == '\0' && c.faultRate >= 0 && c.faultRate <= 1;
     }},
    {"seed", "S", "seed of the random faults (1)",
     [](const std::string& v, EmuConfig& c) {
       char* end = nullptr;
       errno = 0;
       c.seed = strtoull(v.c_str(), &end, 10);
       // strtoull would take "-1" and wrap it round to the largest value, hence the look at the
       // first character.
       return !v.empty() && v[0] != '-' && *end == '\0' && errno == 0;
     }},
    {"fault-kinds", "K,K...", "kinds the random faults draw from",
     TextValue<&EmuConfig::faultKinds>},
    {"fault-log", "PATH",
     "append every fault injected to PATH, as the fault replaying it",
     TextValue<&EmuConfig::faultLogPath>},
    {"help", nullptr, "print this text",
     [](const std::string&, EmuConfig& c) {
       // Only sets the flag: parsing goes on, so a bad option after it still makes ParseOptions
       // fail.
       c.help = true;
       return true;
     }},
    {"version", nullptr, "print the version and exit",
     [](const std::string&, EmuConfig& c) {
       c.version = true;
       return true;
     }},
};
constexpr int optionCount = int(sizeof optionTable / sizeof optionTable[0]);
// What getopt_long returns for the table's options: clear of ':', '?' and 'h'.
constexpr int firstOptionValue = 1000;

}  // namespace

std::string EmuUsage() {
  std::string text = "usage: zkr_ecr_emu [options]\n";
  for (const OptionSpec& o : optionTable) {
    std::string left = std::string("  --") + o.name;
    if (o.value != nullptr) left += std::string(" ") + o.value;
    // Meanings start at column 24. "  --journal PATH" has 16 characters and gets 8 spaces; a left
    // part of 24 or more, such as that of --model, puts its meaning on the next line, so the two
    // never touch.
    if (left.size() < 24)
      left.append(24 - left.size(), ' ');
    else
      left += "\n" + std::string(24, ' ');
    text += left + o.help + "\n";
  }
  return text;
}

std::string EmuVersionLine() {
  return std::string("zkr_ecr_emu version ") + ProjectVersion + "\n";
}

// Options are applied as they are met, so after a failure `config` may already hold some of the
// new values and should not be used.
bool ParseOptions(int argc, char** argv, EmuConfig& config, std::string& error) {
  std::vector<option> longOptions;
  longOptions.reserve(optionCount + 1);
  for (int i = 0; i < optionCount; ++i)
    longOptions.push_back({optionTable[i].name,
                           optionTable[i].value ? required_argument : no_argument,
                           nullptr, firstOptionValue + i});
  // getopt_long finds the end of the list by this all-zero entry.
  longOptions.push_back({nullptr, 0, nullptr, 0});
  opterr = 0;  // the messages are ours
  optind = 0;  // from the start, also when called again
  for (;;) {
    int index = -1;
    // The leading colon makes a missing value come back as ':' rather than '?', which gives the
    // two errors their own messages.
    const int c = getopt_long(argc, argv, ":h", longOptions.data(), &index);
    if (c == -1) break;
    const char* given = argv[optind - 1];
    if (c == 'h') {
      config.help = true;
    } else if (c == ':') {
      error = std::string("option ") + given + " needs a value";
      return false;
    } else if (c == '?') {
      error = std::string("unknown option ") + given;
      return false;
    } else {
      // Undoes the numbering given above: 1000 is the first row of the table, 1001 the second.
      const OptionSpec& o = optionTable[c - firstOptionValue];
      const std::string value = optarg != nullptr ? optarg : "";
      if (!o.apply(value, config)) {
        error = std::string("bad value for --") + o.name + ": " + value;
        return false;
      }
    }
  }
  // Options are through, so what is left is a plain word, and the emulator takes none.
  if (optind < argc) {
    error = std::string("unexpected argument ") + argv[optind];
    return false;
  }
  // Done after the loop so that "--protocol 1 --model 4700T" and the reverse order both give 2.
  if (!config.modelCodeRaw) {
    config.modelCode = ModelCode(config.model, config.protocol);
    // Only the 6100T with protocol 1 comes out negative, which is why the message can name it.
    if (config.modelCode < 0) {
      error = "the 6100T speaks protocol 2 only";
      return false;
    }
  }
  return true;
}

}  // namespace zkr::emu
