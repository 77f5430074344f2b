// Helpers for tests that run the real binaries: a temporary directory per
// test, running zkr_kasb in it with its own configuration and log directory,
// and starting the device emulator on a pseudo-terminal.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

std::string ReadFileText(const std::string& path);
void WriteFileText(const std::string& path, const std::string& text);
bool PathExists(const std::string& path);

// A fresh directory under $TMPDIR, removed with its content at the end of
// the test. The driver's configuration is `Ini()`, its logs go to `LogDir()`.
//
// Without $TMPDIR it is in memory (/dev/shm) when the machine has a memory
// file system, else under /tmp. The emulator rewrites its state file after
// every frame and has it written before the next frame goes out, and the
// driver logs every frame: on a disk file system that other work keeps busy
// a file operation can take seconds, and the driver would take the register
// for absent.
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
  // The records of runs under a request ID (made by DriverRig).
  std::string StateDir() const { return File("state"); }

  // Writes the configuration file: "[ZKR_KASB]" followed by `keys`, one
  // "Key=Value" line each.
  void WriteIni(const std::vector<std::string>& keys) const;
  void Write(const std::string& name, const std::string& text) const;
  std::string Read(const std::string& name) const;

 private:
  std::string path_;
};

// Holds a lock that every test process on the machine shares by `name`
// (a file in /tmp), for a resource of the machine itself that two suites
// running at once would otherwise share; waits for its turn. An empty name
// takes no lock.
class MachineWideTurn {
 public:
  explicit MachineWideTurn(const std::string& name);
  ~MachineWideTurn();
  MachineWideTurn(const MachineWideTurn&) = delete;
  MachineWideTurn& operator=(const MachineWideTurn&) = delete;

 private:
  int fd_ = -1;
};

struct RunResult {
  int exitCode = -1;   // -1 when the process did not end by itself
  std::string out;     // standard output
  std::string err;     // standard error
  int termSignal = 0;  // the signal that ended the process, 0 when it exited
  // From the first signal sent (RunDriverSignalled) to the process's end;
  // -1 when none was sent.
  int msFromSignalToExit = -1;
};

// A signal sent to a running program `afterMs` milliseconds after its start;
// with `when`, at the first look from then on at which `when` holds (looked at
// every few milliseconds), so that the stop is tied to what the program got
// done, not to how fast the machine is.
struct TimedSignal {
  int signal;
  int afterMs;
  std::function<bool()> when = nullptr;
};

// Starts argv[0] (a path) with `argv`, each {from, to} of `fds` making
// descriptor `from` the program's `to` (from -1: /dev/null, for reading), in `cwd` unless
// it is empty, with `env` as its whole environment (nullptr: this process's).
// Throws when the program cannot be started. Unlike fork() it copies nothing
// of this process's memory map, which in a test process of many threads, and
// in a sanitizer build with its shadow memory, costs more than a short run
// of the program itself.
pid_t SpawnProgram(const std::vector<std::string>& argv,
                   const std::vector<std::pair<int, int>>& fds,
                   const std::string& cwd = "",
                   const std::vector<std::string>* env = nullptr);

// Runs a program with `args` in `cwd`, with the environment extended by
// `env` ("NAME=value"), killing it after `timeoutSeconds`.
RunResult RunProgram(const std::string& program, const std::vector<std::string>& args,
                     const std::string& cwd, const std::vector<std::string>& env,
                     int timeoutSeconds = 120);

// Sets an environment variable for the life of the object, then puts back
// what was there before (or its absence), so that no test leaves its
// environment to the tests after it in the same process.
class ScopedEnv {
 public:
  ScopedEnv(const std::string& name, const std::string& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  bool had_ = false;
  std::string old_;
};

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

// A place another user can reach: a fresh directory of mode 0755 (whatever
// the umask) under the first of $TMPDIR, /dev/shm and /tmp that `user` can
// enter all the way down, with copies of this build's programs in bin/ that
// `user` can run. The build itself may lie where only its owner can enter (a
// clone in a directory made by mktemp -d, or in /root). Removed at the end.
class PlaceForUser {
 public:
  explicit PlaceForUser(const RunAsUser& user);
  PlaceForUser(const PlaceForUser&) = delete;
  PlaceForUser& operator=(const PlaceForUser&) = delete;

  // "" when the place is ready; else why there is none, for GTEST_SKIP.
  const std::string& WhyNot() const { return whyNot_; }
  // The directory itself: what a test makes for the user goes under it.
  const std::string& Path() const { return dir_->Path(); }
  // The copies of zkr_kasb and of the emulator.
  std::string Driver() const { return Path() + "/bin/zkr_kasb"; }
  std::string EmulatorProgram() const { return Path() + "/bin/zkr_ecr_emu"; }

 private:
  std::unique_ptr<TempDir> dir_;
  std::string whyNot_;
};

// True when `user` may do what `mode` (access's R_OK, W_OK, X_OK) asks of
// `path`, asked as that user in a child process (only root can switch).
bool UserCanAccess(const RunAsUser& user, const std::string& path, int mode);

// The device emulator, started with `args` plus --journal, --state,
// --commands and --fault-log files in `dir`. The pty path is the first line it prints.
// `program` is the emulator binary: the one of this build unless a test
// runs an installed copy. Construction returns once it serves the line and
// its state file is written.
class Emulator {
 public:
  enum class Paper { Journal, NoJournal };
  // With Paper::NoJournal the emulator keeps no journal (Journal() is "").
  Emulator(const TempDir& dir, const std::vector<std::string>& args = {},
           const std::string& program = ZKR_ECR_EMU_BIN, Paper paper = Paper::Journal);
  ~Emulator();  // SIGTERM, then waits
  Emulator(const Emulator&) = delete;
  Emulator& operator=(const Emulator&) = delete;

