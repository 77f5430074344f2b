// The serial port on a real pseudo-terminal.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/serial.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include "ScriptedPeer.h"
#include "TextPattern.h"
#include "base/DriverException.h"
#include "link/ComPort.h"

using namespace zkr;

namespace {

// A flock lock belongs to the open file description, not to the process. A fresh open therefore
// conflicts with the lock the driver holds in this same process, and the probe works without a
// second program. Closing the descriptor drops the lock again. A path that cannot be opened also
// gives false.
bool CanLock(const std::string& path) {
  int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  bool locked = fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0;
  if (fd >= 0) close(fd);
  return locked;
}

int CountMatching(const std::vector<std::string>& lines, const std::string& pattern) {
  const TextPattern re(pattern);
  int n = 0;
  for (const std::string& line : lines) n += re.Matches(line) ? 1 : 0;
  return n;
}

// Returns once bytes wait to be read on the port (or after 5 s), so that a
// test knows the peer's bytes arrived before it goes on.
void AwaitInput(ComPort& port) {
  pollfd p = {port.TEST_Handle(), POLLIN, 0};
  while (poll(&p, 1, 5000) < 0 && errno == EINTR) {
  }
}

}  // namespace

// A pseudo-terminal keeps the speed, the stop bits, the parity sense and the
// input, output and local flags as set, but always reports CS8 and CREAD and
// drops PARENB: those bits are not checked here.
TEST(ComPortTest, OpenAppliesTheLineSettingsInRawMode) {
  struct Case {
    std::string comSettings;
    speed_t speed;
    int oddParity;  // -1: no parity, PARODD then means nothing
    bool parityCheck;
    bool twoStopBits;
  } cases[] = {
      {"", B19200, 1, true, false},
      {"baud=9600 parity=n stop=2", B9600, -1, false, true},
      {"baud=115200 parity=E data=7", B115200, 0, true, false},
      {"Baud=9600", B19200, 1, true, false},  // keys are case-sensitive
      // Every other speed the port accepts is set as that speed.
      {"baud=4800", B4800, 1, true, false},
      {"baud=19200", B19200, 1, true, false},
      {"baud=38400 parity=n", B38400, -1, false, false},
      {"baud=57600 parity=n", B57600, -1, false, false},
  };
  for (const Case& c : cases) {
    ScriptedPeer peer;
    InProcessDriver driver(
        {"ComDevice=" + peer.SlavePath(), "ComSettings=" + c.comSettings});
    ComPort port(ComPortSettings_FromConfig(driver.RunConfig(), driver.Log()));
    port.Open();
    termios t;
    ASSERT_EQ(tcgetattr(peer.SlaveFd(), &t), 0);
    const std::string name = "'" + c.comSettings + "'";
    EXPECT_EQ(cfgetispeed(&t), c.speed) << name;
    EXPECT_EQ(cfgetospeed(&t), c.speed) << name;
    if (c.oddParity >= 0) {
      EXPECT_EQ((t.c_cflag & PARODD) != 0, c.oddParity == 1) << name;
    }
    EXPECT_EQ((t.c_iflag & INPCK) != 0, c.parityCheck) << name;
    EXPECT_EQ((t.c_cflag & CSTOPB) != 0, c.twoStopBits) << name;
    EXPECT_EQ(t.c_cflag & CRTSCTS, 0u) << name;
    EXPECT_EQ(t.c_cflag & (CLOCAL | HUPCL), tcflag_t(CLOCAL | HUPCL)) << name;
    EXPECT_EQ(t.c_iflag & (IXON | IXOFF | IXANY | ISTRIP | IGNBRK | BRKINT | ICRNL), 0u)
        << name;
    EXPECT_EQ(t.c_oflag & (OPOST | ONLCR), 0u) << name;
    EXPECT_EQ(t.c_lflag & (ISIG | ICANON | ECHO | ECHOE), 0u) << name;
    EXPECT_EQ(t.c_cc[VMIN], 0) << name;
    // The open, then the one line on the pseudo-terminal's latency mode.
    std::vector<std::string> lines = driver.DbgLines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2], "Opening serial port " + peer.SlavePath());
  }
}

