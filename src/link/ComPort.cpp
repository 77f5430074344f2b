#include "link/ComPort.h"

#include <fcntl.h>
#include <linux/serial.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "base/Common.h"
#include "base/DriverException.h"
#include "base/Scoped.h"
#include "config/Defaults.h"

namespace zkr {

namespace {

// Drain of stale input before a write: buffer size and the quiet time that
// ends it.
constexpr DWORD drainBufferSize = 256;
constexpr DWORD drainByteIntervalInMs = 2500;
// A late answer starts up to 12 ms after the copy taken in its place; the
// wait for it adds the time of two bytes at the line's speed, so that its
// first byte is in before the line is taken for quiet.
constexpr double lateAnswerLagMs = 12.0;
constexpr double lateAnswerBytes = 2.0;

[[noreturn]] void ThrowSystemError(const std::string& text) {
  throw DriverException(GetSystemErrorMessage(text), 50);
}

speed_t BaudToSpeed(long baud) {
  switch (baud) {
    case 4800:
      return B4800;
    case 9600:
      return B9600;
    case 19200:
      return B19200;
    case 38400:
      return B38400;
    case 57600:
      return B57600;
    case 115200:
      return B115200;
    default:
      return B0;
  }
}

// The number right after `key`, or `value` unchanged when the key is absent
// or no number follows it.
long NumberAfter(const std::string& settings, const char* key, long value) {
  size_t pos = settings.find(key);
  if (pos == std::string::npos) return value;
  const char* start = settings.c_str() + pos + strlen(key);
  char* end = nullptr;
  long n = strtol(start, &end, 10);
  return end == start ? value : n;
}

}  // namespace

ComPortSettings ComPortSettings_FromConfig(const Config& config, Logger* log) {
  ComPortSettings s;
  s.log = log;
  s.device = config.comDevice;
  s.comNumber = config.comNumber;
  s.comRTTC = DWORD(config.comRTTC);
  s.comByteTimeMult = config.comByteTimeMult;
  s.comSettings = config.comSettings;
  return s;
}

ComPort::~ComPort() {
  try {
    Close();
  } catch (const DriverException& e) {
    LogTo(settings_.log, DBG_LOG, e.Message, true);
  }
}

void ComPort::RequestLowLatency(int fd) {
  lowLatencyRequested_ = false;
  serial_struct serial;
  memset(&serial, 0, sizeof serial);
  const char* refusal = nullptr;
  if (ioctl(fd, TIOCGSERIAL, &serial) != 0) {
    refusal = "Serial port has no low-latency mode, used as it is";
  } else {
    if (serial.flags & ASYNC_LOW_LATENCY) return;  // set already: nothing to give back
    flagsBeforeLowLatency_ = serial.flags;
    serial.flags |= ASYNC_LOW_LATENCY;
    if (ioctl(fd, TIOCSSERIAL, &serial) != 0)
      refusal = "Serial port refused low-latency mode, used as it is";
  }
  if (refusal != nullptr) {
    LogTo(settings_.log, DBG_LOG, GetSystemErrorMessage(refusal), true);
    return;
  }
  lowLatencyRequested_ = true;
  LogTo(settings_.log, DBG_LOG, "Serial port in low-latency mode", true);
}

void ComPort::GiveBackLatency(int fd) {
  if (!lowLatencyRequested_) return;
  lowLatencyRequested_ = false;
  serial_struct serial;
  memset(&serial, 0, sizeof serial);
  if (ioctl(fd, TIOCGSERIAL, &serial) != 0) return;
  serial.flags = flagsBeforeLowLatency_;
  ioctl(fd, TIOCSSERIAL, &serial);
}

// The device to open: ComDevice as given, else the numbered port.
std::string ComPort::PortPath() const {
  if (!settings_.device.empty()) return settings_.device;
  if (settings_.comNumber == 0) throw DriverException("Serial port number is missing", 3);
  return Format("/dev/ttyS%d", settings_.comNumber - 1);
}

void ComPort::SetBlocking(bool blocking) {
  int flags = fcntl(handle_, F_GETFL);
  if (flags < 0) ThrowSystemError("Serial port read error");
  flags = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
  if (fcntl(handle_, F_SETFL, flags) < 0) ThrowSystemError("Serial port read error");
}

// Waits up to `waitInMs`, rounded down to tenths of a second, for the next
// byte; returns at once when one arrives, with it and whatever else is
// already there, at most `max` bytes (nothing beyond the block is taken from
// the line). 0 when the wait has passed.
DWORD ComPort::ReadAvailable(BYTE* block, DWORD max, DWORD waitInMs) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(waitInMs / 100 * 100);
  for (;;) {
    // Rounded up, so that poll never wakes before the deadline.
    const auto left =
        std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now())
            .count();
    const int leftMs = left <= 0 ? 0 : int((left + 999) / 1000);
    pollfd p = {handle_, POLLIN, 0};
    int r = poll(&p, 1, leftMs);
    if (r < 0) {
      if (errno == EINTR) continue;
      ThrowSystemError("Serial port read error");
    }
    if (r == 0) {
      if (Clock::now() < deadline) continue;
      return 0;
    }
    ssize_t n = read(handle_, block, max);
    if (n > 0) return DWORD(n);
    if (n < 0 && errno != EINTR && errno != EAGAIN)
      ThrowSystemError("Serial port read error");
    // Ready but nothing to read: the line end went away or a signal came in.
    if (Clock::now() >= deadline) return 0;
    if (n == 0) Sleep(1);
  }
}