  const std::string& Device() const { return device_; }
  // One control command on the emulator's standard input ("keylock 3");
  // returns once the emulator has done it and written its state.
  void Control(const std::string& line);
  // A control command that answers with one line ("state"): that line.
  std::string Ask(const std::string& line);
  // Returns once the line is idle: no driver holds the port, everything it
  // sent has been answered, the terminal is set back as a freshly plugged-in
  // port and the files show all of it. A pseudo-terminal cannot hold parity,
  // and the kernel refuses the driver's settings (EINVAL) when applying them
  // would change nothing else: a run that met the settings of the run before
  // would fail before any contact. Waits while a driver holds the port.
  void Settle();
  std::string State() const;     // the --state JSON document
  std::string Journal() const;   // what the register printed
  std::string Commands() const;  // one line per command data frame received
  // One line per fault injected: the command log lines before it and the
  // scripted fault that replays it ("3 silence@data/B3:1").
  std::string Faults() const;
  // Stops the emulator and returns its exit status.
  int Stop();

 private:
  // One control line; waiting for the emulator's answer to `what`, the line
  // `reply` on its standard output; its next line of output.
  void Send(const std::string& line);
  void Await(const std::string& reply, const std::string& what);
  bool ReadLine(std::string& line, int timeoutMs);

  const TempDir& dir_;
  pid_t pid_ = -1;
  int stdinFd_ = -1;
  int stdoutFd_ = -1;
  std::mutex control_;  // one question at a time, whichever thread asks
  std::string output_;  // read from its standard output, not yet taken
  long controls_ = 0;
  std::string device_;
};

// Runs zkr_kasb in `dir` with ZKR_KASB_INI and ZKR_KASB_LOG_DIR pointing into
// it, for runs that never reach a register.
RunResult RunDriver(const TempDir& dir, const std::vector<std::string>& args,
                    int timeoutSeconds = 120);
// The same, sending `signals` (in the order of their times; those due after
// the driver ended are not sent) and killing it with SIGKILL only after
// `timeoutMs`.
RunResult RunDriverSignalled(const TempDir& dir, const std::vector<std::string>& args,
                             const std::vector<TimedSignal>& signals, int timeoutMs);
// RunDriver against `emulator`, returning once the emulator has settled
// (Emulator::Settle): every driver run against an emulator goes through one
// of these three, so that no run meets what the run before it left on the
// line, and what the register did is in its files.
RunResult RunDriverOn(Emulator& emulator, const TempDir& dir,
                      const std::vector<std::string>& args, int timeoutSeconds = 120);
// The same, killing the driver with SIGKILL `killAfterMs` milliseconds after
// its start unless it has ended by then (exitCode -1 tells that it was killed).
RunResult RunDriverOnKilledAfter(Emulator& emulator, const TempDir& dir,
                                 const std::vector<std::string>& args, int killAfterMs);
// RunDriverSignalled against `emulator`, returning once it has settled.
RunResult RunDriverOnSignalled(Emulator& emulator, const TempDir& dir,
                               const std::vector<std::string>& args,
                               const std::vector<TimedSignal>& signals, int timeoutMs);

// Makes `product`, a directory of the build, with make(product) once for
// every test of the build that needs it: while it is newer than everything
// in `inputs` (files, or directories walked whole but for .git and build
// trees) it is taken as it is; two tests at once take turns. Returns "" when
// the product is there, else what `make` returned (its complaint), and then
// the next test makes it again.
std::string MakeOnce(const std::string& product, const std::vector<std::string>& inputs,
                     const std::function<std::string(const std::string&)>& make);

// Compiles the Java source `source` with javac, as strictly as it checks
// (-Xlint:all -Werror), into `classes` (a directory of the build), once for
// every test of the build: a test that finds the classes newer than the
// source uses them, two at once take turns. Returns "" when the classes are
// there, else javac's complaint. (javac costs seconds of processor time, a
// test that compiled per call spent most of its own on it.)
std::string CompileJavaOnce(const std::string& source, const std::string& classes);

// How often `what` stands in `text` (overlapping places counted).
size_t CountOf(const std::string& text, const std::string& what);

// RunDriverOn with the library `shim` preloaded into the driver (LD_PRELOAD)
// and `env` added to its environment.
RunResult RunDriverOnPreloaded(Emulator& emulator, const TempDir& dir,
                               const std::vector<std::string>& args,
                               const std::string& shim,
                               const std::vector<std::string>& env = {},
                               int timeoutSeconds = 60);

// One rename in the trace of the durability shim (tests/DurabilityShim.cpp)
// onto a name ending in `suffix`, and how the file reached the disk around
// it; positions are line numbers of the trace.
struct TracedReplacement {
  size_t at = 0;  // the rename's line
  std::string from, to;
  bool failed = false;
  bool writtenThenSynced = false;  // `from` written, and synced after its last write
  size_t dirSyncedAt = std::string::npos;  // the first fsync of `to`'s directory after it
};
std::vector<TracedReplacement> TracedReplacements(const std::vector<std::string>& trace,
                                                  const std::string& suffix);

// The last of `lines`, "(none)" when there are none: a check of the last line
// of an empty log fails and says so instead of crashing.
std::string LastOf(const std::vector<std::string>& lines);

// The value that `key` has in a JSON object, as text: a string without its
// quotes, any other value as JSON ("12", "true"); "" when the key is absent.
// Throws when `json` is not a JSON object.
std::string JsonValue(const std::string& json, const std::string& key);
