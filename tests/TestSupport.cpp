/*
 * Runs the programs under test as child processes and collects what they print, how they end and
 * what files they leave. Runs that return a RunResult go through RunProgramForMs, which starts the
 * child, lets Drain read its pipes and send its signals, and reaps it last. An Emulator is a
 * longer-lived child driven by text lines on its standard input and output, and runs against one
 * end with Settle, so its files are complete before a test reads them. A TempDir supplies the
 * paths both sides use, and the Emulator keeps a reference to it, so the directory must outlive
 * it.
 */
#include "TestSupport.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>

extern char** environ;

// A file that cannot be opened reads as "", with no error. Emulator::Journal relies on this when
// no journal is kept.
std::string ReadFileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void WriteFileText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// lstat looks at the name itself, so a symbolic link whose target is gone still counts as
// existing.
bool PathExists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

MachineWideTurn::MachineWideTurn(const std::string& name) {
  if (name.empty()) return;
  const std::string path = "/tmp/" + name + ".lock";
  // Open to everyone: suites run by different users share the turn.
  const mode_t mask = umask(0);
  // O_CLOEXEC keeps programs started during the turn from inheriting the descriptor, which would
  // hold the lock after this process had let it go. O_NOFOLLOW makes the open fail if the name is
  // a symbolic link.
  fd_ = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
  umask(mask);
  if (fd_ < 0) throw std::runtime_error("cannot open " + path + ": " + strerror(errno));
  // flock blocks until the holder lets go. A signal handler can interrupt the wait with EINTR,
  // which is no failure, so it is tried again.
  while (flock(fd_, LOCK_EX) != 0)
    if (errno != EINTR) throw std::runtime_error("cannot lock " + path);
}

MachineWideTurn::~MachineWideTurn() {
  // Closing the descriptor releases the lock. The file stays in /tmp for the next taker, since
  // removing it could leave two processes holding locks on different files of the same name.
  if (fd_ >= 0) close(fd_);
}