void ComPort::Open() {
  Close();  // a port left open would keep its descriptor and lock
  const std::string path = PortPath();
  LogTo(settings_.log, DBG_LOG, "Opening serial port " + path, true);

  // The message names the device: a wrong ComNumber or a missing adapter
  // shows on standard error without the debug log. Built before the open,
  // so that nothing between the failing call and its errno can change it.
  const std::string openFailure = "Unable to open serial port " + path;
  // Non-blocking during open so that it never waits for modem lines.
  const int raw = open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
  if (raw < 0) ThrowSystemError(openFailure);
  // Closed again unless handed over; the error text names the failure.
  ScopedFd guard(raw);
  // Another program on the same register would interleave its frames with
  // ours; take the port exclusively before anything is written to it.
  if (flock(raw, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK)
      throw DriverException("Serial port " + path + " is in use by another program", 50);
    ThrowSystemError(openFailure);
  }
  int flags = fcntl(raw, F_GETFL);
  if (flags < 0 || fcntl(raw, F_SETFL, flags & ~O_NONBLOCK) < 0)
    ThrowSystemError(openFailure);

  comRTTC_ = settings_.comRTTC;
  comByteTimeMult_ = settings_.comByteTimeMult;

  // All zeros: every control character, the minimum byte count and the read
  // timer of the terminal among them, is 0, so a read returns at once.
  memset(&currentSettings_, 0, sizeof currentSettings_);
  Setup(defaultComSettings);
  Setup(settings_.comSettings);

  int applied;
  while ((applied = tcsetattr(raw, TCSAFLUSH, &currentSettings_)) != 0 &&
         errno == EINTR) {
  }  // a signal only ended the wait for pending output
  if (applied != 0) ThrowSystemError("Cannot set new serial port settings");
  RequestLowLatency(raw);  // after all that can fail: nothing to give back then
  handle_ = guard.Release();
  Sleep(200);
}

void ComPort::Close() {
  if (handle_ == -1) return;
  LogTo(settings_.log, DBG_LOG, "Closing serial port", true);
  tcdrain(handle_);
  Sleep(10);
  GiveBackLatency(handle_);
  // The descriptor is gone whatever close reports, so it is forgotten first:
  // it is released exactly once, and a later close has nothing to do.
  int fd = handle_;
  handle_ = -1;
  if (close(fd) != 0) ThrowSystemError("Failed to close serial port");
}

