/*
 * Prepares a temporary directory for one driver process, starts the driver and turns what it
 * leaves behind into a DriverOutcome. The public run methods of DriverRig differ in device, kill
 * time and signals, and all end in RunWith, which writes the files, launches the driver and
 * collects the results. The emulator lives as long as the rig and its command log carries over
 * from run to run, so RunWith notes the log's length first and parses only what was added. The
 * free functions split, merge and hex-encode text.
 */
#include "DriverRunFixture.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cctype>
#include <sstream>

std::vector<std::string> NonEmptyLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line))
    if (!line.empty()) lines.push_back(line);
  return lines;
}

namespace {

// Fields are separated by blanks; one missing at the end of the line leaves its string empty.
CommandRecord ParseRecord(const std::string& line) {
  std::istringstream in(line);
  CommandRecord record;
  in >> record.kind >> record.code >> record.seq >> record.data;
  // The log writes "-" for a command without data. Clearing it lets Sent() join code and data into
  // a bare "B0" instead of "B0-".
  if (record.data == "-") record.data.clear();
  return record;
}

// Without a '=', find returns npos and the whole entry is the key.
std::string KeyOf(const std::string& keyValue) {
  return keyValue.substr(0, keyValue.find('='));
}

// Replaces in place and appends unknown keys. An appended key is part of `base` for the entries
// after it, so when `extra` repeats a key the last value wins: "NakSleepTime=5" takes the place of
// "NakSleepTime=10".
std::vector<std::string> MergeConfig(std::vector<std::string> base,
                                     const std::vector<std::string>& extra) {
  for (const std::string& key : extra) {
    bool replaced = false;
    for (std::string& b : base)
      if (KeyOf(b) == KeyOf(key)) {
        b = key;
        replaced = true;
      }
    if (!replaced) base.push_back(key);
  }
  return base;
}

}  // namespace

std::vector<CommandRecord> ParseCommandLog(const std::string& log) {
  std::vector<CommandRecord> records;
  for (const std::string& line : NonEmptyLines(log)) records.push_back(ParseRecord(line));
  return records;
}

// The kind is not looked at, so DUP and REFUSE records are listed beside EXEC ones.
std::vector<std::string> DriverOutcome::Sent() const {
  std::vector<std::string> sent;
  for (const CommandRecord& r : commands) sent.push_back(r.code + r.data);
  return sent;
}

std::vector<std::string> DriverOutcome::SentReceiptCommands() const {
  std::vector<std::string> sent;
  for (const CommandRecord& r : commands)
    if (r.code != "B0" && r.code != "B1") sent.push_back(r.code + r.data);
  return sent;
}

// Text longer than `width` is kept whole, not cut. HexText("AB", 3) gives "414220".
std::string HexText(const std::string& text, size_t width) {
  static const char digits[] = "0123456789ABCDEF";
  std::string padded = text;
  if (padded.size() < width) padded.append(width - padded.size(), ' ');
  std::string hex;
  // Unsigned, because a byte from 0x80 up could be negative as plain char and index outside
  // `digits`.
  for (unsigned char c : padded) {
    hex += digits[c >> 4];
    hex += digits[c & 15];
  }
  return hex;
}

// Upper-cases as well, to match HexText: "b3 01" becomes "B301".
std::string Hex(const std::string& spaced) {
  std::string hex;
  for (char c : spaced)
    if (c != ' ') hex += char(toupper(static_cast<unsigned char>(c)));
  return hex;
}

std::vector<std::string> BaseConfig(const std::string& device) {
  // A wait ends with the register's first byte, so a long one costs
  // nothing while the register answers; the driver takes a register that
  // has not answered within it for absent, which a loaded machine must never
  // make it do. A test of a register that stays silent sets its own.
  return {"ComDevice=" + device,     "ResultFileName=result.txt",
          "CmdTimeout_Default=2000", "CmdTimeout_Tender=3000",
          "CmdTimeout_Report=3000",  "ComRTTC=2000",
          "GarbageSleepTime=20",     "NakSleepTime=10"};
}

