// The serial port under the device link: opens and locks the configured
// device, puts it into raw mode with the line settings of a settings string,
// reads blocks with a first-byte and an inter-byte time-out, drains stale
// input before every write, and traces every block in the debug log. One
// object per port; it owns the descriptor and closes it at the latest when
// it goes.
//
// Configuration: `ComDevice` (path of the device; when not empty it is used
// as is and `ComNumber` is not needed), `ComNumber` (1 for /dev/ttyS0),
// `ComSettings`, `ComRTTC`, `ComByteTimeMult`.
#pragma once

#include <sys/time.h>
#include <termios.h>

#include <string>

#include "base/Types.h"
#include "config/Config.h"
#include "config/Defaults.h"
#include "link/CommChannel.h"
#include "log/Logger.h"

namespace zkr {

struct ComPortSettings {
  std::string device;  // ComDevice; when empty, the port numbered comNumber
  int comNumber = 0;
  DWORD comRTTC = defaultComRTTC;
  int comByteTimeMult = defaultComByteTimeMult;
  std::string comSettings;  // over defaultComSettings
  Logger* log = nullptr;    // where the port's events go; none: nowhere
};

// The port's keys of the run's configuration; nothing is checked before the
// port is opened.
ComPortSettings ComPortSettings_FromConfig(const Config& config, Logger* log);

class ComPort : public ICommTransport {
 public:
  explicit ComPort(const ComPortSettings& settings) : settings_(settings) {}
  ~ComPort() override;
  ComPort(const ComPort&) = delete;
  ComPort& operator=(const ComPort&) = delete;

  // Opens, locks (exclusive advisory lock, so that a second program cannot
  // interleave its frames) and configures the port. `ComNumber` missing or 0
  // (with no `ComDevice`) raises code 3 before anything is opened.
  void Open() override;
  // No effect when the port is not open.
  void Close() override;
  // First-byte time-out of the next block reads.
  void SetReadTimeout(int timeoutInMs) override { comRTTC_ = DWORD(timeoutInMs); }
  // REQUIRES (both): the port is open, block is not null, the length is not 0.
  // True when exactly len bytes arrived within the time-outs; bytes that came
  // before a time-out stay in `block`.
  bool Read(BYTE* block, WORD len) override { return ReadBlock(block, len); }
  // True when all bytes were written.
  bool Write(const BYTE* block, WORD len) override { return WriteBlock(block, len); }
  // Drains and discards stale input (traced as " (ignored)").
  void DiscardStaleInput(bool awaitLateAnswer) override;
  DWORD StaleBytesDiscarded() const override { return staleBytesDiscarded_; }
  // A serial line garbles bytes: every frame's check bytes are compared.
  bool SkipsCrcCheck() const override { return false; }

  bool ReadBlock(BYTE* block, DWORD dwBytesToRead);
  bool WriteBlock(const BYTE* block, DWORD dwBytesToWrite);
  // Applies a settings string ("baud=9600 parity=n data=8 stop=1") over the
  // current settings and recomputes the inter-byte time-out.
  void Setup(const std::string& settings);

  // Read-only views, for diagnostics and tests.
  int TEST_Handle() const { return handle_; }
  DWORD ReadTimeout() const { return comRTTC_; }
  int ReadIntervalTimeout() const { return readIntervalTimeout_; }
  // How long a drain that awaits a late answer watches a quiet line.
  int LateAnswerWaitMs() const { return lateAnswerWaitMs_; }

 private:
  std::string PortPath() const;
  void SetBlocking(bool blocking);
  DWORD ReadAvailable(BYTE* block, DWORD max, DWORD waitInMs);
  int ReadUnknownSizeBlock(BYTE* block, DWORD maxSize, DWORD maxByteInterval,
                           int firstWaitMs);
  void RequestLowLatency(int fd);
  void GiveBackLatency(int fd);

  const ComPortSettings settings_;
  int handle_ = -1;
  termios currentSettings_{};
  DWORD comRTTC_ = defaultComRTTC;
  int comByteTimeMult_ = defaultComByteTimeMult;
  int readIntervalTimeout_ = 100;
  int lateAnswerWaitMs_ = 20;
  DWORD staleBytesDiscarded_ = 0;
  // USB serial adapters hold received bytes for a latency timer (16 ms by
  // default on FTDI chips) before passing them on, and every answer of the
  // register would wait for it. Where the port has a low-latency mode it is
  // switched on while the port is open, and its flags are given back at
  // close. A port without the setting (a pseudo-terminal) is used as it is.
  bool lowLatencyRequested_ = false;
  int flagsBeforeLowLatency_ = 0;
};

// One debug-log line: prefix, size, duration (when both times are given),
// the note (" (ignored)" for drained input) and the bytes in hex.
void LogBlock(Logger* log, const std::string& prefix, const BYTE* block, DWORD size,
              const timeval* beginTime, const timeval* endTime, const char* note = "");

}  // namespace zkr
