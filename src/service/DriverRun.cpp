#include "service/DriverRun.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <fstream>
#include <sstream>

#include "service/DocumentStore.h"

extern char** environ;

namespace zkr::service {

namespace {

constexpr const char* commandFileName = "cmd.txt";
constexpr const char* resultFileName = "result.txt";  // as DriverIniText names it
constexpr const char* errorFileName = "driver.err";

bool ReadWholeFile(const std::string& path, std::string& text) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream s;
  s << in.rdbuf();
  text = s.str();
  return true;
}

std::string LastLine(const std::string& text) {
  std::istringstream in(text);
  std::string last;
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) last = line;
  const std::string prefix = "zkr_kasb: ";
  if (last.compare(0, prefix.size(), prefix) == 0) last = last.substr(prefix.size());
  return last;
}

// The child's environment: the service's own, with the register's
// configuration and log directory in place of any inherited ones.
std::vector<std::string> ChildEnvironment(const RegisterPlace& place) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    if (entry.rfind("ZKR_KASB_INI=", 0) == 0 || entry.rfind("ZKR_KASB_LOG_DIR=", 0) == 0)
      continue;
    env.push_back(entry);
  }
  env.push_back("ZKR_KASB_INI=" + place.iniPath);
  env.push_back("ZKR_KASB_LOG_DIR=" + place.logDir);
  return env;
}

// A run's directory, removed with what is in it once the run is read.
struct RunDirectory {
  explicit RunDirectory(std::string p) : path(std::move(p)) {}
  ~RunDirectory() {
    for (const char* name : {commandFileName, resultFileName, errorFileName})
      unlink((path + "/" + name).c_str());
    rmdir(path.c_str());
  }
  RunDirectory(const RunDirectory&) = delete;
  RunDirectory& operator=(const RunDirectory&) = delete;
  const std::string path;
};

bool ParseInteger(const std::string& text, long long& value) {
  if (text.empty()) return false;
  char* end = nullptr;
  errno = 0;
  value = strtoll(text.c_str(), &end, 10);
  return errno == 0 && end != nullptr && *end == '\0';
}

void PutInteger(nlohmann::json& j, const char* name, const std::string& text) {
  long long value = 0;
  if (ParseInteger(text, value)) j[name] = value;
}

}  // namespace

void RemoveOldRunDirectories(const RegisterPlace& place, long seconds) {
  DIR* d = opendir(place.workDir.c_str());
  if (d == nullptr) return;
  std::vector<std::string> old;
  const time_t cutoff = time(nullptr) - seconds;
  while (dirent* entry = readdir(d)) {
    const std::string name = entry->d_name;
    struct stat st;
    const std::string path = place.workDir + "/" + name;
    if (name.rfind("run-", 0) == 0 && lstat(path.c_str(), &st) == 0 &&
        S_ISDIR(st.st_mode) && st.st_mtime < cutoff)
      old.push_back(path);
  }
  closedir(d);
  for (const std::string& path : old) const RunDirectory gone(path);
}

std::string ResultLine(const std::string& result, const std::string& key) {
  std::istringstream in(result);
  const std::string prefix = key + "=";
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.compare(0, prefix.size(), prefix) == 0) return line.substr(prefix.size());
  }
  return "";
}