// `dir_` is declared before `emulator_`, so it exists when the emulator is built on it and is
// destroyed after it.
DriverRig::DriverRig(const std::vector<std::string>& emulatorArgs,
                     const std::string& base)
    : dir_(base), emulator_(dir_, emulatorArgs) {
  mkdir(dir_.StateDir().c_str(), 0755);
}

DriverOutcome DriverRig::Run(const std::string& commandFile,
                             const std::vector<std::string>& extraKeys,
                             const std::vector<std::string>& args) {
  return RunOn(emulator_.Device(), commandFile, extraKeys, args);
}

// Only ComDevice changes. The commands are still taken from this rig's emulator, so what goes to
// another terminal does not appear in the outcome.
DriverOutcome DriverRig::RunOn(const std::string& device, const std::string& commandFile,
                               const std::vector<std::string>& extraKeys,
                               const std::vector<std::string>& args) {
  return RunWith(device, commandFile, extraKeys, args, 0);
}

DriverOutcome DriverRig::RunKilledAfter(int killAfterMs, const std::string& commandFile,
                                        const std::vector<std::string>& extraKeys,
                                        const std::vector<std::string>& args) {
  return RunWith(emulator_.Device(), commandFile, extraKeys, args, killAfterMs);
}

DriverOutcome DriverRig::RunSignalled(const std::vector<TimedSignal>& signals,
                                      const std::string& commandFile,
                                      const std::vector<std::string>& extraKeys,
                                      const std::vector<std::string>& args) {
  return RunWith(emulator_.Device(), commandFile, extraKeys, args, 0, signals);
}

DriverOutcome DriverRig::RunWith(const std::string& device,
                                 const std::string& commandFile,
                                 const std::vector<std::string>& extraKeys,
                                 const std::vector<std::string>& args, int killAfterMs,
                                 const std::vector<TimedSignal>& signals) {
  dir_.WriteIni(MergeConfig(BaseConfig(device), extraKeys));
  dir_.Write("cmd.txt", commandFile);
  // Must be counted before the launch. With 5 lines here and 8 afterwards, records 5 to 7 belong
  // to this run.
  size_t seenBefore = NonEmptyLines(emulator_.Commands()).size();
  DriverOutcome outcome;
  // A positive `killAfterMs` takes precedence over `signals`; 0 and an empty list mean an
  // undisturbed run.
  const RunResult run =
      killAfterMs > 0    ? RunDriverOnKilledAfter(emulator_, dir_, args, killAfterMs)
      : !signals.empty() ? RunDriverOnSignalled(emulator_, dir_, args, signals, 60000)
                         : RunDriverOn(emulator_, dir_, args, 60);
  outcome.exitCode = run.exitCode;
  outcome.err = run.err;
  outcome.termSignal = run.termSignal;
  outcome.msFromSignalToExit = run.msFromSignalToExit;
  // Only the base name is looked for; a test that sets another ResultFileName has to read that
  // file through Dir().
  outcome.resultWritten = PathExists(dir_.File("result.txt"));
  if (outcome.resultWritten) outcome.result = dir_.Read("result.txt");
  std::vector<std::string> lines = NonEmptyLines(emulator_.Commands());
  for (size_t i = seenBefore; i < lines.size(); ++i)
    outcome.commands.push_back(ParseRecord(lines[i]));
  return outcome;
}

// Matching the key together with its '=' keeps a longer key with the same beginning from being
// taken. The first match wins, and a missing key and an empty value both give "".
std::string ResultValue(const std::string& result, const std::string& key) {
  for (const std::string& line : NonEmptyLines(result))
    if (line.compare(0, key.size() + 1, key + "=") == 0)
      return line.substr(key.size() + 1);
  return "";
}
