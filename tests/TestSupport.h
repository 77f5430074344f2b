// Helpers for tests that run the real binaries: a temporary directory per
// test, running zkr_kasb in it with its own configuration and log directory,
// and starting the device emulator on a pseudo-terminal.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

std::string ReadFileText(const std::string& path);
void WriteFileText(const std::string& path, const std::string& text);
bool PathExists(const std::string& path);

// A fresh directory under $TMPDIR (or /tmp), removed with its content at the
// end of the test. The driver's configuration is `Ini()`, its logs go to
// `LogDir()`.
class TempDir {
 public:
  // Under `base` instead of $TMPDIR when given.
  explicit TempDir(const std::string& base = "");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& Path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }
  std::string Ini() const { return File("zkr_kasb.ini"); }
  std::string LogDir() const { return File("log"); }
  std::string StdLog() const { return LogDir() + "/zkr_kasb.log"; }
  std::string DbgLog() const { return LogDir() + "/dbgerror.log"; }

  // Writes the configuration file: "[ZKR_KASB]" followed by `keys`, one
  // "Key=Value" line each.
  void WriteIni(const std::vector<std::string>& keys) const;
  void Write(const std::string& name, const std::string& text) const;
  std::string Read(const std::string& name) const;

 private:
  std::string path_;
};

struct RunResult {
  int exitCode = -1;  // -1 when the process did not end by itself
  std::string out;    // standard output
  std::string err;    // standard error
  int termSignal = 0;  // the signal that ended the process, 0 when it exited
  // From the first signal sent (RunDriverSignalled) to the process's end;
  // -1 when none was sent.
  int msFromSignalToExit = -1;
};

// A signal sent to a running program `afterMs` milliseconds after its start.
struct TimedSignal {
  int signal;
  int afterMs;
};

// Runs a program with `args` in `cwd`, with the environment extended by
// `env` ("NAME=value"), killing it after `timeoutSeconds`.
RunResult RunProgram(const std::string& program, const std::vector<std::string>& args,
                     const std::string& cwd, const std::vector<std::string>& env,
                     int timeoutSeconds = 120);

// Another user to run a program as, switched to in the child before exec
// (only root can do that).
struct RunAsUser {
  uid_t uid;
  gid_t gid;
  std::vector<gid_t> groups;  // the supplementary groups
};

// RunProgram as `user`.
RunResult RunProgramAs(const RunAsUser& user, const std::string& program,
                       const std::vector<std::string>& args, const std::string& cwd,
                       const std::vector<std::string>& env, int timeoutSeconds = 120);

// Runs zkr_kasb in `dir` with ZKR_KASB_INI and ZKR_KASB_LOG_DIR pointing into it.
RunResult RunDriver(const TempDir& dir, const std::vector<std::string>& args,
                    int timeoutSeconds = 120);
// The same, killing the driver with SIGKILL `killAfterMs` milliseconds after
// its start unless it has ended by then (exitCode -1 tells that it was killed).
RunResult RunDriverKilledAfter(const TempDir& dir, const std::vector<std::string>& args,
                               int killAfterMs);
// The same, sending `signals` (in the order of their times; those due after
// the driver ended are not sent) and killing it with SIGKILL only after
// `timeoutMs`.
RunResult RunDriverSignalled(const TempDir& dir, const std::vector<std::string>& args,
                             const std::vector<TimedSignal>& signals, int timeoutMs);

// The device emulator, started with `args` plus --journal, --state,
// --commands and --fault-log files in `dir`. The pty path is the first line it prints.
// `program` is the emulator binary: the one of this build unless a test
// runs an installed copy.
class Emulator {
 public:
  Emulator(const TempDir& dir, const std::vector<std::string>& args = {},
           const std::string& program = ZKR_ECR_EMU_BIN);
  ~Emulator();  // SIGTERM, then waits
  Emulator(const Emulator&) = delete;
  Emulator& operator=(const Emulator&) = delete;

  const std::string& Device() const { return device_; }
  // One control command on the emulator's standard input ("keylock 3").
  void Control(const std::string& line);
  std::string State() const;     // the --state JSON document
  std::string Journal() const;   // what the register printed
  std::string Commands() const;  // one line per command data frame received
  // One line per fault injected: the command log lines before it and the
  // scripted fault that replays it ("3 silence@data/B3:1").
  std::string Faults() const;
  // Stops the emulator and returns its exit status.
  int Stop();

 private:
  const TempDir& dir_;
  pid_t pid_ = -1;
  int stdinFd_ = -1;
  std::string device_;
};

// The number, boolean or string value that `key` has in a flat JSON
// document, as its raw text ("12", "true", "\"abc\"" without the quotes);
// "" when the key is absent.
std::string JsonValue(const std::string& json, const std::string& key);