DriverResult RunDriver(const RegisterPlace& place, const std::vector<std::string>& args,
                       const std::string& commandFile) {
  DriverResult r;
  // Every run has a directory of its own for its command file, its result
  // (which the driver puts beside the command file) and its standard error:
  // a run of an earlier life of the service may still be under way in the
  // register's working directory, and must neither read this run's command
  // file nor write its result over this run's.
  std::string runDirTemplate = place.workDir + "/run-XXXXXX";
  if (mkdtemp(runDirTemplate.data()) == nullptr) {
    r.errorLine =
        "Can't create a directory in '" + place.workDir + "' - " + SystemError(errno);
    return r;
  }
  const RunDirectory runDir(runDirTemplate);
  const std::string commandPath = runDir.path + "/" + commandFileName;
  const std::string resultPath = runDir.path + "/" + resultFileName;
  const std::string errorPath = runDir.path + "/" + errorFileName;
  // The driver puts the result of a run without a command file (a give-up)
  // in its working directory: such a run works in the run's directory.
  const std::string workDir = commandFile.empty() ? runDir.path : place.workDir;
  try {
    if (!commandFile.empty()) WriteFileDurably(commandPath, commandFile);
  } catch (const std::exception& e) {
    r.errorLine = e.what();
    return r;
  }

  // Everything the child needs is built before fork: after it, only calls
  // that are safe in a copy of a threaded process.
  std::vector<std::string> argStrings{place.driver};
  argStrings.insert(argStrings.end(), args.begin(), args.end());
  if (!commandFile.empty()) argStrings.push_back(commandPath);
  std::vector<char*> argv;
  argv.reserve(argStrings.size() + 1);
  for (std::string& a : argStrings) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envStrings = ChildEnvironment(place);
  std::vector<char*> envp;
  envp.reserve(envStrings.size() + 1);
  for (std::string& e : envStrings) envp.push_back(e.data());
  envp.push_back(nullptr);

  const int errFd =
      open(errorPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0660);
  const int nullFd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (errFd < 0 || nullFd < 0) {
    r.errorLine = "Can't create '" + errorPath + "' - " + SystemError(errno);
    if (errFd >= 0) close(errFd);
    if (nullFd >= 0) close(nullFd);
    return r;
  }
  const pid_t pid = fork();
  if (pid == 0) {
    // The driver's standard output (a second instance's notice) and error
    // both go to the error file; no descriptor of the service stays open in
    // it, so a driver that outlives the service holds no socket of it.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigaction(SIGPIPE, &dfl, nullptr);
    dup2(nullFd, 0);
    dup2(errFd, 1);
    dup2(errFd, 2);
    syscall(SYS_close_range, 3U, ~0U, 0U);
    if (chdir(workDir.c_str()) != 0) _exit(126);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  const int forkErr = errno;
  close(errFd);
  close(nullFd);
  if (pid < 0) {
    r.errorLine = "Can't start the driver - " + SystemError(forkErr);
    return r;
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) r.exitCode = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) r.termSignal = WTERMSIG(status);
  r.resultWritten = ReadWholeFile(resultPath, r.result);
  std::string errText;
  ReadWholeFile(errorPath, errText);
  r.errorLine = LastLine(errText);
  if (r.exitCode == 127 && !r.resultWritten && r.errorLine.empty())
    r.errorLine = "Can't run the driver '" + place.driver + "'";
  return r;
}

nlohmann::json OutcomeOf(const DriverResult& r) {
  nlohmann::json o = nlohmann::json::object();
  o["exit"] = r.exitCode;
  if (!r.resultWritten) {
    o["message"] = r.errorLine;
    o["repeated"] = false;
    return o;
  }
  const std::string& res = r.result;
  const std::string message = ResultLine(res, "Message");
  o["message"] = message;
  PutInteger(o, "errorCode", ResultLine(res, "ErrorCode"));
  std::string receiptNo = ResultLine(res, "ReceiptNo");
  if (receiptNo.empty() && r.exitCode == 0) receiptNo = ResultLine(res, "LastReceiptNo");
  PutInteger(o, "receiptNo", receiptNo);
  o["repeated"] = ResultLine(res, "Repeated") == "1";
  const std::string fiscalMode = ResultLine(res, "FiscalMode");
  if (!fiscalMode.empty()) o["fiscalMode"] = fiscalMode == "1";
  const std::string unsettled = ResultLine(res, "UnsettledRequest");
  if (!unsettled.empty()) o["unsettledRequest"] = unsettled;
  const std::string subtotal = ResultLine(res, "Subtotal");
  if (!subtotal.empty()) o["subtotal"] = subtotal;
  const std::string next = ResultLine(res, "Next");
  if (!next.empty()) o["next"] = next;
  return o;
}

nlohmann::json StatusOf(const DriverResult& r, const std::string& readAt) {
  nlohmann::json s = nlohmann::json::object();
  s["readAt"] = readAt;
  const bool ok = r.exitCode == 0 && r.resultWritten;
  s["answered"] = ok;
  const std::string& res = r.result;
  const std::string unsettled = ResultLine(res, "UnsettledRequest");
  if (!unsettled.empty()) s["unsettledRequest"] = unsettled;
  if (!ok) {
    nlohmann::json error = {
        {"exit", r.exitCode},
        {"message", r.resultWritten ? ResultLine(res, "Message") : r.errorLine}};
    long long code = 0;
    if (ParseInteger(ResultLine(res, "ErrorCode"), code)) {
      error["errorCode"] = code;
      if (code == 104) s["keylock"] = "other";
      if (code > 200 && code < 300) s["lastResult"] = code - 200;
    }
    s["error"] = error;
    return s;
  }
  const bool open = ResultLine(res, "Message") == "Receipt not finished";
  s["receiptOpen"] = open;
  s["fiscalMode"] = ResultLine(res, "FiscalMode") == "1";
  if (open) {
    PutInteger(s, "currentReceiptNo", ResultLine(res, "CurrentReceiptNo"));
    s["subtotal"] = ResultLine(res, "Subtotal");
  } else {
    PutInteger(s, "lastReceiptNo", ResultLine(res, "LastReceiptNo"));
  }
  s["lastResult"] = 0;
  s["keylock"] = "REG";
  return s;
}

}  // namespace zkr::service
