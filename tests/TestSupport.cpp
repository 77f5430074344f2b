#include "TestSupport.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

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

bool PathExists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

TempDir::TempDir(const std::string& base) {
  const char* tmp = getenv("TMPDIR");
  std::string root = !base.empty() ? base : tmp && *tmp ? tmp : "/tmp";
  std::string pattern = root + "/zkr_test_XXXXXX";
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (mkdtemp(buffer.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = buffer.data();
  mkdir(LogDir().c_str(), 0755);
}

TempDir::~TempDir() {
  if (getenv("ZKR_KEEP_TEST_DIRS")) return;
  RunProgram("/bin/rm", {"-rf", path_}, "/", {});
}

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

using Clock = std::chrono::steady_clock;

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
  while (outOpen || errOpen) {
    auto now = Clock::now();
    while (nextSignal < signals.size() &&
           now >= start + std::chrono::milliseconds(signals[nextSignal].afterMs)) {
      kill(pid, signals[nextSignal].signal);
      if (nextSignal == 0 && firstSignalAt != nullptr) *firstSignalAt = now;
      ++nextSignal;
    }
    auto wakeAt = deadline;
    if (nextSignal < signals.size())
      wakeAt = std::min(wakeAt,
                        start + std::chrono::milliseconds(signals[nextSignal].afterMs));
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
    if (left.count() <= 0) {
      kill(pid, SIGKILL);
      break;
    }
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(wakeAt - now);
    struct pollfd fds[2] = {{outOpen ? outFd : -1, POLLIN, 0},
                            {errOpen ? errFd : -1, POLLIN, 0}};
    if (poll(fds, 2, int(wait.count()) + 1) < 0 && errno != EINTR) break;
    char buffer[4096];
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

std::vector<char*> CStrings(std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  for (std::string& s : strings) pointers.push_back(&s[0]);
  pointers.push_back(nullptr);
  return pointers;
}

std::vector<std::string> Environment(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.push_back(*e);
  for (const std::string& e : extra) env.push_back(e);
  return env;
}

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
  if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe failed");
  pid_t pid = fork();
  if (pid == 0) {
    dup2(outPipe[1], 1);
    dup2(errPipe[1], 2);
    int devNull = open("/dev/null", O_RDONLY);
    dup2(devNull, 0);
    // The user first, so that the working directory is entered as that user.
    if (user != nullptr && (setgroups(user->groups.size(), user->groups.data()) != 0 ||
                            setgid(user->gid) != 0 || setuid(user->uid) != 0))
      _exit(125);
    if (chdir(cwd.c_str()) != 0) _exit(126);
    execve(program.c_str(), argvC.data(), envC.data());
    _exit(127);
  }
  close(outPipe[1]);
  close(errPipe[1]);
  RunResult result;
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
  result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  result.termSignal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  return result;
}

std::vector<std::string> DriverEnvironment(const TempDir& dir) {
  return {"ZKR_KASB_INI=" + dir.Ini(), "ZKR_KASB_LOG_DIR=" + dir.LogDir()};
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

RunResult RunDriverKilledAfter(const TempDir& dir, const std::vector<std::string>& args,
                               int killAfterMs) {
  return RunProgramForMs(ZKR_KASB_BIN, args, dir.Path(), DriverEnvironment(dir),
                         killAfterMs);
}

RunResult RunDriverSignalled(const TempDir& dir, const std::vector<std::string>& args,
                             const std::vector<TimedSignal>& signals, int timeoutMs) {
  std::vector<TimedSignal> sorted = signals;
  std::stable_sort(
      sorted.begin(), sorted.end(),
      [](const TimedSignal& a, const TimedSignal& b) { return a.afterMs < b.afterMs; });
  return RunProgramForMs(ZKR_KASB_BIN, args, dir.Path(), DriverEnvironment(dir),
                         timeoutMs, sorted);
}

Emulator::Emulator(const TempDir& dir, const std::vector<std::string>& args,
                   const std::string& program)
    : dir_(dir) {
  std::vector<std::string> argv{program,
                                "--journal",
                                dir.File("journal.txt"),
                                "--state",
                                dir.File("state.json"),
                                "--commands",
                                dir.File("commands.log"),
                                "--fault-log",
                                dir.File("faults.log")};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> argvC = CStrings(argv);
  int inPipe[2], outPipe[2];
  if (pipe2(inPipe, O_CLOEXEC) != 0 || pipe2(outPipe, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe failed");
  pid_ = fork();
  if (pid_ == 0) {
    dup2(inPipe[0], 0);
    dup2(outPipe[1], 1);
    execv(argv[0].c_str(), argvC.data());
    _exit(127);
  }
  close(inPipe[0]);
  close(outPipe[1]);
  stdinFd_ = inPipe[1];
  // The first line of its output names the terminal the driver must open.
  std::string line;
  char c;
  while (true) {
    struct pollfd pfd = {outPipe[0], POLLIN, 0};
    if (poll(&pfd, 1, 10000) <= 0 || read(outPipe[0], &c, 1) != 1) break;
    if (c == '\n') break;
    line += c;
  }
  close(outPipe[0]);
  if (line.empty()) throw std::runtime_error("the emulator did not start");
  device_ = line;
}

Emulator::~Emulator() { Stop(); }

void Emulator::Control(const std::string& line) {
  std::string text = line + "\n";
  if (write(stdinFd_, text.data(), text.size()) != ssize_t(text.size()))
    throw std::runtime_error("emulator control write failed");
  // Give the emulator a moment to act before the test goes on.
  usleep(50 * 1000);
}

std::string Emulator::State() const { return ReadFileText(dir_.File("state.json")); }
std::string Emulator::Journal() const { return ReadFileText(dir_.File("journal.txt")); }
std::string Emulator::Commands() const { return ReadFileText(dir_.File("commands.log")); }
std::string Emulator::Faults() const { return ReadFileText(dir_.File("faults.log")); }

int Emulator::Stop() {
  if (pid_ <= 0) return -1;
  kill(pid_, SIGTERM);
  int status = 0;
  waitpid(pid_, &status, 0);
  pid_ = -1;
  if (stdinFd_ >= 0) close(stdinFd_);
  stdinFd_ = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string JsonValue(const std::string& json, const std::string& key) {
  std::string quoted = "\"" + key + "\"";
  size_t at = json.find(quoted);
  if (at == std::string::npos) return "";
  at = json.find(':', at + quoted.size());
  if (at == std::string::npos) return "";
  at = json.find_first_not_of(" \t\r\n", at + 1);
  if (at == std::string::npos) return "";
  if (json[at] == '"') {
    size_t end = json.find('"', at + 1);
    return json.substr(at + 1, end - at - 1);
  }
  size_t end = json.find_first_of(",}\n", at);
  return json.substr(at, end - at);
}