TempDir::TempDir(const std::string& base) {
  const char* tmp = getenv("TMPDIR");
  // The first that applies wins: `base`, a TMPDIR that is set and not empty, a writable /dev/shm,
  // then /tmp.
  std::string root = !base.empty()                   ? base
                     : tmp && *tmp                   ? tmp
                     : access("/dev/shm", W_OK) == 0 ? "/dev/shm"
                                                     : "/tmp";
  std::string pattern = root + "/zkr_test_XXXXXX";
  // mkdtemp writes the chosen name over the X's, so it needs a writable, null-terminated copy. It
  // makes the directory with mode 0700, which is why PlaceForUser has to widen it.
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (mkdtemp(buffer.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = buffer.data();
  mkdir(LogDir().c_str(), 0755);
}

TempDir::~TempDir() {
  if (getenv("ZKR_KEEP_TEST_DIRS")) return;
  // A directory left behind must not end the test binary from a
  // destructor; say so and go on.
  std::error_code error;
  std::filesystem::remove_all(path_, error);
  if (error)
    fprintf(stderr, "TempDir: can't remove %s: %s\n", path_.c_str(),
            error.message().c_str());
}

// Replaces the whole file, so keys from an earlier call are gone. Keys {"A=1", "B=2"} give
// "[ZKR_KASB]\nA=1\nB=2\n".
void TempDir::WriteIni(const std::vector<std::string>& keys) const {
  std::string text = "[ZKR_KASB]\n";
  for (const std::string& key : keys) text += key + "\n";
  WriteFileText(Ini(), text);
}

void TempDir::Write(const std::string& name, const std::string& text) const {
  WriteFileText(File(name), text);
}

std::string TempDir::Read(const std::string& name) const {
  return ReadFileText(File(name));
}

namespace {

// The tests of signals, and the programs they start, need the dispositions
// a program started from a terminal has. A job that a shell without job
// control starts in the background (`cmd &` in a script, some CI runners)
// begins with SIGINT and SIGQUIT ignored, `nohup` ignores SIGHUP, and a
// parent may leave any of them ignored or blocked; a program keeps what it
// inherits (the driver does, on purpose), and a shell cannot set them back.
// So the test binaries do, before any test, for every signal the tests and
// the programs they start rely on, for themselves and all they start.
const bool signalsAtTheirDefaults = [] {
  sigset_t relied;
  sigemptyset(&relied);
  for (int sig : {SIGHUP, SIGINT, SIGQUIT, SIGTERM}) {
    signal(sig, SIG_DFL);
    sigaddset(&relied, sig);
  }
  // The set of blocked signals is inherited across exec just as ignored ones are, so resetting the
  // dispositions alone would leave a blocked signal undelivered.
  sigprocmask(SIG_UNBLOCK, &relied, nullptr);
  return true;
}();

using Clock = std::chrono::steady_clock;

// How often a signal's condition is looked at.
constexpr std::chrono::milliseconds kLookEvery{5};

// Reads everything from both pipes until the child ends or time runs out,
// sending it `signals` (sorted by time) on the way; `firstSignalAt` is when
// the first one went out. The child is not reaped yet, so its pid cannot
// name another process meanwhile.
void Drain(int outFd, int errFd, pid_t pid, int timeoutMs, RunResult& result,
           const std::vector<TimedSignal>& signals = {},
           Clock::time_point* firstSignalAt = nullptr) {
  const auto start = Clock::now();
  const auto deadline = start + std::chrono::milliseconds(timeoutMs);
  size_t nextSignal = 0;
  bool outOpen = true, errOpen = true;
  // The loop ends when both pipes report end of file, which takes every process holding a write
  // end to have closed it, including any the child started itself.
  while (outOpen || errOpen) {
    auto now = Clock::now();
    // Signals go out strictly in list order: one whose `when` does not hold yet also keeps back
    // those after it, even if their time has come. Several that are due go out in the same pass.
    while (nextSignal < signals.size() &&
           now >= start + std::chrono::milliseconds(signals[nextSignal].afterMs) &&
           (!signals[nextSignal].when || signals[nextSignal].when())) {
      kill(pid, signals[nextSignal].signal);
      if (nextSignal == 0 && firstSignalAt != nullptr) *firstSignalAt = now;
      ++nextSignal;
    }
    // Sleep until the next thing that can happen. With a 1000 ms limit and a plain signal due at
    // 200 ms, a pass at 50 ms aims for 200 ms. If that signal has a `when` and its time has
    // passed, the aim is 5 ms from now, because no descriptor reports that a condition has
    // changed.
    auto wakeAt = deadline;
    if (nextSignal < signals.size())
      wakeAt = std::min(
          wakeAt, std::max(start + std::chrono::milliseconds(signals[nextSignal].afterMs),
                           signals[nextSignal].when ? now + kLookEvery : now));
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
    // Out of time: the child is killed here and reaped by the caller, which then sees SIGKILL as
    // its end. What was read up to now stays in `result`.
    if (left.count() <= 0) {
      kill(pid, SIGKILL);
      break;
    }
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(wakeAt - now);
    // poll skips a negative descriptor and reports no events for it, so a pipe at its end no
    // longer wakes the loop while the other is still open.
    struct pollfd fds[2] = {{outOpen ? outFd : -1, POLLIN, 0},
                            {errOpen ? errFd : -1, POLLIN, 0}};
    // The cast to milliseconds cuts off the fraction, so one is added: 12.7 ms left waits 13, and
    // 0.4 ms waits 1 instead of spinning with a zero timeout. After EINTR the events are still the
    // zeros set above, so nothing is read.
    if (poll(fds, 2, int(wait.count()) + 1) < 0 && errno != EINTR) break;
    char buffer[4096];
    // Any event leads to a read, hang-up included: output still in the pipe is taken first, and
    // only a read that yields nothing marks it closed.
    if (fds[0].revents) {
      ssize_t n = read(outFd, buffer, sizeof buffer);
      if (n > 0)
        result.out.append(buffer, size_t(n));
      else
        outOpen = false;
    }
    if (fds[1].revents) {
      ssize_t n = read(errFd, buffer, sizeof buffer);
      if (n > 0)
        result.err.append(buffer, size_t(n));
      else
        errOpen = false;
    }
  }
}

// The pointers lead into `strings`, which must stay alive and unchanged while they are used. The
// closing null pointer is what exec and posix_spawn take as the end of the list.
std::vector<char*> CStrings(std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  pointers.reserve(strings.size() + 1);
  for (std::string& s : strings) pointers.push_back(&s[0]);
  pointers.push_back(nullptr);
  return pointers;
}

// An entry without '=' is its own name: find gives npos and substr then takes the whole string.
std::string NameOf(const std::string& entry) { return entry.substr(0, entry.find('=')); }

// This process's environment with every entry of `extra` ("NAME=value") in
// place of the one of the same name: a program takes the first of two.
std::vector<std::string> Environment(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    bool replaced = false;
    // Names are compared whole, so "PATH=/x" replaces PATH but leaves PATHS alone. Two entries of
    // one name within `extra` are both kept, in their order.
    for (const std::string& x : extra) replaced = replaced || NameOf(x) == NameOf(*e);
    if (!replaced) env.push_back(*e);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

}  // namespace

pid_t SpawnProgram(const std::vector<std::string>& argv,
                   const std::vector<std::pair<int, int>>& fds, const std::string& cwd,
                   const std::vector<std::string>* env) {
  // Copies, because posix_spawn takes pointers to non-const characters. They are held here so that
  // the pointers made from them stay good until the call returns.
  std::vector<std::string> args = argv, envStrings;
  std::vector<char*> argvC = CStrings(args), envC;
  if (env != nullptr) {
    envStrings = *env;
    envC = CStrings(envStrings);
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The actions run in the child in the order added, so a later pair sees what earlier ones did to
  // the descriptors. dup2 leaves close-on-exec off on the copy, which is how one end of an
  // O_CLOEXEC pipe reaches the program while the originals close.
  for (const auto& [from, to] : fds)
    if (from < 0)
      posix_spawn_file_actions_addopen(&actions, to, "/dev/null", O_RDONLY, 0);
    else
      posix_spawn_file_actions_adddup2(&actions, from, to);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  pid_t pid = -1;
  // posix_spawn returns the error number instead of setting errno, and does not search PATH.
  const int error = posix_spawn(&pid, argvC[0], &actions, nullptr, argvC.data(),
                                env != nullptr ? envC.data() : environ);
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0)
    throw std::runtime_error("cannot start " + argv[0] + " in " +
                             (cwd.empty() ? "." : cwd) + ": " + strerror(error));
  return pid;
}

namespace {

// Start, drain, reap, in that order: draining while the child runs keeps it from blocking on a
// full pipe, and reaping last keeps its pid valid for the signals Drain sends. Without `user` it
// uses SpawnProgram, with one it forks.
RunResult RunProgramForMs(const std::string& program,
                          const std::vector<std::string>& args, const std::string& cwd,
                          const std::vector<std::string>& env, int timeoutMs,
                          const std::vector<TimedSignal>& signals = {},
                          const RunAsUser* user = nullptr) {
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<std::string> envp = Environment(env);
  std::vector<char*> argvC = CStrings(argv), envC = CStrings(envp);

  int outPipe[2], errPipe[2];
  // With O_CLOEXEC, a program started by another thread meanwhile does not inherit a write end,
  // which would hold back the end of file Drain waits for.
  if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe failed");
  RunResult result;
  pid_t pid = -1;
  if (user == nullptr) {
    try {
      // A failed start becomes a result with exit code 127 and the reason in `err`, so callers
      // handle it like any other failed run.
      pid = SpawnProgram(argv, {{-1, 0}, {outPipe[1], 1}, {errPipe[1], 2}}, cwd, &envp);
    } catch (const std::runtime_error& e) {
      close(outPipe[0]);
      close(outPipe[1]);
      close(errPipe[0]);
      close(errPipe[1]);
      result.exitCode = 127;  // as a shell reports a program it cannot start
      result.err = e.what();
      return result;
    }
  } else {
    // Only a forked child can change its user before the program starts.
    pid = fork();
    if (pid == 0) {
      dup2(outPipe[1], 1);
      dup2(errPipe[1], 2);
      int devNull = open("/dev/null", O_RDONLY);
      dup2(devNull, 0);
      // The user first, so that the working directory is entered as that user.
      if (setgroups(user->groups.size(), user->groups.data()) != 0 ||
          setgid(user->gid) != 0 || setuid(user->uid) != 0)
        _exit(125);
      if (chdir(cwd.c_str()) != 0) _exit(126);
      execve(program.c_str(), argvC.data(), envC.data());
      // _exit, not exit: the child is a copy of the test process and must not run its exit
      // handlers or flush its buffered output a second time.
      _exit(127);
    }
  }
  // The parent's own copies of the write ends must go before draining, or the pipes would never
  // reach end of file.
  close(outPipe[1]);
  close(errPipe[1]);
  // A default time point is the clock's epoch and stands for "no signal sent"; Drain overwrites it
  // when the first signal goes out.
  Clock::time_point firstSignalAt;
  Drain(outPipe[0], errPipe[0], pid, timeoutMs, result, signals, &firstSignalAt);
  close(outPipe[0]);
  close(errPipe[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (firstSignalAt != Clock::time_point())
    result.msFromSignalToExit = int(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        Clock::now() - firstSignalAt)
                                        .count());
  // A child ended by a signal has no exit code, so this stays -1 and `termSignal` names the
  // signal: a timeout gives -1 and SIGKILL.
  result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  result.termSignal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  return result;
}

std::vector<std::string> DriverEnvironment(const TempDir& dir) {
  return {"ZKR_KASB_INI=" + dir.Ini(), "ZKR_KASB_LOG_DIR=" + dir.LogDir(),
          "ZKR_KASB_STATE_DIR=" + dir.StateDir()};
}

}  // namespace

RunResult RunProgram(const std::string& program, const std::vector<std::string>& args,
                     const std::string& cwd, const std::vector<std::string>& env,
                     int timeoutSeconds) {
  return RunProgramForMs(program, args, cwd, env, timeoutSeconds * 1000);
}

RunResult RunProgramAs(const RunAsUser& user, const std::string& program,
                       const std::vector<std::string>& args, const std::string& cwd,
                       const std::vector<std::string>& env, int timeoutSeconds) {
  return RunProgramForMs(program, args, cwd, env, timeoutSeconds * 1000, {}, &user);
}

RunResult RunDriver(const TempDir& dir, const std::vector<std::string>& args,
                    int timeoutSeconds) {
  return RunProgram(ZKR_KASB_BIN, args, dir.Path(), DriverEnvironment(dir),
                    timeoutSeconds);
}

RunResult RunDriverOn(Emulator& emulator, const TempDir& dir,
                      const std::vector<std::string>& args, int timeoutSeconds) {
  return RunDriverOnKilledAfter(emulator, dir, args, timeoutSeconds * 1000);
}

RunResult RunDriverOnKilledAfter(Emulator& emulator, const TempDir& dir,
                                 const std::vector<std::string>& args, int killAfterMs) {
  RunResult result = RunProgramForMs(ZKR_KASB_BIN, args, dir.Path(),
                                     DriverEnvironment(dir), killAfterMs);
  // Settle throws if the emulator has gone away, so the test then gets that exception instead of
  // the driver's result.
  emulator.Settle();
  return result;
}

RunResult RunDriverOnPreloaded(Emulator& emulator, const TempDir& dir,
                               const std::vector<std::string>& args,
                               const std::string& shim,
                               const std::vector<std::string>& env, int timeoutSeconds) {
  std::vector<std::string> all = DriverEnvironment(dir);
  // The shim comes before the sanitizer runtime of a sanitizer build.
  const char* asan = getenv("ASAN_OPTIONS");
  // Options already set are kept and this one is added after a colon: "a=1" becomes
  // "a=1:verify_asan_link_order=0".
  all.push_back("ASAN_OPTIONS=" + std::string(asan != nullptr ? asan : "") +
                ":verify_asan_link_order=0");
  all.push_back("LD_PRELOAD=" + shim);
  all.insert(all.end(), env.begin(), env.end());
  RunResult result =
      RunProgramForMs(ZKR_KASB_BIN, args, dir.Path(), all, timeoutSeconds * 1000);
  emulator.Settle();
  return result;
}

// For the suffix "/a", the trace "write /d/a.tmp", "fsync /d/a.tmp", "rename /d/a.tmp /d/a",
// "fsync /d" gives one entry with `at` 2, `writtenThenSynced` true and `dirSyncedAt` 3. Renames
// marked failed are returned too, with `failed` set.
std::vector<TracedReplacement> TracedReplacements(const std::vector<std::string>& trace,
                                                  const std::string& suffix) {
  std::vector<TracedReplacement> found;
  for (size_t i = 0; i < trace.size(); ++i) {
    std::istringstream line(trace[i]);
    std::string word, from, to, failed;
    // Fields are split at white space, so the paths in a trace must contain none. A line with
    // fewer fields leaves the rest empty.
    line >> word >> from >> to >> failed;
    if (word != "rename" || to.size() < suffix.size() ||
        to.compare(to.size() - suffix.size(), suffix.size(), suffix) != 0)
      continue;
    TracedReplacement r;
    r.at = i;
    r.from = from;
    r.to = to;
    r.failed = failed == "failed";
    size_t lastWrite = std::string::npos;
    for (size_t k = 0; k < i; ++k)
      if (trace[k] == "write " + from) lastWrite = k;
    // Only a sync after the last write counts, as an earlier one does not cover it. With no write
    // in the trace the search starts at the rename itself, finds nothing, and the flag stays
    // false.
    for (size_t k = lastWrite == std::string::npos ? i : lastWrite + 1; k < i; ++k)
      if (trace[k] == "fsync " + from) r.writtenThenSynced = true;
    const std::string dir = to.substr(0, to.rfind('/'));
    for (size_t k = i + 1; k < trace.size() && r.dirSyncedAt == std::string::npos; ++k)
      if (trace[k] == "fsync " + dir) r.dirSyncedAt = k;
    found.push_back(r);
  }
  return found;
}

RunResult RunDriverOnSignalled(Emulator& emulator, const TempDir& dir,
                               const std::vector<std::string>& args,
                               const std::vector<TimedSignal>& signals, int timeoutMs) {
  RunResult result = RunDriverSignalled(dir, args, signals, timeoutMs);
  emulator.Settle();
  return result;
}

ScopedEnv::ScopedEnv(const std::string& name, const std::string& value) : name_(name) {
  const char* old = getenv(name.c_str());
  // Whether the variable existed is kept apart from its value, so one that was set but empty is
  // put back as empty and not removed. The value is copied before setenv, which may invalidate the
  // pointer from getenv.
  had_ = old != nullptr;
  if (had_) old_ = old;
  setenv(name.c_str(), value.c_str(), 1);
}

ScopedEnv::~ScopedEnv() {
  if (had_)
    setenv(name_.c_str(), old_.c_str(), 1);
  else
    unsetenv(name_.c_str());
}

RunResult RunDriverSignalled(const TempDir& dir, const std::vector<std::string>& args,
                             const std::vector<TimedSignal>& signals, int timeoutMs) {
  std::vector<TimedSignal> sorted = signals;
  // Drain looks only at the next signal in the list, so they must be in order of time. The stable
  // sort sends signals of equal time in the order the caller gave them.
  std::stable_sort(
      sorted.begin(), sorted.end(),
      [](const TimedSignal& a, const TimedSignal& b) { return a.afterMs < b.afterMs; });
  return RunProgramForMs(ZKR_KASB_BIN, args, dir.Path(), DriverEnvironment(dir),
                         timeoutMs, sorted);
}

bool UserCanAccess(const RunAsUser& user, const std::string& path, int mode) {
  if (geteuid() != 0) return false;
  pid_t pid = fork();
  if (pid == 0) {
    // A failed switch ends the child with 1, so it reads as "no access" and the question is never
    // answered with root's rights. setuid called by root changes the real user ID as well, which
    // is the one access() checks.
    const bool switched = setgroups(user.groups.size(), user.groups.data()) == 0 &&
                          setgid(user.gid) == 0 && setuid(user.uid) == 0;
    _exit(switched && access(path.c_str(), mode) == 0 ? 0 : 1);
  }
  int status = 0;
  return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0;
}

PlaceForUser::PlaceForUser(const RunAsUser& user) {
  if (geteuid() != 0) {
    whyNot_ = "only root can run a program as another user";
    return;
  }
  std::vector<std::string> bases;
  if (const char* tmp = getenv("TMPDIR"); tmp && *tmp) bases.push_back(tmp);
  bases.insert(bases.end(), {"/dev/shm", "/tmp"});
  namespace fs = std::filesystem;
  std::string tried;
  const fs::perms shared = fs::perms::owner_all | fs::perms::group_read |
                           fs::perms::group_exec | fs::perms::others_read |
                           fs::perms::others_exec;
  // A base is accepted only when the user can really run both copies from it. The directory of a
  // rejected base goes with `dir` at the end of its pass.
  for (const std::string& base : bases) {
    std::unique_ptr<TempDir> dir;
    try {
      dir = std::make_unique<TempDir>(base);
    } catch (const std::runtime_error&) {
      continue;  // not a directory this test can write
    }
    // Errors of the single steps are not looked at: a failed copy or mode change shows up in the
    // UserCanAccess checks below, which decide.
    std::error_code error;
    fs::permissions(dir->Path(), shared, error);
    fs::create_directory(dir->File("bin"), error);
    fs::permissions(dir->File("bin"), shared, error);
    for (const std::string& program :
         {std::string(ZKR_KASB_BIN), std::string(ZKR_ECR_EMU_BIN)}) {
      const std::string copy = dir->File("bin/" + fs::path(program).filename().string());
      fs::copy_file(program, copy, error);
      fs::permissions(copy, shared, error);
    }
    // The names here and in Driver() and EmulatorProgram() are fixed, while the copies take the
    // file names of the built programs, so the two must agree.
    if (UserCanAccess(user, dir->File("bin/zkr_kasb"), X_OK) &&
        UserCanAccess(user, dir->File("bin/zkr_ecr_emu"), X_OK)) {
      dir_ = std::move(dir);
      return;
    }
    tried += (tried.empty() ? "" : ", ") + base;
  }
  whyNot_ = "no directory where user " + std::to_string(user.uid) +
            " can run a copy of the programs (tried " + tried + ")";
}

Emulator::Emulator(const TempDir& dir, const std::vector<std::string>& args,
                   const std::string& program, Paper paper)
    : dir_(dir) {
  std::vector<std::string> argv{program,
                                "--state",
                                dir.File("state.json"),
                                "--commands",
                                dir.File("commands.log"),
                                "--fault-log",
                                dir.File("faults.log")};
  if (paper == Paper::Journal)
    argv.insert(argv.end(), {"--journal", dir.File("journal.txt")});
  argv.insert(argv.end(), args.begin(), args.end());
  int inPipe[2], outPipe[2];
  if (pipe2(inPipe, O_CLOEXEC) != 0 || pipe2(outPipe, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe failed");
  try {
    // Only standard input and output are pipes; standard error stays that of the test process, so
    // the emulator's complaints show up in the test's output.
    pid_ = SpawnProgram(argv, {{inPipe[0], 0}, {outPipe[1], 1}});
  } catch (...) {
    for (int fd : {inPipe[0], inPipe[1], outPipe[0], outPipe[1]}) close(fd);
    throw;
  }
  // With the child's ends closed here, an emulator that exits is noticed as end of file on its
  // output instead of only by timeout.
  close(inPipe[0]);
  close(outPipe[1]);
  stdinFd_ = inPipe[1];
  stdoutFd_ = outPipe[0];
  try {
    // The first line of its output names the terminal the driver must open.
    if (!ReadLine(device_, 10000) || device_.empty())
      throw std::runtime_error("the emulator did not start");
    Settle();
  } catch (...) {
    Stop();  // no destructor runs for an object that was never made
    throw;
  }
}

Emulator::~Emulator() { Stop(); }

// Takes one line without its newline; whatever was read beyond it waits in `output_` for the next
// call. "a\nb" yields "a" and keeps "b". False means timeout, end of file or a read error alike.
bool Emulator::ReadLine(std::string& line, int timeoutMs) {
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    size_t end = output_.find('\n');
    if (end != std::string::npos) {
      line = output_.substr(0, end);
      output_.erase(0, end + 1);
      return true;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    struct pollfd pfd = {stdoutFd_, POLLIN, 0};
    int r = poll(&pfd, 1, int(left.count()));
    if (r < 0 && errno == EINTR) continue;
    char buffer[4096];
    ssize_t n = r > 0 ? read(stdoutFd_, buffer, sizeof buffer) : -1;
    if (n <= 0) return false;
    output_.append(buffer, size_t(n));
  }
}

void Emulator::Send(const std::string& line) {
  if (pid_ <= 0) throw std::runtime_error("the emulator is stopped: " + line);
  // An emulator that has gone away must fail the test, not kill the test
  // program with SIGPIPE: the signal is held back for this write and dropped.
  sigset_t pipeSignal, old;
  sigemptyset(&pipeSignal);
  sigaddset(&pipeSignal, SIGPIPE);
  // A SIGPIPE from write goes to the writing thread, so blocking it in this thread is enough. It
  // must be taken from the pending set before the old mask returns, or it would be delivered at
  // that moment; the zero timeout keeps sigtimedwait from waiting if there is none.
  pthread_sigmask(SIG_BLOCK, &pipeSignal, &old);
  const std::string text = line + "\n";
  const bool written = write(stdinFd_, text.data(), text.size()) == ssize_t(text.size());
  const timespec now = {0, 0};
  if (!written) sigtimedwait(&pipeSignal, nullptr, &now);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (!written) throw std::runtime_error("the emulator took no control input: " + line);
}

void Emulator::Await(const std::string& reply, const std::string& what) {
  // Generous: the emulator may be sitting out an injected delay, on a
  // loaded machine, in a sanitizer build.
  std::string line;
  // Lines other than `reply` are dropped. The 60 seconds apply to each line, not to the whole
  // wait.
  while (ReadLine(line, 60000))
    if (line == reply) return;
  throw std::runtime_error("the emulator did not answer '" + what + "'");
}

void Emulator::Control(const std::string& line) {
  std::lock_guard<std::mutex> lock(control_);
  Send(line);
  // Control commands are done in order: the echo comes once this one is.
  const std::string token = "done " + std::to_string(++controls_);
  Send("echo " + token);
  Await(token, line);
}

std::string Emulator::Ask(const std::string& line) {
  std::lock_guard<std::mutex> lock(control_);
  Send(line);
  const std::string token = "done " + std::to_string(++controls_);
  Send("echo " + token);
  std::string answer, next;
  while (ReadLine(next, 60000)) {
    // The line just before the token is the answer: if several came, the last one counts, and if
    // none did, the result is "".
    if (next == token) return answer;
    answer = next;
  }
  throw std::runtime_error("the emulator did not answer '" + line + "'");
}

void Emulator::Settle() {
  std::lock_guard<std::mutex> lock(control_);
  Send("settle");
  Await("settled", "settle");
}

std::string Emulator::State() const { return ReadFileText(dir_.File("state.json")); }
std::string Emulator::Journal() const { return ReadFileText(dir_.File("journal.txt")); }
std::string Emulator::Commands() const { return ReadFileText(dir_.File("commands.log")); }
std::string Emulator::Faults() const { return ReadFileText(dir_.File("faults.log")); }

// May be called again: the first call sets `pid_` to -1, after which Stop returns -1 and Send
// throws, so the destructor does nothing after an explicit stop. An emulator ended by the signal
// itself also gives -1.
int Emulator::Stop() {
  if (pid_ <= 0) return -1;
  kill(pid_, SIGTERM);
  int status = 0;
  waitpid(pid_, &status, 0);
  pid_ = -1;
  if (stdinFd_ >= 0) close(stdinFd_);
  stdinFd_ = -1;
  if (stdoutFd_ >= 0) close(stdoutFd_);
  stdoutFd_ = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

namespace {

// The newest modification time of `path`, a file or a directory walked
// whole (but for .git and build trees: they hold what is made from it).
std::filesystem::file_time_type NewestIn(const std::string& path) {
  namespace fs = std::filesystem;
  std::error_code error;
  auto newest = fs::last_write_time(path, error);
  if (error) return fs::file_time_type::max();  // gone: never taken for made
  if (!fs::is_directory(path, error)) return newest;
  for (auto it = fs::recursive_directory_iterator(path, error);
       !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
    // A directory holding CMakeCache.txt is taken for a build tree. Neither its content nor its
    // own time counts, so building does not make the inputs look changed.
    if (it->is_directory(error) &&
        (it->path().filename() == ".git" || fs::exists(it->path() / "CMakeCache.txt"))) {
      it.disable_recursion_pending();
      continue;
    }
    // Directories below the top count with their own time too, which is how a file removed from
    // one is noticed though nothing left in it is newer.
    newest = std::max(newest, it->last_write_time(error));
  }
  return newest;
}

}  // namespace

std::string MakeOnce(const std::string& product, const std::vector<std::string>& inputs,
                     const std::function<std::string(const std::string&)>& make) {
  namespace fs = std::filesystem;
  std::error_code error;
  fs::create_directories(fs::path(product).parent_path(), error);
  // The lock lies beside the product, not in it, because the product directory is removed and made
  // anew while the lock is held.
  const std::string lockPath = product + ".lock";
  const int lock = open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (lock < 0) return "cannot open " + lockPath + ": " + strerror(errno);
  while (flock(lock, LOCK_EX) != 0)
    if (errno != EINTR) {
      close(lock);
      return "cannot lock " + lockPath;
    }
  // The stamp is written only after `make` succeeded, so that what a failed
  // or cut-short attempt left is never taken.
  const std::string stamp = product + "/made";
  std::string complaint;
  const auto made = fs::last_write_time(stamp, error);
  bool fresh = !error;
  // An input exactly as old as the stamp counts as changed, because file times may be too coarse
  // to tell which came first. Without a stamp `fresh` is already false and no input is walked.
  for (const std::string& input : inputs) fresh = fresh && NewestIn(input) < made;
  if (!fresh) {
    fs::remove_all(product, error);
    fs::create_directories(product, error);
    complaint = make(product);
    if (complaint.empty()) WriteFileText(stamp, "");
  }
  close(lock);
  return complaint;
}

std::string CompileJavaOnce(const std::string& source, const std::string& classes) {
  return MakeOnce(classes, {source}, [&](const std::string& into) -> std::string {
    // /usr/bin/env finds javac on PATH, which SpawnProgram does not search. A compiler killed
    // after 180 seconds is reported as "ended -1".
    RunResult javac =
        RunProgram("/usr/bin/env", {"javac", "-Xlint:all", "-Werror", "-d", into, source},
                   "/", {}, 180);
    if (javac.exitCode == 0) return "";
    return "javac " + source + " ended " + std::to_string(javac.exitCode) + "\n" +
           javac.out + javac.err;
  });
}

size_t CountOf(const std::string& text, const std::string& what) {
  size_t n = 0;
  // Moving on by one character is what counts overlaps: "aa" stands twice in "aaa". An empty
  // `what` matches at every position and at the end, so "ab" gives 3.
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
    ++n;
  return n;
}

std::string LastOf(const std::vector<std::string>& lines) {
  return lines.empty() ? "(none)" : lines.back();
}

std::string JsonValue(const std::string& json, const std::string& key) {
  // Text that is not JSON throws the library's own parse error, while valid JSON of another kind,
  // such as an array, throws the runtime_error below.
  const nlohmann::json document = nlohmann::json::parse(json);
  if (!document.is_object()) throw std::runtime_error("not a JSON object: " + json);
  const auto value = document.find(key);
  if (value == document.end()) return "";
  // A null value comes back as "null", while an empty string gives "", the same as an absent key.
  return value->is_string() ? value->get<std::string>() : value->dump();
}