void ComPort::Setup(const std::string& settings) {
  if (settings.empty()) return;
  long baud = NumberAfter(settings, "baud=", 19200);
  long dataBits = NumberAfter(settings, "data=", 8);
  long stopBits = NumberAfter(settings, "stop=", 1);
  char parity = 'o';
  size_t pos = settings.find("parity=");
  if (pos != std::string::npos && pos + 7 < settings.size()) parity = settings[pos + 7];

  // The message names the first setting that is not accepted.
  const speed_t speed = BaudToSpeed(baud);
  std::string badSetting;
  if (speed == B0)
    badSetting = Format("baud=%ld", baud);
  else if (dataBits != 7 && dataBits != 8)
    badSetting = Format("data=%ld", dataBits);
  else if (stopBits != 1 && stopBits != 2)
    badSetting = Format("stop=%ld", stopBits);
  else if (parity == '\0' || strchr("eEnNoO", parity) == nullptr)
    badSetting = std::string("parity=") + parity;
  if (!badSetting.empty())
    throw DriverException("Bad serial port setup parameters - " + badSetting, 50);

  termios& t = currentSettings_;
  cfsetispeed(&t, speed);
  cfsetospeed(&t, speed);
  t.c_cflag = (t.c_cflag & ~CSIZE) | (dataBits == 7 ? CS7 : CS8);
  if (stopBits == 2)
    t.c_cflag |= CSTOPB;
  else
    t.c_cflag &= ~CSTOPB;
  const bool noParity = parity == 'n' || parity == 'N';
  if (noParity) {
    t.c_cflag &= ~PARENB;
    t.c_iflag &= ~INPCK;
  } else if (parity == 'e' || parity == 'E') {
    t.c_cflag |= PARENB;
    t.c_cflag &= ~PARODD;
    t.c_iflag |= INPCK;
  } else {
    t.c_cflag |= PARENB | PARODD;
    t.c_iflag |= INPCK;
  }
  t.c_cflag &= ~CRTSCTS;
  t.c_iflag &= ~(IXON | IXOFF | IXANY | ISTRIP | IGNBRK | BRKINT | IUCLC);
  t.c_oflag &= ~(OPOST | ONLCR);
  t.c_lflag &= ~(ISIG | ICANON | ECHO | ECHOE);
  t.c_cflag |= CREAD | CLOCAL | HUPCL;

  // Start bit, data bits, stop bits, and the parity bit when there is one.
  const long bits = dataBits + stopBits + (noParity ? 1 : 2);
  const double byteTimeInMs = double(bits) * 1000.0 / double(baud);
  double interval = byteTimeInMs * comByteTimeMult_;
  if (interval < 100.0) interval = 100.0;
  readIntervalTimeout_ = int(interval);
  lateAnswerWaitMs_ = int(std::ceil(lateAnswerLagMs + lateAnswerBytes * byteTimeInMs));
}

// Every read waits for the next byte with poll and then takes only what is
// there, so the terminal's own read timer never ends a wait: it stays at 0
// from the open (a read returns at once with what is pending), and block
// reads never reconfigure the terminal.
bool ComPort::ReadBlock(BYTE* block, DWORD dwBytesToRead) {
  if (block == nullptr || dwBytesToRead == 0) THROW_INTERNAL_ERROR();
  timeval begin;
  gettimeofday(&begin, nullptr);
  DWORD wait = comRTTC_;
  DWORD count = 0;
  while (count < dwBytesToRead) {
    const DWORD n = ReadAvailable(block + count, dwBytesToRead - count, wait);
    if (n == 0) break;
    if (count == 0) wait = DWORD(readIntervalTimeout_);
    count += n;
  }
  timeval end;
  gettimeofday(&end, nullptr);
  if (count > 0) LogBlock(settings_.log, "PC<-ECR", block, count, &begin, &end);
  return count == dwBytesToRead;
}

