/*
 * Runs a script against a real pseudo-terminal: a thread works through the steps on the master end
 * while the driver uses the slave end as its serial port. The thread walks the step list and
 * writes its results without a lock, so steps must be queued before Start, and results read after
 * Finish has joined it. A block that stays short ends the script, while one of the right length
 * with other bytes is only noted. The hex helpers and the set-up of configuration and logs for an
 * in-process driver are here too.
 */
#include "ScriptedPeer.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <stdexcept>

#include "TextPattern.h"
#include "base/Globals.h"
#include "config/Config.h"
#include "log/AppController.h"

namespace zkr {

std::string HexOf(const BUF& b) {
  std::string s;
  for (DWORD i = 0; i < b.GetSize(); ++i) {
    char part[4];
    // Four chars hold the longest part: a space, two digits and the terminating null.
    snprintf(part, sizeof part, i ? " %02X" : "%02X", b[i]);
    s += part;
  }
  return s;
}

// Parts are split at white space, so each byte needs its own: "1B07" would be one number, cut to
// 07. A part that is not hex makes std::stoul throw.
BUF HexBytes(const std::string& hex) {
  BUF b;
  std::istringstream in(hex);
  std::string part;
  while (in >> part) b.AddBYTE(BYTE(std::stoul(part, nullptr, 16)));
  return b;
}

BUF BytesOf(const std::vector<BYTE>& v) {
  return v.empty() ? BUF() : BUF(v.data(), DWORD(v.size()));
}

ScriptedPeer::ScriptedPeer() {
  termios raw;
  // Raw mode keeps the terminal from echoing, translating or acting on control bytes, which binary
  // frames contain.
  cfmakeraw(&raw);
  char name[256];
  // The slave end stays open here as well. On Linux, reading a master whose slave nobody holds
  // open fails, which would end the script as soon as the driver closed its port.
  if (openpty(&masterFd_, &slaveFd_, name, &raw, nullptr) != 0)
    throw std::runtime_error("openpty failed");
  slavePath_ = name;
  fcntl(masterFd_, F_SETFD, FD_CLOEXEC);
  fcntl(slaveFd_, F_SETFD, FD_CLOEXEC);
}

ScriptedPeer::~ScriptedPeer() {
  // Set before the join, so that a waiting ReadExactly returns within about 50 ms; the descriptors
  // are closed only once the thread no longer uses them.
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  close(masterFd_);
  close(slaveFd_);
}

ScriptedPeer& ScriptedPeer::Expect(const BUF& bytes, int timeoutMs) {
  steps_.push_back({Step::kExpect, bytes, int(bytes.GetSize()), timeoutMs});
  return *this;
}

ScriptedPeer& ScriptedPeer::Answer(const BUF& bytes) {
  steps_.push_back({Step::kAnswer, bytes, 0});
  return *this;
}

void ScriptedPeer::Start() {
  thread_ = std::thread([this] { Run(); });
}

// Reads one byte at a time so as never to take bytes beyond `count`, which belong to the next
// Expect or to the check in Finish. On failure `out` keeps what came.
bool ScriptedPeer::ReadExactly(BUF& out, int count, int timeoutMs) {
  using Clock = std::chrono::steady_clock;
  // One deadline for the whole block, not for each byte.
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (int(out.GetSize()) < count && !stop_) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now())
            .count();
    if (left <= 0) return false;
    pollfd p = {masterFd_, POLLIN, 0};
    // Waits in slices of at most 50 ms to notice stop_: with 120 ms left and nothing arriving, it
    // polls for 50, 50 and 20.
    int r = poll(&p, 1, int(left < 50 ? left : 50));
    if (r < 0 && errno != EINTR) return false;
    if (r <= 0) continue;
    BYTE b;
    ssize_t n = read(masterFd_, &b, 1);
    if (n == 1)
      out.AddBYTE(b);
    else if (n < 0 && errno != EINTR && errno != EAGAIN)
      return false;
  }
  return int(out.GetSize()) == count;
}

void ScriptedPeer::Run() {
  for (size_t i = 0; i < steps_.size() && !stop_; ++i) {
    const Step& step = steps_[i];
    switch (step.kind) {
      case Step::kExpect: {
        BUF got;
        bool complete = ReadExactly(got, step.count, step.timeoutMs);
        if (got.GetSize() > 0) received_.push_back(HexOf(got));
        if (!complete) {
          problems_ += "step " + std::to_string(i) + ": expected " +
                       std::to_string(step.count) + " bytes, got [" + HexOf(got) + "]\n";
          // With bytes missing, later steps would no longer line up with what the driver sends, so
          // they are not run.
          return;
        }
        if (got != step.bytes)
          problems_ += "step " + std::to_string(i) + ": expected [" + HexOf(step.bytes) +
                       "], got [" + HexOf(got) + "]\n";
        break;
      }
      case Step::kAnswer:
        if (write(masterFd_, step.bytes.Data(), step.bytes.GetSize()) !=
            ssize_t(step.bytes.GetSize()))
          problems_ += "step " + std::to_string(i) + ": write failed\n";
        break;
    }
  }
}

std::string ScriptedPeer::Finish() {
  // Joining first makes problems_ complete and leaves the master end to this thread alone.
  if (thread_.joinable()) thread_.join();
  // The driver runs in the caller's thread, so whatever it wrote after the
  // script ended is already waiting here.
  BUF extra;
  BYTE b;
  pollfd p = {masterFd_, POLLIN, 0};
  while (poll(&p, 1, 0) > 0 && read(masterFd_, &b, 1) == 1) extra.AddBYTE(b);
  std::string problems = problems_;
  if (extra.GetSize() > 0)
    problems += "unexpected bytes after the script: [" + HexOf(extra) + "]\n";
  return problems;
}

// The log directory variable is set from dir_, so dir_ has to be declared before logDir_. The INI
// file must exist before ReadConfig, and the configuration before the logs start.
InProcessDriver::InProcessDriver(const std::vector<std::string>& keys)
    : logDir_("ZKR_KASB_LOG_DIR", dir_.LogDir()) {
  dir_.WriteIni(keys);
  config_ = ReadConfig(dir_.Ini());
  logs_.Start("ZKR_KASB", "2.5.0", "test", "in-process", config_);
}

// Runs before any member is destroyed, so the logs stop while the directory and the variable are
// still in place.
InProcessDriver::~InProcessDriver() { logs_.Stop(false); }

namespace {

std::vector<std::string> LinesOf(const std::string& path) {
  // Removes the date, the time down to milliseconds and the two spaces behind it, so that tests
  // can compare lines whatever the time of the run.
  static const TextPattern stamp(R"(^\d\d\.\d\d\.\d{4} \d\d:\d\d:\d\d\.\d{3}  )");
  std::vector<std::string> lines;
  std::istringstream in(ReadFileText(path));
  std::string line;
  while (std::getline(in, line)) lines.push_back(stamp.Replace(line, ""));
  return lines;
}

}  // namespace

std::vector<std::string> InProcessDriver::StdLines() const {
  return LinesOf(dir_.StdLog());
}
std::vector<std::string> InProcessDriver::DbgLines() const {
  return LinesOf(dir_.DbgLog());
}

}  // namespace zkr
