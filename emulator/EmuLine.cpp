#include "EmuLine.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace zkr::emu {

namespace {

int masterFd = -1;
int signalPipe[2] = {-1, -1};
bool stdinOpen = true;
std::string stdinLine;
std::function<void(const std::string&)> controlHandler;
volatile sig_atomic_t stopRequested = 0;

bool connected = false;  // a driver holds the slave open
std::string slavePath;
long sessionCount = 0;

Formatting lineFormatting = Formatting::F7400;
int quietMs = 50;
long long charTimeNs = 0;     // 0: no pacing
long long inArrivalNs = 0;    // when the last byte read would have arrived
long long outLineFreeNs = 0;  // when the line is free for the next byte out
long long latencyNs = 0;      // an adapter's hold-back of every answer; 0: none

LineCounters counters;
// Further control input polled beside stdin (the control socket).
constexpr int maxControlFds = 24;
int (*controlFill)(pollfd* fds, int max) = nullptr;
void (*controlServe)(const pollfd* fds, int count) = nullptr;
void (*beforeLastByte)() = nullptr;
void (*whenIdle)() = nullptr;

// Bytes out of turn (Line_WriteAfter, Line_WriteOnInput).
BUF timedBytes;
long long timedDueNs = 0;
BUF heldBytes;

long long NowNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (long long)ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

void OnSignal(int) {
  stopRequested = 1;
  if (signalPipe[1] >= 0) {
    char c = 1;
    ssize_t ignored = write(signalPipe[1], &c, 1);
    (void)ignored;
  }
}

// A terminal lets only its foreground process group read it and stops any
// other reader (SIGTTIN): control input from a terminal is read only while
// the emulator is in the foreground, and looked for again this often while
// it is not.
bool stdinIsTerminal = false;
constexpr int backgroundRecheckMs = 200;

bool InForeground() { return tcgetpgrp(0) == getpgrp(); }

// Whether stdin is to be polled now.
bool ControlReadable() { return stdinOpen && (!stdinIsTerminal || InForeground()); }

// A poll time-out cut short while control input waits for the foreground.
int ControlPollMs(int timeoutMs) {
  if (!stdinOpen || !stdinIsTerminal || InForeground()) return timeoutMs;
  return timeoutMs < 0 || timeoutMs > backgroundRecheckMs ? backgroundRecheckMs
                                                          : timeoutMs;
}

void ReadControl() {
  char buffer[512];
  ssize_t n = read(0, buffer, sizeof buffer);
  if (n <= 0) {
    // EIO: sent to the background between the poll and the read (SIGTTIN
    // is ignored); the terminal is still there.
    if (n < 0 && errno == EIO && stdinIsTerminal && !InForeground()) return;
    if (n == 0 || (errno != EINTR && errno != EAGAIN)) stdinOpen = false;
    return;
  }
  for (ssize_t i = 0; i < n; ++i) {
    if (buffer[i] == '\n') {
      std::string line = stdinLine;
      stdinLine.clear();
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (controlHandler) controlHandler(line);
    } else {
      stdinLine += buffer[i];
    }
  }
}

enum class Wait { Data, Other, Timeout, Hangup, NewSession, Stop };

// Speeds that the driver never asks for. A pseudo-terminal cannot hold
// parity, and the C library's tcsetattr reports EINVAL when the settings it
// reads back after applying them differ from those asked for and equal those
// it read before: a driver's open that changes nothing else fails, where a
// real serial port takes the same settings again. The emulator keeps the
// terminal at a speed of its own whenever it can, so that every open of the
// driver changes something.
// Every setting the emulator makes takes the other of two speeds than its
// last one: when it lands while a driver's tcsetattr is under way (between
// its reading before and after), what that call reads back then differs from
// what it read before, which is a driver's speed or the emulator's last one.
constexpr speed_t unusedSpeeds[2] = {B1200, B2400};
int lastUnusedSpeed = 1;  // the first setting takes unusedSpeeds[0]

bool IsUnusedSpeed(speed_t speed) {
  return speed == unusedSpeeds[0] || speed == unusedSpeeds[1];
}

// Applies `tio` at the next unused speed. The master's terminal requests
// reach the slave's settings, so no descriptor of the slave is needed.
bool ApplyAtUnusedSpeed(termios& tio) {
  lastUnusedSpeed = 1 - lastUnusedSpeed;
  cfsetspeed(&tio, unusedSpeeds[lastUnusedSpeed]);
  return tcsetattr(masterFd, TCSANOW, &tio) == 0;
}

// Raw mode at an unused speed.
void MakeUnusedRaw() {
  termios tio;
  if (tcgetattr(masterFd, &tio) != 0) return;
  cfmakeraw(&tio);
  ApplyAtUnusedSpeed(tio);
}

// Whether this session's settings have been moved off the driver's.
bool sessionSpeedMoved = false;
// Since when a new session's settings are looked for (0: not looked for).
long long settingsAwaitedSinceNs = 0;
// The driver applies its settings in the same call that flushes its input,
// so they are in force almost as soon as the flush is seen: they are looked
// for this often, for this long, and from the driver's first bytes on.
constexpr int settingsPollMs = 2;
constexpr long long settingsAwaitedNs = 1000 * 1000000LL;

// Once a driver's settings are in force, only the speed is changed back to
// an unused one (a pseudo-terminal carries bytes alike at any speed, and the
// rest stays as the driver set it): the next open then changes something
// however this session ends, also when the driver is killed before its first
// byte or while the register is busy, and the next run opens the port before
// the hang-up is seen. True when the driver's settings were found and moved.
bool MoveSpeedOffTheDriver() {
  termios tio;
  if (tcgetattr(masterFd, &tio) != 0 || IsUnusedSpeed(cfgetospeed(&tio))) return false;
  return ApplyAtUnusedSpeed(tio);
}

// While a session's settings are awaited: moves them once they are in force,
// and returns `timeoutMs` (-1: none) cut to the next look for them.
int MoveDriverSettingsWhenIn(int timeoutMs) {
  if (sessionSpeedMoved || settingsAwaitedSinceNs == 0) return timeoutMs;
  sessionSpeedMoved = MoveSpeedOffTheDriver();
  if (sessionSpeedMoved || NowNs() - settingsAwaitedSinceNs > settingsAwaitedNs) {
    settingsAwaitedSinceNs = 0;
    return timeoutMs;
  }
  return timeoutMs < 0 || timeoutMs > settingsPollMs ? settingsPollMs : timeoutMs;
}

// Puts the terminal back into the state of a freshly plugged-in port once the
// driver has closed it: the next run's settings apply as on a real port.
void ResetSlaveSettings() {
  settingsAwaitedSinceNs = 0;
  MakeUnusedRaw();
}

void MarkConnected() {
  if (connected) return;
  connected = true;
  sessionSpeedMoved = false;
  ++sessionCount;
}

void DropOutOfTurn() {
  timedBytes.RemoveAll();
  heldBytes.RemoveAll();
}

void WriteOutOfTurn(BUF& bytes) {
  if (bytes.GetSize() == 0) return;
  BUF out = bytes;
  bytes.RemoveAll();
  Line_Write(out, false);
}

// Writes the timed bytes once they are due; returns `timeoutMs` (-1: none)
// cut to the time left until they are.
int WriteTimedBytesWhenDue(int timeoutMs) {
  if (timedBytes.GetSize() == 0) return timeoutMs;
  long long left = (timedDueNs - NowNs() + 999999) / 1000000LL;
  if (left <= 0) {
    WriteOutOfTurn(timedBytes);
    return timeoutMs;
  }
  return timeoutMs < 0 || timeoutMs > left ? int(left) : timeoutMs;
}

// One wait for bytes from the driver, serving stdin and signals meanwhile.
// Appends what the driver sent to `chunk`.
Wait WaitOnce(BUF& chunk, int timeoutMs) {
  if (stopRequested) return Wait::Stop;
  timeoutMs = MoveDriverSettingsWhenIn(WriteTimedBytesWhenDue(timeoutMs));
  pollfd fds[3 + maxControlFds] = {{masterFd, POLLIN | POLLPRI, 0},
                                   {signalPipe[0], POLLIN, 0},
                                   {ControlReadable() ? 0 : -1, POLLIN, 0}};
  const int extra = controlFill ? controlFill(fds + 3, maxControlFds) : 0;
  int r = poll(fds, 3 + nfds_t(extra), ControlPollMs(timeoutMs));
  if (stopRequested) return Wait::Stop;
  if (r < 0) return Wait::Other;
  if (r == 0) {
    MarkConnected();  // no hang-up reported: somebody holds the slave open
    return Wait::Timeout;
  }
  if (fds[2].revents) ReadControl();
  if (extra > 0) controlServe(fds + 3, extra);
  if (fds[0].revents & (POLLIN | POLLPRI)) {
    // Packet mode: a data packet starts with TIOCPKT_DATA, any other first
    // byte is a status packet of the slave side.
    BYTE buffer[4097];
    ssize_t n = read(masterFd, buffer, sizeof buffer);
    if (n > 0 && buffer[0] != TIOCPKT_DATA) {
      MarkConnected();
      if (!(buffer[0] & TIOCPKT_FLUSHREAD)) return Wait::Other;
      // The driver opens the port by flushing its input: a new session.
      ++sessionCount;
      sessionSpeedMoved = false;
      settingsAwaitedSinceNs = NowNs();
      MoveDriverSettingsWhenIn(-1);
      DropOutOfTurn();
      return Wait::NewSession;
    }
    if (n > 1) {
      MarkConnected();
      // The driver writes only once its settings are applied.
      if (!sessionSpeedMoved) sessionSpeedMoved = MoveSpeedOffTheDriver();
      settingsAwaitedSinceNs = 0;
      --n;
      long long now = NowNs();
      if (charTimeNs > 0)
        inArrivalNs = (inArrivalNs > now ? inArrivalNs : now) + n * charTimeNs;
      chunk.AddBytes(buffer + 1, DWORD(n));
      counters.bytesIn += n;
      WriteOutOfTurn(heldBytes);
      return Wait::Data;
    }
  }
  if (fds[0].revents & (POLLHUP | POLLERR)) {
    DropOutOfTurn();
    if (connected) ResetSlaveSettings();
    connected = false;
    return Wait::Hangup;
  }
  MarkConnected();
  return Wait::Other;
}

// Sleeps, serving control input; false when a stop was requested. With
// `wakeOnControl` it returns early once a control line was read, so that what
// the line asked for is done without waiting out the sleep.
bool SleepServingControl(int ms, bool wakeOnControl) {
  long long deadline = NowNs() + ms * 1000000LL;
  while (!stopRequested) {
    long long left = (deadline - NowNs()) / 1000000LL;
    if (left <= 0) return true;
    pollfd fds[2 + maxControlFds] = {{signalPipe[0], POLLIN, 0},
                                     {ControlReadable() ? 0 : -1, POLLIN, 0}};
    const int extra = controlFill ? controlFill(fds + 2, maxControlFds) : 0;
    int r = poll(fds, 2 + nfds_t(extra),
                 ControlPollMs(WriteTimedBytesWhenDue(int(left) + 1)));
    bool served = false;
    if (r > 0 && fds[1].revents) {
      ReadControl();
      served = true;
    }
    for (int i = 0; r > 0 && i < extra; ++i) served = served || fds[2 + i].revents != 0;
    if (served && extra > 0) controlServe(fds + 2, extra);
    if (served && wakeOnControl) return !stopRequested;
  }
  return false;
}

// Nobody holds the port and nothing it sent is left unread.
void OnIdle() {
  if (whenIdle == nullptr) return;
  ResetSlaveSettings();
  connected = false;
  void (*done)() = whenIdle;
  whenIdle = nullptr;
  done();
}

bool PendingInput() {
  pollfd fd = {masterFd, POLLIN, 0};
  return poll(&fd, 1, 0) > 0 && (fd.revents & POLLIN);
}

// Waking from a sleep can take a hundred microseconds and more on an idle
// machine, longer than a byte's time at high speeds: sleep until shortly
// before the deadline, then watch the clock.
constexpr long long wakeMarginNs = 150000;

void SleepUntilNs(long long deadline) {
  const long long wake = deadline - wakeMarginNs;
  const timespec until = {time_t(wake / 1000000000LL), long(wake % 1000000000LL)};
  while (!stopRequested && NowNs() < wake)
    clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr);
  while (!stopRequested && NowNs() < deadline) {
  }
}