bool ComPort::WriteBlock(const BYTE* block, DWORD dwBytesToWrite) {
  if (block == nullptr || dwBytesToWrite == 0) THROW_INTERNAL_ERROR();
  DiscardStaleInput(false);
  timeval begin;
  gettimeofday(&begin, nullptr);
  ssize_t written;
  do {  // a write ended by a signal before any byte went out is made again
    written = write(handle_, block, dwBytesToWrite);
  } while (written < 0 && errno == EINTR);
  timeval end;
  gettimeofday(&end, nullptr);
  if (written < 0) ThrowSystemError("Serial port write error");
  LogBlock(settings_.log, "PC->ECR", block, DWORD(written), &begin, &end);
  return DWORD(written) == dwBytesToWrite;
}

// Reads what is pending, in passes separated by maxByteInterval ms, until a
// pass finds nothing or the buffer is full; a quiet line is watched for
// firstWaitMs first. Returns the number of bytes read.
int ComPort::ReadUnknownSizeBlock(BYTE* block, DWORD maxSize, DWORD maxByteInterval,
                                  int firstWaitMs) {
  if (maxSize == 0) return 0;
  // Before every write there is usually nothing at all: one look at the line
  // says so without switching the port's modes back and forth.
  pollfd p = {handle_, POLLIN, 0};
  int ready;
  while ((ready = poll(&p, 1, firstWaitMs)) < 0 && errno == EINTR) {
  }
  if (ready == 0) return 0;
  SetBlocking(false);
  timeval begin;
  gettimeofday(&begin, nullptr);
  DWORD count = 0;
  for (;;) {
    DWORD passStart = count;
    while (count < maxSize) {
      ssize_t n = read(handle_, block + count, 1);
      if (n == 1) {
        ++count;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
        int saved = errno;
        try {
          SetBlocking(true);
        } catch (const DriverException&) {
        }
        errno = saved;
        ThrowSystemError("Serial port read error");
      }
      break;  // nothing pending
    }
    if (count == passStart || count >= maxSize) break;
    Sleep(maxByteInterval);
  }
  timeval end;
  gettimeofday(&end, nullptr);
  if (count > 0)
    LogBlock(settings_.log, "PC<-ECR", block, count, &begin, &end, " (ignored)");
  SetBlocking(true);
  return int(count);
}

void ComPort::DiscardStaleInput(bool awaitLateAnswer) {
  BYTE buffer[drainBufferSize];
  staleBytesDiscarded_ +=
      DWORD(ReadUnknownSizeBlock(buffer, drainBufferSize, drainByteIntervalInMs,
                                 awaitLateAnswer ? lateAnswerWaitMs_ : 0));
}

void LogBlock(Logger* log, const std::string& prefix, const BYTE* block, DWORD size,
              const timeval* beginTime, const timeval* endTime, const char* note) {
  std::string line = Format("%s %3d bytes ", prefix.c_str(), int(size));
  if (beginTime == nullptr || endTime == nullptr) {
    line += "             :";
  } else {
    double ms = double(endTime->tv_sec - beginTime->tv_sec) * 1000.0 +
                double(endTime->tv_usec - beginTime->tv_usec) * 0.001;
    line += ms >= 10000.0 ? Format("in %6.0f ms :", ms) : Format("in %6.1f ms :", ms);
  }
  line += note;
  constexpr char digits[] = "0123456789abcdef";
  line.reserve(line.size() + 3 * size_t(size));
  for (DWORD i = 0; i < size; ++i) {
    line += ' ';
    line += digits[block[i] >> 4];
    line += digits[block[i] & 0x0F];
  }
  LogTo(log, DBG_LOG, line, false);
}

}  // namespace zkr
