/*
 * Builds the configuration text and environment for a run of the service in a temporary directory,
 * starts it as a child process and watches it until it listens or ends. The constructor learns the
 * port from the start line the child appends to its standard error file. After that pid_ carries
 * the state: above zero there is a child still to be waited for, -1 means there is none. Stop
 * falls back on Kill, and both clear pid_, so a second call sends no signal to a process ID that
 * may have been reused.
 */
#include "ServiceRig.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "DriverRunFixture.h"
#include "TextPattern.h"

extern char** environ;

namespace {

std::vector<std::string> ServiceEnvironment(const TempDir& dir) {
  return {"ZKR_KASB_STATE_DIR=" + dir.File("state"), "ZKR_KASB_LOG_DIR=" + dir.LogDir()};
}

// Waits up to `timeoutMs` for `pid` to end; its status, or -1.
int WaitFor(pid_t pid, int timeoutMs) {
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    int status = 0;
    const pid_t done = waitpid(pid, &status, WNOHANG);
    // This is the raw wait status, not the exit code: on Linux an exit with code 1 comes back as
    // 256.
    if (done == pid) return status;
    if (done < 0 || std::chrono::steady_clock::now() > deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace

std::string RegisterSection(const std::string& id, const std::string& device,
                            const std::vector<std::string>& extraKeys) {
  std::string text = "[Register " + id + "]\n";
  for (const std::string& key : BaseConfig(device))
    if (key.rfind("ResultFileName=", 0) != 0) text += key + "\n";
  for (const std::string& key : extraKeys) text += key + "\n";
  return text + "\n";
}

std::string ServiceSection(const std::vector<std::string>& keys) {
  std::string text = "[Service]\nListen=127.0.0.1:0\n";
  for (const std::string& key : keys) text += key + "\n";
  return text + "\n";
}

ServiceProcess::ServiceProcess(const TempDir& dir, const std::string& config,
                               std::string program)
    : errPath_(dir.File("zkr_kasbd.err")) {
  dir.Write("zkr_kasbd.ini", config);
  mkdir(dir.File("state").c_str(), 0755);
  std::vector<std::string> env = ServiceEnvironment(dir);
  env.push_back("ZKR_KASBD_INI=" + dir.File("zkr_kasbd.ini"));
  // The environment is built before fork: the child only execs.
  std::vector<std::string> envStrings;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    bool replaced = false;
    // The name is compared together with its '=': for ZKR_KASB_LOG_DIR that is 17 characters, so a
    // longer name that merely begins the same way is kept. An inherited variable of the same name
    // is dropped, or the child would see it twice.
    for (const std::string& mine : env)
      replaced = replaced ||
                 entry.compare(0, mine.find('=') + 1, mine, 0, mine.find('=') + 1) == 0;
    if (!replaced) envStrings.push_back(entry);
  }
  envStrings.insert(envStrings.end(), env.begin(), env.end());
  std::vector<char*> envp;
  envp.reserve(envStrings.size() + 1);
  // The pointers lead into the strings of envStrings, so that vector must not change between here
  // and the child's execve.
  for (std::string& e : envStrings) envp.push_back(e.data());
  envp.push_back(nullptr);
  char* argv[] = {program.data(), nullptr};
  const int errFd =
      open(errPath_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  // The start line names the port; a run before this one wrote its own
  // lines to the same file, so only what this run writes counts. Where that
  // begins is taken before the fork: a loaded machine may run the child to
  // its start line before this process looks again.
  const size_t before = ReadFileText(errPath_).size();
  pid_ = fork();
  if (pid_ == 0) {
    dup2(errFd, 1);
    dup2(errFd, 2);
    if (chdir(dir.Path().c_str()) != 0) _exit(126);
    execve(argv[0], argv, envp.data());
    _exit(127);
  }
  close(errFd);
  // The pattern wants the space after the port. A line read while half written, with 80 of 8080
  // there, does not match yet and is read again in the next round.
  const TextPattern listening(R"(listening on https?://[^ ]*:([0-9]+) )");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    const std::string text = ReadFileText(errPath_).substr(before);
    const std::vector<std::string> m = listening.Find(text);
    if (!m.empty()) {
      port_ = std::stoi(m[1]);
      return;
    }
    int status = 0;
    // The child ended before it listened. Its status is collected here, so pid_ is cleared and the
    // destructor has nothing left to stop.
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      exitStatus_ = status;
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  Kill();
}

ServiceProcess::~ServiceProcess() {
  if (pid_ > 0) Stop();
}

std::string ServiceProcess::Err() const { return ReadFileText(errPath_); }

void ServiceProcess::Kill() {
  if (pid_ <= 0) return;
  kill(pid_, SIGKILL);
  exitStatus_ = WaitFor(pid_, 60000);
  pid_ = -1;
}

int ServiceProcess::Stop(int timeoutSeconds) {
  if (pid_ <= 0) return exitStatus_;
  kill(pid_, SIGTERM);
  const int status = WaitFor(pid_, timeoutSeconds * 1000);
  // Here -1 covers both the time-out and a failed wait; the caller gets -1 even though Kill then
  // stores the status of the killed process in exitStatus_.
  if (status == -1) {
    Kill();
    return -1;
  }
  exitStatus_ = status;
  pid_ = -1;
  return status;
}

RunResult RunServiceProgram(const TempDir& dir, const std::vector<std::string>& args,
                            int timeoutSeconds) {
  mkdir(dir.File("state").c_str(), 0755);
  return RunProgram(ZKR_KASBD_BIN, args, dir.Path(), ServiceEnvironment(dir),
                    timeoutSeconds);
}