// A USB serial adapter holds what it receives until its latency timer runs
// out and then hands it on in one piece: the whole answer, that long after
// its last byte came down the line (paced or not).
void WriteThroughAdapter(const BUF& bytes) {
  long long end = NowNs();
  if (charTimeNs > 0) {
    long long start = std::max({end, inArrivalNs, outLineFreeNs});
    end = start + (long long)bytes.GetSize() * charTimeNs;
    outLineFreeNs = end;
  }
  SleepUntilNs(end + latencyNs);
  if (beforeLastByte != nullptr) beforeLastByte();
  ssize_t ignored = write(masterFd, bytes.Data(), bytes.GetSize());
  (void)ignored;
}

}  // namespace

std::string Line_Open(const EmuConfig& config, std::string& error) {
  int slaveFd = -1;
  char name[256] = {0};
  if (openpty(&masterFd, &slaveFd, name, nullptr, nullptr) != 0) {
    error = std::string("openpty failed: ") + strerror(errno);
    return "";
  }
  // Ownership first: changing the group may clear mode bits.
  if (config.terminalGroup >= 0 &&
      fchown(slaveFd, uid_t(-1), gid_t(config.terminalGroup)) != 0) {
    error = "cannot give the terminal " + std::string(name) + " to group " +
            std::to_string(config.terminalGroup) + ": " + strerror(errno);
    close(slaveFd);
    return "";
  }
  if (config.terminalMode >= 0 && fchmod(slaveFd, mode_t(config.terminalMode)) != 0) {
    error = "cannot set the mode of the terminal " + std::string(name) + ": " +
            strerror(errno);
    close(slaveFd);
    return "";
  }
  // The slave is left to the driver. A session starts when the driver opens
  // the port: the master stops reporting a hang-up, and the driver's open
  // flushes its input, which packet mode reports.
  close(slaveFd);
  fcntl(masterFd, F_SETFD, FD_CLOEXEC);
  MakeUnusedRaw();
  int packetMode = 1;
  if (ioctl(masterFd, TIOCPKT, &packetMode) != 0) {
    error = std::string("packet mode failed: ") + strerror(errno);
    return "";
  }
  if (pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    error = std::string("pipe failed: ") + strerror(errno);
    return "";
  }
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);
  // Started in the background of an interactive shell, the emulator must
  // never stop for its terminal: reads wait for the foreground (above) and
  // output goes out even with the terminal's tostop set.
  signal(SIGTTIN, SIG_IGN);
  signal(SIGTTOU, SIG_IGN);
  stdinIsTerminal = isatty(0) == 1;
  latencyNs = config.latencyMs * 1000000LL;
  slavePath = name;
  lineFormatting = config.formatting;
  quietMs = config.quietMs;
  if (config.baud > 0) {
    charTimeNs = 1000000000LL * config.bitsPerChar / config.baud;
    // A paced byte is due within a fraction of its time on the line; the
    // default slack of sleeps (50 us) is half a byte at 115200 baud.
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
  }
  return name;
}