TEST(ComPortTest, SettingsStringGivesTheInterByteTimeoutOrIsRefused) {
  // The multiplier is the default 55.
  ComPort port{ComPortSettings()};
  struct Case {
    std::string settings;
    int interval;     // 0: refused
    std::string bad;  // the setting the refusal names
  } cases[] = {
      {"baud=19200 parity=o data=8 stop=1 rts=hs octs=off", 100, ""},
      {"baud=9600 parity=n", 100, ""},
      {"baud=4800 parity=n", 114, ""},
      {"baud=4800 parity=e stop=2", 137, ""},  // 12 bits: 2.5 ms each
      {"Baud=4800 parity=n", 100, ""},         // not recognized: 19200 stays
      {"baud=x4800 parity=n", 100, ""},        // not a number: 19200 stays
      {"parity=m", 0, "parity=m"},
      {"baud=1200", 0, "baud=1200"},
      {"data=6", 0, "data=6"},
      {"stop=3", 0, "stop=3"},
      {"baud=9600 data=9 parity=x", 0, "data=9"},  // the first one refused
  };
  for (const Case& c : cases) {
    // An unrelated earlier system error must not show up in the message.
    errno = ENOENT;
    Raised r = Catch([&] { port.Setup(c.settings); });
    if (c.interval == 0) {
      EXPECT_EQ(r.code, 50) << c.settings;
      EXPECT_EQ(r.message, "Bad serial port setup parameters - " + c.bad);
    } else {
      EXPECT_EQ(r.code, 0) << c.settings << ": " << r.message;
      EXPECT_EQ(port.ReadIntervalTimeout(), c.interval) << c.settings;
    }
  }
}

TEST(ComPortTest, OpenFailures) {
  ScriptedPeer peer;
  struct Case {
    std::vector<std::string> keys;
    int code;
    std::string messageStart;
    std::string openedPath;  // "" when nothing was opened
  } cases[] = {
      {{}, 3, "Serial port number is missing", ""},
      {{"ComNumber=0"}, 3, "Serial port number is missing", ""},
      {{"ComNumber=200"},
       50,
       "Unable to open serial port /dev/ttyS199 - ",
       "/dev/ttyS199"},
      {{"ComNumber=1", "ComDevice=/nonexistent/tty"},
       50,
       "Unable to open serial port /nonexistent/tty - No such file or directory",
       "/nonexistent/tty"},
      {{"ComDevice=" + peer.SlavePath(), "ComSettings=parity=m"},
       50,
       "Bad serial port setup parameters - parity=m",
       peer.SlavePath()},
  };
  for (const Case& c : cases) {
    InProcessDriver driver(c.keys);
    ComPort port(ComPortSettings_FromConfig(driver.RunConfig(), driver.Log()));
    Raised r = Catch([&] { port.Open(); });
    const std::string name = c.keys.empty() ? "no keys" : c.keys.back();
    EXPECT_EQ(r.code, c.code) << name;
    EXPECT_EQ(r.message.rfind(c.messageStart, 0), 0u) << name << ": " << r.message;
    EXPECT_EQ(port.TEST_Handle(), -1) << name;
    EXPECT_EQ(CountMatching(driver.DbgLines(), "Opening serial port .*"),
              c.openedPath.empty() ? 0 : 1)
        << name;
    if (!c.openedPath.empty()) {
      EXPECT_EQ(LastOf(driver.DbgLines()), "Opening serial port " + c.openedPath) << name;
    }
  }
  EXPECT_TRUE(CanLock(peer.SlavePath())) << "a failed open leaves no descriptor behind";
}

