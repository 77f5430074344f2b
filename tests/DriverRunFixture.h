// Runs the real driver on a command file against the register emulator, in a
// temporary directory with its own configuration, and collects what a POS
// and the register see afterwards: exit code, result file and the command
// data frames that reached the register.
#pragma once

#include <string>
#include <vector>

#include "TestSupport.h"

// One line of the emulator's command log: "EXEC B3 3 0142...".
struct CommandRecord {
  std::string kind;  // EXEC, DUP or REFUSE
  std::string code;  // two hex digits
  std::string seq;
  std::string data;  // hex digits, empty when the command has no data
};

// The lines of a text that are not empty.
std::vector<std::string> NonEmptyLines(const std::string& text);

// The emulator's command log, line by line.
std::vector<CommandRecord> ParseCommandLog(const std::string& log);

struct DriverOutcome {
  int exitCode = -1;  // -1: killed
  bool resultWritten = false;
  std::string result;                   // the result file, as written
  std::vector<CommandRecord> commands;  // what this run sent, in order
  std::string err;                      // the driver's standard error
  int termSignal = 0;                   // the signal that ended the driver
  int msFromSignalToExit = -1;          // RunSignalled: from the first signal

  // Code and data of every command sent, "B30142..." (hex, no blanks).
  std::vector<std::string> Sent() const;
  // The same without entering and leaving fiscal mode.
  std::vector<std::string> SentReceiptCommands() const;
};

// The hex form of a text sent as command data, padded with blanks to `width`.
std::string HexText(const std::string& text, size_t width);
// Removes blanks from an expected hex string, so tables can group bytes.
std::string Hex(const std::string& spaced);

// The configuration every run starts from: the emulator's terminal, a result
// file, time-outs long enough for a loaded machine and short pauses.
std::vector<std::string> BaseConfig(const std::string& device);

// A temporary directory with an emulator of the 4200T (20 characters a line,
// no journal flush time, so time-outs are exactly as configured) unless
// other emulator options are given.
class DriverRig {
 public:
  // Its directory under `base` when given (TempDir).
  explicit DriverRig(const std::vector<std::string>& emulatorArgs = {"--model", "4200T"},
                     const std::string& base = "");

  const TempDir& Dir() const { return dir_; }
  Emulator& Emu() { return emulator_; }

  // Writes the configuration (BaseConfig plus `extraKeys`; a key given in
  // `extraKeys` replaces the base one) and cmd.txt, runs the driver with
  // `args`, and collects the outcome.
  DriverOutcome Run(const std::string& commandFile,
                    const std::vector<std::string>& extraKeys = {},
                    const std::vector<std::string>& args = {"cmd.txt"});

  // The same against any terminal, for a register that does not answer.
  DriverOutcome RunOn(const std::string& device, const std::string& commandFile,
                      const std::vector<std::string>& extraKeys = {},
                      const std::vector<std::string>& args = {"cmd.txt"});

  // As Run, but the driver is killed with SIGKILL `killAfterMs` after its
  // start unless it has ended by then.
  DriverOutcome RunKilledAfter(int killAfterMs, const std::string& commandFile,
                               const std::vector<std::string>& extraKeys = {},
                               const std::vector<std::string>& args = {"cmd.txt"});

  // As Run, sending the driver `signals` while it runs.
  DriverOutcome RunSignalled(const std::vector<TimedSignal>& signals,
                             const std::string& commandFile,
                             const std::vector<std::string>& extraKeys = {},
                             const std::vector<std::string>& args = {"cmd.txt"});

 private:
  DriverOutcome RunWith(const std::string& device, const std::string& commandFile,
                        const std::vector<std::string>& extraKeys,
                        const std::vector<std::string>& args, int killAfterMs,
                        const std::vector<TimedSignal>& signals = {});

  TempDir dir_;
  Emulator emulator_;
};

// The value of `key` in the new result layout ("ResultCode" -> "0").
std::string ResultValue(const std::string& result, const std::string& key);