void Line_Close() {
  if (masterFd >= 0) close(masterFd);
  masterFd = -1;
}

void Line_SetControlHandler(std::function<void(const std::string&)> handler) {
  controlHandler = std::move(handler);
}

bool Line_StopRequested() { return stopRequested != 0; }

long Line_SessionCount() { return sessionCount; }

ReadStatus Line_ReadChunk(BUF& chunk, int firstByteMs, Expect expect, int dataSize) {
  chunk.RemoveAll();
  const int hangupPollMs = 10;
  long long deadline = firstByteMs < 0 ? -1 : NowNs() + firstByteMs * 1000000LL;
  // The first byte.
  while (chunk.GetSize() == 0) {
    int timeout = -1;
    if (deadline >= 0) {
      long long left = (deadline - NowNs() + 999999) / 1000000LL;
      if (left <= 0) return ReadStatus::Timeout;
      timeout = int(left);
    }
    Wait w = WaitOnce(chunk, timeout);
    if (w == Wait::Stop) return ReadStatus::Closed;
    if (w == Wait::NewSession && firstByteMs >= 0) return ReadStatus::Closed;
    if (w == Wait::Hangup) {
      if (firstByteMs >= 0) return ReadStatus::Closed;
      // Idle with no driver: nothing to read until somebody opens the port.
      OnIdle();
      if (!SleepServingControl(hangupPollMs, true)) return ReadStatus::Closed;
    }
  }
  // The rest: until the frame is whole and nothing more is pending, or quiet.
  long long quietUntil = NowNs() + quietMs * 1000000LL;
  while (true) {
    long long left = (quietUntil - NowNs() + 999999) / 1000000LL;
    if (left <= 0 ||
        (ChunkComplete(lineFormatting, chunk, expect, dataSize) && !PendingInput())) {
      ++counters.framesIn;
      return ReadStatus::Chunk;
    }
    DWORD before = chunk.GetSize();
    Wait w = WaitOnce(chunk, int(left));
    if (w == Wait::Stop || w == Wait::Hangup) return ReadStatus::Closed;
    if (w == Wait::NewSession) {
      // What came before the driver's flush is gone for it too.
      chunk.RemoveAll();
      if (firstByteMs >= 0) return ReadStatus::Closed;
      return Line_ReadChunk(chunk, firstByteMs, expect, dataSize);
    }
    if (chunk.GetSize() != before) quietUntil = NowNs() + quietMs * 1000000LL;
  }
}