TEST(ComPortTest, PortHeldByAnotherProgramIsRefusedBeforeAnythingIsWritten) {
  ScriptedPeer peer;
  InProcessDriver driver({"ComDevice=" + peer.SlavePath()});
  ComPort port(ComPortSettings_FromConfig(driver.RunConfig(), driver.Log()));
  termios before;
  ASSERT_EQ(tcgetattr(peer.SlaveFd(), &before), 0);

  int other = open(peer.SlavePath().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(other, 0);
  ASSERT_EQ(flock(other, LOCK_EX | LOCK_NB), 0);
  Raised r = Catch([&] { port.Open(); });
  EXPECT_EQ(r.code, 50);
  EXPECT_EQ(r.message,
            "Serial port " + peer.SlavePath() + " is in use by another program");
  EXPECT_EQ(port.TEST_Handle(), -1);
  termios after;
  ASSERT_EQ(tcgetattr(peer.SlaveFd(), &after), 0);
  EXPECT_EQ(after.c_cflag, before.c_cflag) << "the settings were not touched";
  close(other);

  // Once free, the port opens and is held against everyone else.
  port.Open();
  EXPECT_FALSE(CanLock(peer.SlavePath()));
  port.Close();
  EXPECT_TRUE(CanLock(peer.SlavePath()));
  EXPECT_EQ(peer.Finish(), "");
}

TEST(ComPortTest, ReadsBlocksWithFirstByteAndInterByteWaits) {
  ScriptedPeer peer;
  InProcessDriver driver({"ComDevice=" + peer.SlavePath(), "ComRTTC=200",
                          "ComByteTimeMult=1", "DbgErrorLog=2"});
  ComPort port(ComPortSettings_FromConfig(driver.RunConfig(), driver.Log()));
  peer.Answer(HexBytes("01 02 03")).Expect(HexBytes("AA"));
  peer.Expect(HexBytes("BB")).Answer(HexBytes("04 05 06 07"));
  // Two blocks in one go: the first read must leave the second on the line.
  peer.Expect(HexBytes("CC")).Answer(HexBytes("08 09 0a 0b 0c 0d"));
  port.Open();
  peer.Start();

  BYTE block[4] = {};
  EXPECT_FALSE(port.ReadBlock(block, 4)) << "three of four bytes";
  EXPECT_EQ(HexOf(BUF(block, 3)), "01 02 03");
  const BYTE aa = 0xAA;
  const BYTE bb = 0xBB;
  EXPECT_TRUE(port.WriteBlock(&aa, 1));
  EXPECT_FALSE(port.ReadBlock(block, 4)) << "nothing at all";
  EXPECT_TRUE(port.WriteBlock(&bb, 1));
  EXPECT_TRUE(port.ReadBlock(block, 4));
  EXPECT_EQ(HexOf(BUF(block, 4)), "04 05 06 07");
  const BYTE cc = 0xCC;
  EXPECT_TRUE(port.WriteBlock(&cc, 1));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(port.ReadBlock(block, 4));
  EXPECT_EQ(HexOf(BUF(block, 4)), "08 09 0A 0B");
  EXPECT_TRUE(port.ReadBlock(block, 2));
  EXPECT_EQ(HexOf(BUF(block, 2)), "0C 0D");
  EXPECT_EQ(peer.Finish(), "");

  const std::vector<std::string> lines = driver.DbgLines();
  const std::string ms = R"(in +\d+\.\d ms :)";
  EXPECT_EQ(CountMatching(lines, "PC<-ECR   3 bytes " + ms + " 01 02 03"), 1);
  EXPECT_EQ(CountMatching(lines, "PC->ECR   1 bytes " + ms + " aa"), 1);
  EXPECT_EQ(CountMatching(lines, "PC<-ECR   4 bytes " + ms + " 04 05 06 07"), 1);
  EXPECT_EQ(CountMatching(lines, "PC<-ECR   2 bytes " + ms + " 0c 0d"), 1);
  EXPECT_EQ(CountMatching(lines, "PC<-ECR.*"), 4)
      << "a read that got nothing logs nothing";

  EXPECT_EQ(Catch([&] { port.ReadBlock(nullptr, 1); }).code, 99);
  EXPECT_EQ(Catch([&] { port.WriteBlock(&aa, 0); }).code, 99);
}

// A pseudo-terminal has no low-latency mode: it is used as it is, and the
// debug log says so once.
TEST(ComPortTest, PortWithoutLowLatencyModeIsUsedAsItIs) {
  ScriptedPeer peer;
  InProcessDriver driver({"ComDevice=" + peer.SlavePath(), "DbgErrorLog=2"});
  ComPort port(ComPortSettings_FromConfig(driver.RunConfig(), driver.Log()));
  port.Open();
  EXPECT_NE(port.TEST_Handle(), -1);
  port.Close();
  EXPECT_EQ(CountMatching(driver.DbgLines(), "Serial port .*low-latency.*"), 1);
  EXPECT_EQ(CountMatching(driver.DbgLines(),
                          "Serial port has no low-latency mode, used as it is - "
                          "Inappropriate ioctl for device"),
            1);
}

// On a real serial port (named by ZKR_TEST_SERIAL_PORT, for a machine that
// has one to spare) low-latency mode is on while the driver holds the port,
// and the port's own flags are back once it lets go.
TEST(ComPortTest, RealPortIsInLowLatencyModeWhileOpen) {
  const char* path = getenv("ZKR_TEST_SERIAL_PORT");
  if (path == nullptr) GTEST_SKIP() << "ZKR_TEST_SERIAL_PORT names no port";
  auto flags = [path] {
    int fd = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    serial_struct serial;
    memset(&serial, 0, sizeof serial);
    int r = fd >= 0 ? ioctl(fd, TIOCGSERIAL, &serial) : -1;
    if (fd >= 0) close(fd);
    return r == 0 ? serial.flags : -1;
  };
  const int before = flags();
  ASSERT_NE(before, -1) << path;
  InProcessDriver driver({std::string("ComDevice=") + path, "DbgErrorLog=2"});
  ComPort port(ComPortSettings_FromConfig(driver.RunConfig(), driver.Log()));
  port.Open();
  EXPECT_EQ(flags() & ASYNC_LOW_LATENCY, ASYNC_LOW_LATENCY);
  port.Close();
  EXPECT_EQ(flags(), before);
}

// What waits on the line before a write (a late answer, a copy, noise) is
// read off, logged and counted, and never taken for the answer to that
// write; a drain that finds nothing counts nothing. The link decides from
// the count whether a command's answers may be earlier frames'. Takes the
// 2.5 s of quiet that ends a drain.
TEST(ComPortTest, WriteDrainsStaleInputFirst) {
  ScriptedPeer peer;
  InProcessDriver driver({"ComDevice=" + peer.SlavePath(), "ComRTTC=200",
                          "ComByteTimeMult=1", "DbgErrorLog=2"});
  ComPort port(ComPortSettings_FromConfig(driver.RunConfig(), driver.Log()));
  port.Open();
  peer.Answer(HexBytes("01 02 03")).Expect(HexBytes("AA"), 4000).Answer(HexBytes("06"));
  peer.Start();
  AwaitInput(port);
  const BYTE aa = 0xAA;
  EXPECT_TRUE(port.WriteBlock(&aa, 1));
  EXPECT_EQ(port.StaleBytesDiscarded(), 3u);
  BYTE answer = 0;
  EXPECT_TRUE(port.ReadBlock(&answer, 1));
  EXPECT_EQ(answer, 0x06) << "the answer to the write, not a stale byte";
  port.DiscardStaleInput(true);
  EXPECT_EQ(port.StaleBytesDiscarded(), 3u) << "nothing waited";
  EXPECT_EQ(peer.Finish(), "");

  std::vector<std::string> lines = driver.DbgLines();
  ASSERT_GE(lines.size(), 3u);
  EXPECT_TRUE(TextPattern(R"(PC<-ECR   3 bytes in +\d+\.\d ms : \(ignored\) 01 02 03)")
                  .Matches(lines[lines.size() - 3]))
      << lines[lines.size() - 3];
  EXPECT_TRUE(TextPattern(R"(PC->ECR   1 bytes in +\d+\.\d ms : aa)")
                  .Matches(lines[lines.size() - 2]))
      << lines[lines.size() - 2];
}

TEST(ComPortTest, BlockLogLineLayout) {
  InProcessDriver driver({"DbgErrorLog=2"});
  struct Case {
    long beginSec, beginUsec, endSec, endUsec;  // -1: no times
    std::vector<BYTE> bytes;
    std::string expected;
  } cases[] = {
      {10, 0, 10, 1500, {0xD9, 0x06}, "PC->ECR   2 bytes in    1.5 ms : d9 06"},
      {10, 900000, 11, 100000, {0xFF}, "PC->ECR   1 bytes in  200.0 ms : ff"},
      {10, 0, 20, 0, {0x0A}, "PC->ECR   1 bytes in  10000 ms : 0a"},
      {10, 0, 22, 345600, {0x0A}, "PC->ECR   1 bytes in  12346 ms : 0a"},
      {-1, 0, 0, 0, {0x00, 0xAB}, "PC->ECR   2 bytes              : 00 ab"},
  };
  for (const Case& c : cases) {
    timeval begin = {c.beginSec, c.beginUsec};
    timeval end = {c.endSec, c.endUsec};
    const BUF bytes = BytesOf(c.bytes);
    if (c.beginSec < 0)
      LogBlock(driver.Log(), "PC->ECR", bytes.Data(), bytes.GetSize(), nullptr, nullptr);
    else
      LogBlock(driver.Log(), "PC->ECR", bytes.Data(), bytes.GetSize(), &begin, &end);
    EXPECT_EQ(LastOf(driver.DbgLines()), c.expected);
  }
}
