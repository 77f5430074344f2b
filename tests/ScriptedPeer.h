// A register's side of the serial line for in-process link tests: a real
// pseudo-terminal whose master end a thread drives from a script (expect
// these bytes, answer those, stay silent), recording everything that arrived.
#pragma once

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "TestSupport.h"
#include "base/Buf.h"
#include "base/DriverException.h"
#include "config/Config.h"
#include "log/AppController.h"

namespace zkr {

class ScriptedPeer {
 public:
  ScriptedPeer();   // opens the pseudo-terminal; the script starts with Start()
  ~ScriptedPeer();  // stops the thread and closes both ends
  ScriptedPeer(const ScriptedPeer&) = delete;
  ScriptedPeer& operator=(const ScriptedPeer&) = delete;

  // The path the driver opens (ComDevice), and a descriptor of that end for
  // looking at its terminal settings.
  const std::string& SlavePath() const { return slavePath_; }
  int SlaveFd() const { return slaveFd_; }

  // Script steps, run in order. Expect reads exactly `bytes.GetSize()` bytes
  // and notes a mismatch when they differ; it gives up after `timeoutMs`.
  // Staying silent is simply expecting the next frame without answering the
  // previous one.
  ScriptedPeer& Expect(const BUF& bytes, int timeoutMs = 1000);
  ScriptedPeer& Answer(const BUF& bytes);

  void Start();
  // Waits for the script to end. Returns "" when every expectation was met
  // and nothing else arrived, else a description of what went wrong.
  std::string Finish();

  // Every block that arrived, one hex string ("D0 01 B2 63 1A") per step.
  const std::vector<std::string>& Received() const { return received_; }

 private:
  struct Step {
    enum Kind { kExpect, kAnswer } kind;
    BUF bytes;
    int count = 0;
    int timeoutMs = 1000;
  };
  void Run();
  bool ReadExactly(BUF& out, int count, int timeoutMs);

  int masterFd_ = -1;
  int slaveFd_ = -1;
  std::string slavePath_;
  std::vector<Step> steps_;
  std::vector<std::string> received_;
  std::string problems_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
};

// "D0 01 B2" for the bytes D0 01 B2, and back.
std::string HexOf(const BUF& b);
BUF HexBytes(const std::string& hex);
BUF BytesOf(const std::vector<BYTE>& v);

// The code and message of the DriverException that `f` raised; code 0 when
// it raised none.
struct Raised {
  int code = 0;
  std::string message;
  bool commandFileAtFault = false;
};

template <typename F>
Raised Catch(F f) {
  try {
    f();
  } catch (const DriverException& e) {
    return {e.ErrorCode, e.Message, e.CommandFileAtFault};
  }
  return {};
}

// The driver's configuration and logs for an in-process test: writes the
// INI file `keys` into a temporary directory, points the configuration and
// the log directory at it, and runs the application controller meanwhile.
class InProcessDriver {
 public:
  explicit InProcessDriver(const std::vector<std::string>& keys);
  ~InProcessDriver();
  InProcessDriver(const InProcessDriver&) = delete;
  InProcessDriver& operator=(const InProcessDriver&) = delete;

  const TempDir& Dir() const { return dir_; }
  // The run's configuration, read from the keys, and its logs.
  const Config& RunConfig() const { return config_; }
  Logger* Log() { return &logs_; }
  // The lines of this run so far, time stamps removed.
  std::vector<std::string> StdLines() const;
  std::vector<std::string> DbgLines() const;

 private:
  TempDir dir_;
  ScopedEnv logDir_;
  AppController logs_;
  Config config_;
};

}  // namespace zkr