void Line_Write(const BUF& bytes, bool isFrame) {
  if (bytes.GetSize() == 0) return;
  if (isFrame) ++counters.framesOut;
  counters.bytesOut += bytes.GetSize();
  if (latencyNs > 0) {
    WriteThroughAdapter(bytes);
    return;
  }
  if (charTimeNs == 0) {
    if (beforeLastByte != nullptr) beforeLastByte();
    ssize_t ignored = write(masterFd, bytes.Data(), bytes.GetSize());
    (void)ignored;
    return;
  }
  // Answer no earlier than the driver's last byte would have arrived. A
  // byte is there once its last bit has come down the line.
  SleepUntilNs(inArrivalNs);
  long long start = NowNs();
  if (outLineFreeNs > start) start = outLineFreeNs;
  for (DWORD i = 0; i < bytes.GetSize(); ++i) {
    if (i + 1 == bytes.GetSize() && beforeLastByte != nullptr) beforeLastByte();
    SleepUntilNs(start + (long long)(i + 1) * charTimeNs);
    ssize_t ignored = write(masterFd, bytes.Data() + i, 1);
    (void)ignored;
  }
  outLineFreeNs = start + (long long)bytes.GetSize() * charTimeNs;
}

void Line_SetBeforeLastByte(void (*hook)()) { beforeLastByte = hook; }

void Line_SetControlSources(int (*fill)(pollfd* fds, int max),
                            void (*serve)(const pollfd* fds, int count)) {
  controlFill = fill;
  controlServe = serve;
}

bool Line_Sleep(int ms) { return SleepServingControl(ms, false); }

void Line_WriteAfter(const BUF& bytes, int ms) {
  timedBytes = bytes;
  timedDueNs = NowNs() + ms * 1000000LL;
}

void Line_WriteOnInput(const BUF& bytes) { heldBytes = bytes; }

bool Line_Dead(int ms) {
  DropOutOfTurn();
  if (!SleepServingControl(ms, false)) return false;
  // What arrived while the line was dead never reached the register.
  BUF lost;
  while (WaitOnce(lost, 0) == Wait::Data) lost.RemoveAll();
  DropOutOfTurn();
  return !stopRequested;
}

void Line_WhenIdle(void (*done)()) { whenIdle = done; }

const LineCounters& Line_Counters() { return counters; }

}  // namespace zkr::emu
