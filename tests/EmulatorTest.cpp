// The device emulator, driven over its pseudo-terminal with frames built by
// hand here (not with the driver's formatter): answers, sequence numbers,
// refusals, the status, the journal, faults and the port's life cycle.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "DriverRunFixture.h"
#include "TestSupport.h"
#include "base/Scoped.h"

using namespace zkr;

namespace {

using Bytes = std::vector<unsigned char>;

std::string HexText(const Bytes& b) {
  std::string s;
  char d[4];
  for (unsigned char c : b) {
    snprintf(d, sizeof d, s.empty() ? "%02X" : " %02X", c);
    s += d;
  }
  return s;
}

// As the command log writes data: upper-case hex without blanks.
std::string HexWord(const Bytes& b) {
  std::string s = HexText(b);
  s.erase(std::remove(s.begin(), s.end(), ' '), s.end());
  return s;
}

Bytes Cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

Bytes Text(const std::string& s, size_t width) {
  Bytes b(s.begin(), s.end());
  b.resize(width, ' ');
  return b;
}

// 7400: XOR byte, then the byte that makes the frame sum to 0.
Bytes With7400Checks(Bytes b) {
  unsigned char x = 0, s = 0;
  for (unsigned char c : b) {
    x ^= c;
    s = (unsigned char)(s + c);
  }
  b.push_back(x);
  b.push_back((unsigned char)(0 - (x + s)));
  return b;
}

// 6100: the two hex letters of the negated sum.
Bytes Letters6100(const Bytes& b) {
  unsigned char s = 0;
  for (unsigned char c : b) s = (unsigned char)(s + c);
  unsigned char v = (unsigned char)(0 - s);
  const char* hex = "0123456789ABCDEF";
  return {(unsigned char)hex[v >> 4], (unsigned char)hex[v & 15]};
}

Bytes Data6100(const Bytes& payload) {
  Bytes letters;
  const char* hex = "0123456789ABCDEF";
  for (unsigned char c : payload) {
    letters.push_back((unsigned char)hex[c >> 4]);
    letters.push_back((unsigned char)hex[c & 15]);
  }
  Bytes frame = Cat(letters, Letters6100(letters));
  frame.push_back(0x0D);
  return frame;
}

Bytes Seq(unsigned seq, const Bytes& data) {
  return Cat({(unsigned char)(seq & 0xFF), (unsigned char)(seq >> 8)}, data);
}

const Bytes ACK7400 = {0xD9, 0x06, 0xDF, 0x42};
const Bytes NAK7400 = {0xD9, 0x15, 0xCC, 0x46};
const Bytes EOF7400 = {0xFF, 0xFF, 0x00, 0x02};
const Bytes STATUS_REQUEST7400 = {0xD9, 0x01, 0xD1, 0x09, 0x4C};

// The driver's end of the line, in raw mode.
class Port {
 public:
  explicit Port(const std::string& path) {
    fd_ = open(path.c_str(), O_RDWR | O_NOCTTY);
    EXPECT_GE(fd_, 0) << path;
    termios t;
    if (fd_ >= 0 && tcgetattr(fd_, &t) == 0) {
      cfmakeraw(&t);
      tcsetattr(fd_, TCSAFLUSH, &t);  // as the driver opens its port
    }
  }
  ~Port() {
    if (fd_ >= 0) close(fd_);
  }
  Port(const Port&) = delete;
  Port& operator=(const Port&) = delete;

  void Write(const Bytes& b) {
    ASSERT_EQ(write(fd_, b.data(), b.size()), ssize_t(b.size()));
  }
  // Up to `n` bytes; fewer when the line stays quiet for `timeoutMs`.
  Bytes Read(size_t n, int timeoutMs = 2000) {
    Bytes out;
    while (out.size() < n) {
      pollfd p = {fd_, POLLIN, 0};
      if (poll(&p, 1, timeoutMs) <= 0) break;
      unsigned char buffer[256];
      ssize_t got = read(fd_, buffer,
                         n - out.size() < sizeof buffer ? n - out.size() : sizeof buffer);
      if (got <= 0) break;
      out.insert(out.end(), buffer, buffer + got);
    }
    return out;
  }
  Bytes Exchange(const Bytes& frame, size_t answerSize, int timeoutMs = 2000) {
    Write(frame);
    return Read(answerSize, timeoutMs);
  }

 private:
  int fd_ = -1;
};

struct DeviceCommand {
  unsigned char code;
  Bytes data;
};

// The driver's side of the 7400 exchanges, with every frame checked.
struct Driver7400 {
  Port& port;

  // Runs the commands with sequence numbers from 1, each to be acknowledged.
  void RunAll(const std::vector<DeviceCommand>& commands) {
    unsigned seq = 1;
    for (const DeviceCommand& c : commands)
      ASSERT_EQ(Command(c.code, seq++, c.data), ACK7400) << std::hex << int(c.code);
  }

  // Request, data frame, EOF; returns the answer to the data frame.
  Bytes Command(unsigned char code, unsigned seq, const Bytes& data) {
    Bytes request = With7400Checks({0xD0, 0x01, code});
    EXPECT_EQ(port.Exchange(request, 4), ACK7400) << "request " << HexText(request);
    Bytes answer = port.Exchange(With7400Checks(Seq(seq, data)), 4);
    if (answer == ACK7400) {
      EXPECT_EQ(port.Exchange(EOF7400, 4), ACK7400);
    }
    return answer;
  }
  // The status payload: sequence number (2 bytes) and the 15 status bytes.
  Bytes Status() {
    EXPECT_EQ(port.Exchange(STATUS_REQUEST7400, 4), ACK7400);
    Bytes frame = port.Read(19);
    EXPECT_EQ(frame.size(), 19u);
    if (frame.size() != 19) return {};
    Bytes payload(frame.begin(), frame.end() - 2);
    EXPECT_EQ(With7400Checks(payload), frame) << "status frame " << HexText(frame);
    EXPECT_EQ(port.Exchange(ACK7400, 4), EOF7400);
    port.Write(ACK7400);
    return payload;
  }
};

Bytes Status15(const Bytes& payload) {
  return payload.size() == 17 ? Bytes(payload.begin() + 2, payload.end()) : Bytes();
}
unsigned StatusSeq(const Bytes& payload) {
  return payload.size() == 17 ? payload[0] | payload[1] << 8 : 0xFFFFFFFF;
}

// Command data of the department sale on an 18-character name field.
Bytes DeptSale(unsigned char dept, const std::string& name, const Bytes& qty3,
               const Bytes& price4) {
  return Cat(Cat(Cat({dept}, Text(name, 18)), qty3), price4);
}

// The state file is rewritten once the register has dealt with a frame;
// after a frame that gets no answer the test waits for it.
std::string StateValue(const Emulator& emu, const std::string& key,
                       const std::string& expected) {
  std::string value;
  for (int i = 0; i < 200; ++i) {
    value = JsonValue(emu.State(), key);
    if (value == expected) break;
    usleep(10 * 1000);
  }
  return value;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

}  // namespace

// The worked examples: the status request and its answers, the device's EOF
// frame, the ACK and NAK frames; the example command (B2 with 41 42) reaches
// the register, which refuses it (a comment is 35 bytes on a 7400T) and
// shows result 50 with its sequence number.
TEST(EmulatorTest, Answers7400FramesOfTheWorkedExamples) {
  TempDir dir;
  Emulator emu(dir, {"--receipt-number", "7"});
  Port port(emu.Device());

  EXPECT_EQ(port.Exchange(STATUS_REQUEST7400, 4), ACK7400);
  Bytes status = port.Read(19);
  Bytes expected = With7400Checks({0x00, 0x00, 0x04, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00,
                                   0x06, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00});
  EXPECT_EQ(HexText(status), HexText(expected));
  // A NAK brings the same frame again.
  EXPECT_EQ(port.Exchange(NAK7400, 19), status);
  EXPECT_EQ(port.Exchange(ACK7400, 4), EOF7400);
  EXPECT_EQ(port.Exchange(NAK7400, 4), EOF7400);
  port.Write(ACK7400);

  EXPECT_EQ(port.Exchange({0xD0, 0x01, 0xB2, 0x63, 0x1A}, 4), ACK7400);
  EXPECT_EQ(port.Exchange({0x01, 0x00, 0x41, 0x42, 0x02, 0x7A}, 4), NAK7400);
  Driver7400 driver{port};
  Bytes after = driver.Status();
  EXPECT_EQ(StatusSeq(after), 1u);
  EXPECT_EQ(HexText(Status15(after)).substr(0, 8), "04 00 50");

  // The same sequence number, now with a command the register can run.
  EXPECT_EQ(driver.Command(0xBE, 1, {0xFF, 0xFF}), NAK7400);  // not in fiscal mode
  EXPECT_EQ(driver.Command(0xB0, 1, {0x01}), ACK7400);
  EXPECT_EQ(driver.Command(0xBE, 2, {0xFF, 0xFF}), ACK7400);
  EXPECT_EQ(Status15(driver.Status())[2], 0x00);
  EXPECT_EQ(emu.Commands(),
            "REFUSE B2 1 4142\nREFUSE BE 1 FFFF\nEXEC B0 1 01\nEXEC BE 2 FFFF\n");
  EXPECT_EQ(JsonValue(emu.State(), "display_on"), "true");
}

TEST(EmulatorTest, AnswersRequestsByChecksAndNetworkId) {
  TempDir dir;
  Emulator emu(dir, {"--network-id", "3"});
  Port port(emu.Device());
  struct Case {
    Bytes request;
    Bytes answer;
  } cases[] = {
      {With7400Checks({0xD9, 0x01, 0xD1}),
       With7400Checks({0xD9, 0x0B})},                 // other ID: BSY
      {{0xD9, 0x03, 0xD1, 0x0B, 0x47}, NAK7400},      // bad check byte
      {With7400Checks({0xD9, 0x03, 0xB2}), NAK7400},  // nothing to read
      {With7400Checks({0xD0, 0x03, 0xD1}), NAK7400},  // status not writable
      {With7400Checks({0xD9, 0x03, 0xD1}), ACK7400},
  };
  for (const Case& c : cases)
    EXPECT_EQ(HexText(port.Exchange(c.request, 4)), HexText(c.answer))
        << HexText(c.request);
}

// 6100: the worked example command and its answers, then the status.
TEST(EmulatorTest, Answers6100FramesOfTheWorkedExamples) {
  TempDir dir;
  Emulator emu(dir, {"--formatting", "6100", "--model", "6100T"});
  Port port(emu.Device());
  const Bytes ACK = {0x06}, NAK = {0x15};

  EXPECT_EQ(port.Exchange({0x02, 0xB2, 0x34, 0x43, 0x03}, 1), ACK);
  EXPECT_EQ(port.Exchange(
                {0x30, 0x31, 0x30, 0x30, 0x34, 0x31, 0x34, 0x32, 0x37, 0x34, 0x0D}, 1),
            NAK);  // a comment is 19 bytes on the 6100T
  EXPECT_EQ(port.Exchange({0x02, 0xB2, 0x34, 0x44, 0x03}, 1), NAK);  // bad check letter

  Bytes request = Cat(Cat({0x02, 0xD1}, Letters6100({0x02, 0xD1})), {0x03});
  EXPECT_EQ(port.Exchange(request, 1), ACK);
  Bytes frame = port.Read(37);
  Bytes payload = {0x01, 0x00, 0x08, 0x00, 0x50, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(HexText(frame), HexText(Data6100(payload)));
  EXPECT_EQ(port.Exchange(NAK, 37), frame);
  Bytes eof = Cat(Bytes(frame.end() - 3, frame.end() - 1), {0x1A});
  EXPECT_EQ(port.Exchange(ACK, 3), eof);
  port.Write(ACK);

  // A whole command: enter fiscal mode, then a sale with a 20-byte name.
  const DeviceCommand commands[] = {
      {0xB0, {0x01}},
      {0xB3,
       Cat(Cat({0x02}, Text("Piens", 20)), {0x00, 0x10, 0x00, 0x00, 0x00, 0x00, 0x99})},
  };
  unsigned seq = 1;
  for (const DeviceCommand& c : commands) {
    EXPECT_EQ(
        port.Exchange(Cat(Cat({0x02, c.code}, Letters6100({0x02, c.code})), {0x03}), 1),
        ACK);
    Bytes data = Data6100(Seq(seq++, c.data));
    EXPECT_EQ(port.Exchange(data, 1), ACK) << HexText(data);
    EXPECT_EQ(port.Exchange({data[data.size() - 3], data[data.size() - 2], 0x1A}, 1),
              ACK);
  }
  EXPECT_EQ(JsonValue(emu.State(), "subtotal"), "0.99");
  EXPECT_NE(emu.Journal().find("Piens\n"), std::string::npos) << emu.Journal();
}

// A fiscal status that the worked example decodes: 7400T protocol 2, REG,
// fiscal mode, receipt 123 in progress, subtotal 45.60; and a negative one.
TEST(EmulatorTest, StatusEncodesReceiptAndSignedSubtotal) {
  TempDir dir;
  Emulator emu(dir, {"--receipt-number", "123"});
  Port port(emu.Device());
  Driver7400 driver{port};
  ASSERT_EQ(driver.Command(0xB0, 1, {0x01}), ACK7400);
  ASSERT_EQ(
      driver.Command(0xB3, 2,
                     DeptSale(1, "Cheese", {0x00, 0x10, 0x00}, {0x00, 0x00, 0x45, 0x60})),
      ACK7400);
  EXPECT_EQ(HexText(Status15(driver.Status())),
            "04 00 00 70 00 00 01 23 00 00 00 00 00 45 60");
  ASSERT_EQ(
      driver.Command(0xB4, 3,
                     DeptSale(1, "Cheese", {0x00, 0x20, 0x00}, {0x00, 0x00, 0x28, 0x97})),
      ACK7400);
  EXPECT_EQ(HexText(Status15(driver.Status())),
            "04 00 00 70 00 00 01 23 01 00 00 00 00 12 34");
  EXPECT_EQ(JsonValue(emu.State(), "subtotal"), "-12.34");
}

TEST(EmulatorTest, ReportsTheModelCodeAndSwitches) {
  struct Case {
    std::vector<std::string> args;
    Bytes first4;  // model code, language, result, flags
  } cases[] = {
      {{}, {0x04, 0x00, 0x00, 0x10}},
      {{"--model", "4200T", "--protocol", "1"}, {0x01, 0x00, 0x00, 0x10}},
      {{"--model", "7900T", "--language", "2", "--cashier-system", "on"},
       {0x07, 0x02, 0x00, 0x11}},
      {{"--model-code", "9", "--keylock", "1"}, {0x09, 0x00, 0x00, 0x08}},
      {{"--model", "4700T", "--keylock", "3"}, {0x06, 0x00, 0x00, 0x18}},
  };
  for (const Case& c : cases) {
    TempDir dir;
    Emulator emu(dir, c.args);
    Port port(emu.Device());
    Driver7400 driver{port};
    Bytes status = Status15(driver.Status());
    ASSERT_EQ(status.size(), 15u);
    EXPECT_EQ(HexText(Bytes(status.begin(), status.begin() + 4)), HexText(c.first4))
        << ::testing::PrintToString(c.args);
  }
}

// One receipt from the first item to the change, as the journal and the
// state show it.
TEST(EmulatorTest, PrintsAReceiptAndCountsIt) {
  TempDir dir;
  Emulator emu(dir, {"--clock", "2024-01-02 10:00:00"});
  Port port(emu.Device());
  Driver7400 driver{port};
  driver.RunAll({
      {0xB0, {0x01}},
      {0xB2, Text("Welcome", 35)},
      {0xB3, DeptSale(1, "Bread", {0x00, 0x20, 0x00}, {0x00, 0x00, 0x01, 0x50})},
      {0xB7, {0x10, 0x00}},  // 10 % off the bread
      {0xB5,
       {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00, 0x10, 0x00, 0, 0, 0, 0}},  // milk
      {0xBB, {}},
      {0xB8, {0x00, 0x00, 0x00, 0x19}},        // 0.19 off the subtotal
      {0xBC, {0x03, 0x00, 0x00, 0x01, 0x00}},  // 1.00 by card
      {0xBC, {0x01, 0x00, 0x00, 0x05, 0x00}},  // 5.00 cash
      {0xB1, {}},
  });
  EXPECT_EQ(emu.Journal(),
            "Welcome\n"
            "Bread\n"
            "  2 x 1.50                      3.00\n"
            "DISCOUNT 10%                   -0.30\n"
            "Milk 1l\n"
            "  1 x 0.99                      0.99\n"
            "SUBTOTAL                        3.69\n"
            "DISCOUNT                       -0.19\n"
            "TOTAL                           3.50\n"
            "CARD                            1.00\n"
            "CASH                            5.00\n"
            "CHANGE                          2.50\n"
            "RECEIPT 1 CLOSED\n"
            "2024-01-02 10:00:00\n"
            "\n");
  std::string state = emu.State();
  EXPECT_EQ(JsonValue(state, "receipts_closed"), "1");
  EXPECT_EQ(JsonValue(state, "grand_total"), "3.50");
  EXPECT_EQ(JsonValue(state, "receipt_number"), "1");
  EXPECT_EQ(JsonValue(state, "receipt_open"), "false");
  EXPECT_EQ(JsonValue(state, "fiscal_mode"), "false");
  EXPECT_EQ(JsonValue(state, "commands_executed"), "10");
  EXPECT_EQ(JsonValue(state, "last_seq"), "10");
}

// Refusals: NAK of the data frame, result 50 and the command's sequence
// number in the status; the printer switches give 1, 2 and 3 the same way;
// a command that succeeds sets the result back to 0.
TEST(EmulatorTest, RefusesWhatTheRegisterCannotDo) {
  TempDir dir;
  Emulator emu(dir, {"--result50", "ff"});
  Port port(emu.Device());
  Driver7400 driver{port};
  const Bytes cash1 = {0x01, 0x00, 0x00, 0x01, 0x00};
  struct Case {
    const char* what;
    const char* control;  // switch set before the command
    unsigned char code;
    Bytes data;
    unsigned char result;
  } cases[] = {
      {"outside fiscal mode", "", 0xB2, Text("x", 35), 0xFF},
      {"enter fiscal mode", "", 0xB0, {0x01}, 0x00},
      {"tender with no receipt", "", 0xBC, cash1, 0xFF},
      {"wrong data length", "", 0xB2, Text("x", 34), 0xFF},
      {"unknown command", "", 0xC0, {0x01, 0x02}, 0xFF},
      {"department out of range", "", 0xB3, DeptSale(21, "", {0, 0x10, 0}, {0, 0, 1, 0}),
       0xFF},
      {"malformed BCD", "", 0xB3, DeptSale(1, "", {0, 0x1A, 0}, {0, 0, 1, 0}), 0xFF},
      {"PLU not in the table",
       "",
       0xB5,
       {0, 0, 0, 0, 0, 0, 0x99, 0, 0x10, 0, 0, 0, 0, 0},
       0xFF},
      {"first item", "", 0xB3, DeptSale(1, "", {0, 0x10, 0}, {0, 0, 1, 0}), 0x00},
      {"department sale of quantity 0", "", 0xB3,
       DeptSale(1, "", {0, 0, 0}, {0, 0, 1, 0}), 0xFF},
      {"article sale of quantity 0",
       "",
       0xB5,
       {0, 0, 0, 0, 0, 0, 0x01, 0, 0, 0, 0, 0, 0, 0},
       0xFF},
      {"report with a receipt open", "", 0xC5, {0x01, 0xCC}, 0xFF},
      {"copy with a receipt open", "", 0xBB, {}, 0x00},  // within a receipt: the subtotal
      {"tender number out of range", "", 0xBC, {0x09, 0, 0, 1, 0}, 0xFF},
      {"card over the total", "", 0xBC, {0x03, 0, 0, 2, 0}, 0xFF},
      {"receipt paper end", "paper-end on", 0xB2, Text("x", 35), 0x01},
      {"journal paper end", "paper-end journal", 0xB2, Text("x", 35), 0x02},
      {"printer error", "printer-error on", 0xB2, Text("x", 35), 0x03},
      {"display does not print", "", 0xBE, {0x00, 0x00}, 0x00},
      {"paper back", "paper-end off", 0xB2, Text("x", 35), 0x03},
      {"printer back", "printer-error off", 0xBC, cash1, 0x00},
  };
  unsigned seq = 1;
  for (const Case& c : cases) {
    if (*c.control) emu.Control(c.control);
    Bytes answer = driver.Command(c.code, seq, c.data);
    EXPECT_EQ(answer, c.result == 0 ? ACK7400 : NAK7400) << c.what;
    Bytes status = driver.Status();
    EXPECT_EQ(StatusSeq(status), seq) << c.what;
    ASSERT_EQ(status.size(), 17u) << c.what;
    EXPECT_EQ(status[2 + 2], c.result) << c.what;
    if (c.result == 0) ++seq;  // a refused command keeps its number, as the driver does
  }
  std::string state = emu.State();
  EXPECT_EQ(JsonValue(state, "receipts_closed"), "1");
  EXPECT_EQ(JsonValue(state, "refusals"), "16");
  EXPECT_EQ(JsonValue(state, "last_result"), "0");
}

// Adjustments at their bounds: a percentage rounds half up (the half cent
// goes up, never cut off), an amount discount may take the whole item but
// not a cent more, even when the subtotal would cover it, and a ticket or a
// coupon may take the whole subtotal but not a cent more. Every refusal
// leaves the receipt as it was.
TEST(EmulatorTest, AdjustmentsStayWithinTheirBaseAndRoundHalfUp) {
  TempDir dir;
  Emulator emu(dir);
  Port port(emu.Device());
  Driver7400 driver{port};
  struct Case {
    const char* what;
    unsigned char code;
    Bytes data;
    bool accepted;
    const char* subtotal;  // after the command
  } cases[] = {
      {"enter fiscal mode", 0xB0, {0x01}, true, "0.00"},
      {"milk 2.00", 0xB3, DeptSale(1, "Milk", {0, 0x10, 0}, {0, 0, 2, 0}), true, "2.00"},
      {"bread 1.50", 0xB3, DeptSale(1, "Bread", {0, 0x10, 0}, {0, 0, 1, 0x50}), true,
       "3.50"},
      {"5% off 1.50 is 0.075: 0.08", 0xB7, {0x05, 0x00}, true, "3.42"},
      {"25% on 1.42 is 0.355: 0.36", 0xB9, {0x25, 0x00}, true, "3.78"},
      {"1.79 off the item of 1.78", 0xB8, {0, 0, 0x01, 0x79}, false, "3.78"},
      {"1.78 off the item of 1.78", 0xB8, {0, 0, 0x01, 0x78}, true, "2.00"},
      {"subtotal", 0xBB, {}, true, "2.00"},
      {"0.25% off 2.00 is 0.005: 0.01", 0xB7, {0x00, 0x25}, true, "1.99"},
      {"ticket 2.00 over 1.99", 0xD4, {0, 0, 0x02, 0x00}, false, "1.99"},
      {"ticket 1.00", 0xD4, {0, 0, 0x01, 0x00}, true, "0.99"},
      {"coupon 1.00 over 0.99", 0xD5, {0, 0, 0x01, 0x00}, false, "0.99"},
      {"coupon 0.99", 0xD5, {0, 0, 0x00, 0x99}, true, "0.00"},
  };
  unsigned seq = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(driver.Command(c.code, seq, c.data), c.accepted ? ACK7400 : NAK7400);
    EXPECT_EQ(JsonValue(emu.State(), "subtotal"), c.subtotal);
    ++seq;
  }
  EXPECT_EQ(emu.Journal(),
            "Milk\n"
            "  1 x 2.00                      2.00\n"
            "Bread\n"
            "  1 x 1.50                      1.50\n"
            "DISCOUNT 5%                    -0.08\n"
            "MARKUP 25%                      0.36\n"
            "DISCOUNT                       -1.78\n"
            "SUBTOTAL                        2.00\n"
            "DISCOUNT 0.25%                 -0.01\n"
            "TICKET                         -1.00\n"
            "COUPON                         -0.99\n");
  EXPECT_EQ(JsonValue(emu.State(), "refusals"), "3");
}

// 6100: the EOF frame that closes a command's data repeats the check letters
// of that data frame; letters that are hex but another value are refused.
TEST(EmulatorTest, Refuses6100EofFrameWithOtherCheckLetters) {
  TempDir dir;
  Emulator emu(dir, {"--formatting", "6100", "--model", "6100T"});
  Port port(emu.Device());
  const Bytes ACK = {0x06}, NAK = {0x15};
  const Bytes enter = Data6100(Seq(1, {0x01}));
  const unsigned char high = enter[enter.size() - 3], low = enter[enter.size() - 2];
  ASSERT_NE(high, low);
  struct Case {
    const char* what;
    Bytes letters;
    Bytes answer;
  } cases[] = {
      {"another value", {high, (unsigned char)(low == '0' ? '1' : '0')}, NAK},
      {"letters swapped", {low, high}, NAK},
      {"the data frame's letters", {high, low}, ACK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(port.Exchange(Cat(Cat({0x02, 0xB0}, Letters6100({0x02, 0xB0})), {0x03}), 1),
              ACK);
    EXPECT_EQ(port.Exchange(enter, 1), ACK);
    EXPECT_EQ(port.Exchange(Cat(c.letters, {0x1A}), 1), c.answer);
  }
}

// A command whose ACK went astray is sent again with its sequence number:
// acknowledged, logged as DUP, printed once. A data frame the register never
// saw is run when it comes again.
TEST(EmulatorTest, SuppressesARepeatedCommand) {
  TempDir dir;
  Emulator emu(dir, {"--fault", "silence@data/B2:1", "--fault", "lost@in-data/B2:3"});
  Port port(emu.Device());
  Driver7400 driver{port};
  ASSERT_EQ(driver.Command(0xB0, 1, {0x01}), ACK7400);

  Bytes comment = With7400Checks(Seq(2, Text("Once", 35)));
  Bytes request = With7400Checks({0xD0, 0x01, 0xB2});
  EXPECT_EQ(port.Exchange(request, 4), ACK7400);
  EXPECT_EQ(port.Exchange(comment, 4, 300), Bytes());  // executed, answer lost
  Bytes status = driver.Status();
  EXPECT_EQ(StatusSeq(status), 2u);
  EXPECT_EQ(Status15(status)[2], 0x00);
  EXPECT_EQ(driver.Command(0xB2, 2, Text("Once", 35)), ACK7400);  // the driver retries

  // The next comment's data frame is lost on the way in: no answer, not run.
  EXPECT_EQ(port.Exchange(request, 4), ACK7400);
  EXPECT_EQ(port.Exchange(With7400Checks(Seq(3, Text("Twice", 35))), 4, 300), Bytes());
  EXPECT_EQ(StatusSeq(driver.Status()), 2u);
  EXPECT_EQ(driver.Command(0xB2, 3, Text("Twice", 35)), ACK7400);

  EXPECT_EQ(emu.Journal(), "Once\nTwice\n");
  std::string blanks;
  for (int i = 0; i < 31; ++i) blanks += "20";
  EXPECT_EQ(Lines(emu.Commands()),
            (std::vector<std::string>{"EXEC B0 1 01", "EXEC B2 2 4F6E6365" + blanks,
                                      "DUP B2 2 4F6E6365" + blanks,
                                      "EXEC B2 3 5477696365" + blanks.substr(2)}));
  std::string state = emu.State();
  EXPECT_EQ(JsonValue(state, "duplicates"), "1");
  EXPECT_EQ(JsonValue(state, "faults_injected"), "2");
}

// A restart on the same state file goes on where the register stood: the
// open receipt with its number and subtotal, fiscal mode, the counters, the
// day's totals and the sequence number of the last command run, so that the
// driver's resend of that command after the restart is still a repeat. The
// options of a fresh register (--receipt-number, --keylock) give way to it.
TEST(EmulatorTest, RestartsWhereTheRegisterStoodFromItsStateFile) {
  TempDir dir;
  const Bytes bread = DeptSale(1, "Bread", {0x00, 0x10, 0x00}, {0x00, 0x00, 0x01, 0x50});
  const Bytes cash = {0x01, 0x00, 0x00, 0x00, 0x00};  // the rest in cash
  {
    Emulator emu(dir, {"--model", "7400T", "--receipt-number", "7"});
    Port port(emu.Device());
    Driver7400 driver{port};
    driver.RunAll({{0xB0, {0x01}}, {0xB3, bread}, {0xBC, cash}, {0xB3, bread}});
    EXPECT_EQ(JsonValue(emu.State(), "receipt_number"), "8");
    EXPECT_EQ(emu.Stop(), 0);
  }
  for (int restart = 1; restart <= 2; ++restart) {
    SCOPED_TRACE("restart " + std::to_string(restart));
    Emulator emu(dir, {"--model", "7400T", "--receipt-number", "1", "--keylock", "1"});
    std::string state = emu.State();
    EXPECT_EQ(JsonValue(state, "receipt_open"), "true") << state;
    EXPECT_EQ(JsonValue(state, "receipt_number"), "8");
    EXPECT_EQ(JsonValue(state, "subtotal"), "1.50");
    EXPECT_EQ(JsonValue(state, "fiscal_mode"), "true");
    EXPECT_EQ(JsonValue(state, "keylock"), "2");
    EXPECT_EQ(JsonValue(state, "receipts_closed"), "1");
    EXPECT_EQ(JsonValue(state, "commands_executed"), "4");
    EXPECT_EQ(JsonValue(state, "last_seq"), "4");
    Port port(emu.Device());
    Driver7400 driver{port};
    Bytes status = Status15(driver.Status());
    ASSERT_EQ(status.size(), 15u);
    EXPECT_EQ(HexText(status), "04 00 00 70 00 00 00 08 00 00 00 00 00 01 50")
        << "receipt 8 open with 1.50";
    // The answer to the last sale was lost in the restart: the driver sends
    // it again under its number, and it is not sold twice.
    ASSERT_EQ(driver.Command(0xB3, 4, bread), ACK7400);
    EXPECT_EQ(JsonValue(emu.State(), "duplicates"), std::to_string(restart));
    EXPECT_EQ(JsonValue(emu.State(), "subtotal"), "1.50");
    EXPECT_EQ(emu.Stop(), 0);
  }
  Emulator emu(dir, {"--model", "7400T", "--clock", "2024-01-02"});
  Port port(emu.Device());
  Driver7400 driver{port};
  ASSERT_EQ(driver.Command(0xBC, 5, cash), ACK7400);
  ASSERT_EQ(driver.Command(0xB3, 6, bread), ACK7400);  // the next receipt: 9
  ASSERT_EQ(driver.Command(0xBC, 7, cash), ACK7400);
  ASSERT_EQ(driver.Command(0xC5, 8, {0x01, 0x00}), ACK7400);  // Z report of the day
  std::string state = emu.State();
  EXPECT_EQ(JsonValue(state, "receipt_number"), "9");
  EXPECT_EQ(JsonValue(state, "receipts_closed"), "3");
  EXPECT_EQ(JsonValue(state, "grand_total"), "4.50");
  std::string journal = emu.Journal();
  for (const char* line : {"RECEIPT 8 CLOSED\n", "RECEIPT 9 CLOSED\n",
                           "RECEIPTS                           3\n",
                           "DEPT 01                         4.50\n",
                           "DAILY TOTAL                     4.50\n"})
    EXPECT_NE(journal.find(line), std::string::npos) << line << journal;
  EXPECT_EQ(Lines(emu.Commands()).size(), 10u) << emu.Commands();
}

// A register that lost its numbering keeps it lost across a restart of the
// emulator on its state file: the file after each kind of restart fault
// holds the numbers the status shows, and the emulator started on it runs a
// repeat of the forgotten command again (and still drops a repeat of a
// command it remembers).
TEST(EmulatorTest, StateFileHoldsTheNumberingARestartLeft) {
  struct Case {
    const char* fault;
    const char* lastSeq;
    const char* lastExecuted;
    const char* commands;  // after the repeat of command 3
  } const cases[] = {
      {"restart@data:3", "0", "null",
       "EXEC B1 1 -\nEXEC B1 2 -\nEXEC B1 3 -\nEXEC B1 3 -\n"},
      {"restart-prev@data:3", "2", "2",
       "EXEC B1 1 -\nEXEC B1 2 -\nEXEC B1 3 -\nEXEC B1 3 -\n"},
      {"silence@data:3", "3", "3", "EXEC B1 1 -\nEXEC B1 2 -\nEXEC B1 3 -\nDUP B1 3 -\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    TempDir dir;
    {
      Emulator emu(dir, {"--fault", c.fault});
      Port port(emu.Device());
      Driver7400 driver{port};
      driver.RunAll({{0xB1, {}}, {0xB1, {}}});
      EXPECT_EQ(port.Exchange(With7400Checks({0xD0, 0x01, 0xB1}), 4), ACK7400);
      EXPECT_EQ(port.Exchange(With7400Checks(Seq(3, {})), 4, 300), Bytes());
      EXPECT_EQ(StateValue(emu, "last_seq", c.lastSeq), c.lastSeq);
      EXPECT_EQ(emu.Stop(), 0);
    }
    Emulator emu(dir);
    const std::string state = emu.State();
    EXPECT_EQ(JsonValue(state, "last_seq"), c.lastSeq) << state;
    EXPECT_EQ(JsonValue(state, "last_executed_seq"), c.lastExecuted) << state;
    Port port(emu.Device());
    Driver7400 driver{port};
    EXPECT_EQ(std::to_string(StatusSeq(driver.Status())), c.lastSeq);
    EXPECT_EQ(driver.Command(0xB1, 3, {}), ACK7400);
    EXPECT_EQ(emu.Commands(), c.commands);
  }
}

// The driver repeats a request whose answer is late; the late answer then
// reaches it and it sends its data frame at once, so the repeat and the data
// arrive together. Two equal requests cancel out in the data frame's check
// bytes: taken as one frame, they would make a refused command of the wrong
// length.
TEST(EmulatorTest, TakesTheDataFrameBehindRepeatsOfItsRequest) {
  TempDir dir;
  Emulator emu(dir);
  Port port(emu.Device());
  const Bytes request = With7400Checks({0xD0, 0x01, 0xB1});
  for (unsigned repeats = 1; repeats <= 2; ++repeats) {
    EXPECT_EQ(port.Exchange(request, 4), ACK7400) << repeats;
    Bytes pile = With7400Checks(Seq(repeats, {}));
    for (unsigned i = 0; i < repeats; ++i) pile = Cat(request, pile);
    EXPECT_EQ(port.Exchange(pile, 4), ACK7400) << repeats;
    EXPECT_EQ(port.Exchange(EOF7400, 4), ACK7400) << repeats;
  }
  EXPECT_EQ(emu.Commands(), "EXEC B1 1 -\nEXEC B1 2 -\n");
}

// Every kind of fault on the answers to requests, then on requests received.
TEST(EmulatorTest, InjectsFaultsIntoRequestAnswers) {
  TempDir dir;
  const char* faults[] = {
      "nak@request:1",     "bsy@request:2",     "cut@request:3",
      "corrupt@request:4", "stale@request:5",   "delay=50@request:6",
      "silence@request:7", "lost@in-request:9", "corrupt@in-request:10",
      "zero@request:11",   "drop@request:12",   "insert@request:13",
      "cut=1@request:14",  "baud@request:15"};
  std::vector<std::string> args;
  for (const char* f : faults) {
    args.push_back("--fault");
    args.push_back(f);
  }
  Emulator emu(dir, args);
  Port port(emu.Device());
  const Bytes request = With7400Checks({0xD0, 0x01, 0xB1});
  const Bytes answers[] = {
      NAK7400,
      With7400Checks({0xD9, 0x0B}),
      {0xD9, 0x06, 0xDF},
      {0xD9, 0x06, 0xDF, 0x43},
      Cat({0x00, 0x00, 0x00}, ACK7400),
      ACK7400,
      {},
      ACK7400,  // no fault on the eighth
      {},
      NAK7400,
      ACK7400,
      {0x00, 0x00, 0x00, 0x00},
      {0xD9, 0x06, 0x42},  // a byte lost in the middle
      {0xD9, 0x06, 0x00, 0xDF, 0x42},
      {0xD9},  // cut at the first byte
      // At half the rate each byte reads as its bits 2, 4, 6 under 0xF8.
      {0xFE, 0xF9, 0xFF, 0xFC},
      ACK7400,
  };
  int n = 1;
  for (const Bytes& answer : answers) {
    port.Write(request);
    Bytes got = answer.empty() ? port.Read(1, 100) : port.Read(answer.size());
    EXPECT_EQ(HexText(got), HexText(answer)) << "request " << n;
    EXPECT_EQ(port.Read(1, 30), Bytes()) << "request " << n++;  // and nothing more
  }
  EXPECT_EQ(port.Exchange(With7400Checks(Seq(1, {})), 4), ACK7400);
  EXPECT_EQ(port.Exchange(EOF7400, 4), ACK7400);
  EXPECT_EQ(emu.Commands(), "EXEC B1 1 -\n");
  EXPECT_EQ(JsonValue(emu.State(), "faults_injected"), "14");
}

// Answers out of turn: sent twice, in two pieces, with noise behind, just
// before a time-out; and a register that restarts where its answer was due,
// having run the command, and forgets its numbering: the status shows 0 and
// the repeat runs again.
TEST(EmulatorTest, InjectsAnswersOutOfTurnAndRestarts) {
  TempDir dir;
  Emulator emu(dir, {"--fault", "dup@request:1", "--fault", "split=300@request:2",
                     "--fault", "noise@request:3", "--fault", "late=300@request:4",
                     "--fault", "restart@data/B1:1"});
  Port port(emu.Device());
  Driver7400 driver{port};
  const Bytes request = With7400Checks({0xD0, 0x01, 0xB1});
  port.Write(request);
  EXPECT_EQ(HexText(port.Read(8)), HexText(Cat(ACK7400, ACK7400))) << "dup";
  EXPECT_EQ(port.Read(1, 30), Bytes()) << "dup";
  port.Write(request);
  EXPECT_EQ(HexText(port.Read(2)), HexText({0xD9, 0x06})) << "split";
  EXPECT_EQ(port.Read(1, 100), Bytes()) << "split: the gap";
  EXPECT_EQ(HexText(port.Read(2)), HexText({0xDF, 0x42})) << "split";
  port.Write(request);
  EXPECT_EQ(HexText(port.Read(8)), HexText(Cat(ACK7400, {0xFF, 0x5A, 0x00, 0xA5})))
      << "noise";
  port.Write(request);
  EXPECT_EQ(port.Read(1, 200), Bytes()) << "late: 270 ms";
  EXPECT_EQ(HexText(port.Read(4)), HexText(ACK7400)) << "late";

  EXPECT_EQ(port.Exchange(request, 4), ACK7400);
  EXPECT_EQ(port.Exchange(With7400Checks(Seq(1, {})), 4, 300), Bytes()) << "restart";
  EXPECT_EQ(StatusSeq(driver.Status()), 0u);
  EXPECT_EQ(driver.Command(0xB1, 1, {}), ACK7400);
  EXPECT_EQ(emu.Commands(), "EXEC B1 1 -\nEXEC B1 1 -\n");
  EXPECT_EQ(JsonValue(emu.State(), "faults_injected"), "5");
}

// Bytes out of turn that come later: a copy on a timer, and a copy or noise
// held back until the driver writes its next frame, so that they arrive in
// the slot of the next answer.
TEST(EmulatorTest, SendsCopiesAndNoiseLaterOutOfTurn) {
  TempDir dir;
  Emulator emu(dir, {"--fault", "dup=200@request:1", "--fault", "dup-held@request:2",
                     "--fault", "noise-held@data:2"});
  Port port(emu.Device());
  const Bytes request = With7400Checks({0xD0, 0x01, 0xB1});
  EXPECT_EQ(port.Exchange(request, 4), ACK7400);
  EXPECT_EQ(port.Read(1, 50), Bytes()) << "the copy is not there yet";
  EXPECT_EQ(HexText(port.Read(4)), HexText(ACK7400)) << "the copy on its timer";
  port.Write(request);  // the register still waits for data: a new exchange
  EXPECT_EQ(HexText(port.Read(4)), HexText(ACK7400));
  EXPECT_EQ(port.Read(1, 100), Bytes()) << "the copy waits for the driver";
  port.Write(With7400Checks(Seq(1, {})));
  EXPECT_EQ(HexText(port.Read(8)), HexText(Cat(ACK7400, ACK7400)))
      << "the copy, then the answer to the data frame";
  EXPECT_EQ(port.Exchange(EOF7400, 4), ACK7400);
  EXPECT_EQ(port.Exchange(request, 4), ACK7400);
  EXPECT_EQ(port.Exchange(With7400Checks(Seq(2, {})), 4), ACK7400);
  EXPECT_EQ(port.Read(1, 100), Bytes()) << "the noise waits for the driver";
  port.Write(EOF7400);
  EXPECT_EQ(HexText(port.Read(8)), HexText(Cat({0xFF, 0x5A, 0x00, 0xA5}, ACK7400)));
  EXPECT_EQ(emu.Commands(), "EXEC B1 1 -\nEXEC B1 2 -\n");
}

// Faults on the register's numbering: a valid status frame with the number
// before the last; a restart that comes back with that earlier numbering
// (the command it had run runs again when repeated); a restart while a data
// frame comes in (the frame is gone and the status shows 0).
TEST(EmulatorTest, StaleNumbersAndRestartsInsideAnExchange) {
  TempDir dir;
  Emulator emu(dir);
  Port port(emu.Device());
  Driver7400 driver{port};
  driver.RunAll({{0xB1, {}}, {0xB1, {}}});
  emu.Control("fault old-seq@status:1");
  EXPECT_EQ(StatusSeq(driver.Status()), 1u) << "the number before the last";
  EXPECT_EQ(StatusSeq(driver.Status()), 2u);

  emu.Control("fault restart-prev@data:1");
  EXPECT_EQ(port.Exchange(With7400Checks({0xD0, 0x01, 0xB1}), 4), ACK7400);
  EXPECT_EQ(port.Exchange(With7400Checks(Seq(3, {})), 4, 300), Bytes());
  EXPECT_EQ(StatusSeq(driver.Status()), 2u);
  EXPECT_EQ(driver.Command(0xB1, 3, {}), ACK7400) << "the repeat";

  emu.Control("fault restart@in-data:1");
  EXPECT_EQ(port.Exchange(With7400Checks({0xD0, 0x01, 0xB1}), 4), ACK7400);
  EXPECT_EQ(port.Exchange(With7400Checks(Seq(4, {})), 4, 300), Bytes());
  EXPECT_EQ(StatusSeq(driver.Status()), 0u);
  EXPECT_EQ(JsonValue(emu.State(), "last_executed_seq"), "null");
  EXPECT_EQ(driver.Command(0xB1, 4, {}), ACK7400);
  EXPECT_EQ(emu.Commands(),
            "EXEC B1 1 -\nEXEC B1 2 -\nEXEC B1 3 -\nEXEC B1 3 -\n"
            "EXEC B1 4 -\n");
}

// Faults that last: a register busy for a while answers every request BSY
// until the time is up; a dead line answers nothing and loses what the
// driver sends meanwhile, then serves again.
TEST(EmulatorTest, StaysBusyOrDeadForAWhile) {
  TempDir dir;
  Emulator emu(dir, {"--fault", "bsy=300@request:1", "--fault", "dead=1000@request:3"});
  Port port(emu.Device());
  const Bytes request = With7400Checks({0xD0, 0x01, 0xB1});
  const Bytes bsy = With7400Checks({0xD9, 0x0B});
  const auto start = std::chrono::steady_clock::now();
  int busy = 0;
  Bytes got;
  while ((got = port.Exchange(request, 4)) == bsy) ++busy;
  EXPECT_EQ(HexText(got), HexText(ACK7400));
  EXPECT_GE(busy, 2) << "every request while busy";
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
  EXPECT_EQ(JsonValue(emu.State(), "faults_injected"), "1");
  EXPECT_EQ(port.Exchange(With7400Checks(Seq(1, {})), 4), ACK7400);
  EXPECT_EQ(port.Exchange(EOF7400, 4), ACK7400);

  port.Write(request);
  EXPECT_EQ(port.Read(1, 100), Bytes()) << "dead";
  port.Write(request);  // lost on the dead line
  EXPECT_EQ(port.Read(1, 1300), Bytes()) << "what came meanwhile is not answered";
  EXPECT_EQ(port.Exchange(request, 4), ACK7400) << "alive again";
}

// A status data frame or EOF frame that arrives damaged is answered with
// NAK by the driver and sent again.
TEST(EmulatorTest, ResendsADamagedStatusFrameOnNak) {
  TempDir dir;
  Emulator emu(dir, {"--fault", "corrupt@status:1", "--fault", "corrupt@status-eof:1"});
  Port port(emu.Device());
  Bytes good = With7400Checks(
      {0x00, 0x00, 0x04, 0x00, 0x00, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
  Bytes damaged = good;
  damaged.back() ^= 0x01;
  EXPECT_EQ(port.Exchange(STATUS_REQUEST7400, 4), ACK7400);
  EXPECT_EQ(HexText(port.Read(19)), HexText(damaged));
  EXPECT_EQ(HexText(port.Exchange(NAK7400, 19)), HexText(good));
  EXPECT_EQ(port.Exchange(ACK7400, 4), Bytes({0xFF, 0xFF, 0x00, 0x03}));
  EXPECT_EQ(port.Exchange(NAK7400, 4), EOF7400);
  port.Write(ACK7400);
  EXPECT_EQ(StateValue(emu, "frames_out", "5"), "5");
  EXPECT_EQ(JsonValue(emu.State(), "faults_injected"), "2");
}

// Random faults at a rate: the same seed gives the same faults.
TEST(EmulatorTest, RandomFaultsRepeatWithTheSeed) {
  auto run = [](const std::string& seed, std::string& injected) {
    TempDir dir;
    Emulator emu(dir,
                 {"--fault-rate", "0.5", "--seed", seed, "--fault-kinds", "nak,bsy"});
    Port port(emu.Device());
    std::string answers;
    for (int i = 0; i < 16; ++i) {
      Bytes a = port.Exchange(With7400Checks({0xD0, 0x01, 0xB1}), 4);
      answers += a == ACK7400 ? "A" : a == NAK7400 ? "N" : "B";
    }
    std::string faults = std::to_string(std::count(answers.begin(), answers.end(), 'N') +
                                        std::count(answers.begin(), answers.end(), 'B'));
    injected = StateValue(emu, "faults_injected", faults);
    return answers;
  };
  std::string injected1, injected2, injected3;
  std::string first = run("42", injected1);
  EXPECT_EQ(run("42", injected2), first);
  EXPECT_EQ(injected1, injected2);
  EXPECT_EQ(injected1, std::to_string(16 - std::count(first.begin(), first.end(), 'A')))
      << first;
  EXPECT_NE(first.find('A'), std::string::npos) << first;
  EXPECT_NE(first.find_first_of("NB"), std::string::npos) << first;
  EXPECT_NE(run("43", injected3), first);
}

// The fault log names every fault injected as the scripted fault that plays
// it again on a fresh register, its frame counted from the opening of the
// port; a random run replays from it.
TEST(EmulatorTest, FaultLogReplaysRandomFaults) {
  auto run = [](const std::vector<std::string>& args, std::string& log) {
    TempDir dir;
    Emulator emu(dir, args);
    std::string answers;
    {
      Port port(emu.Device());
      for (int i = 0; i < 16; ++i) {
        Bytes a = port.Exchange(With7400Checks({0xD0, 0x01, 0xB1}), 4);
        answers += a == ACK7400 ? "A" : a == NAK7400 ? "N" : "B";
      }
    }
    StateValue(emu, "faults_injected",
               std::to_string(16 - std::count(answers.begin(), answers.end(), 'A')));
    log = emu.Faults();
    return answers;
  };
  std::string randomLog, replayLog;
  const std::string answers =
      run({"--fault-rate", "0.5", "--seed", "7", "--fault-kinds", "nak,bsy"}, randomLog);
  ASSERT_NE(answers.find_first_of("NB"), std::string::npos) << answers;
  std::vector<std::string> replay;
  std::istringstream lines(randomLog);
  std::string line;
  while (std::getline(lines, line)) {
    EXPECT_EQ(line.rfind("0 ", 0), 0u) << "no command data yet: " << line;
    EXPECT_NE(line.find("@request/B1:"), std::string::npos) << line;
    replay.insert(replay.end(), {"--fault", line.substr(line.find(' ') + 1)});
  }
  EXPECT_EQ(run(replay, replayLog), answers);
  EXPECT_EQ(replayLog, randomLog);
}

// The link names the terminal; every opening of the port starts a session
// whose numbering starts again, so sequence number 1 of a new session is a
// new command while within a session it is a repeat. SIGTERM ends the
// emulator with status 0 and removes the link.
TEST(EmulatorTest, ServesSessionsUntilStopped) {
  TempDir dir;
  std::string link = dir.File("ttyZKR");
  Emulator emu(dir, {"--link", link});
  char target[256];
  ssize_t n = readlink(link.c_str(), target, sizeof target);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(target, size_t(n)), emu.Device());
  // The register remembers the last number it executed across port openings,
  // as a real one does: only a new number runs again.
  const unsigned numbers[3][2] = {{1, 1}, {1, 2}, {2, 3}};
  for (const auto& session : numbers) {
    Port port(link);
    Driver7400 driver{port};
    EXPECT_EQ(driver.Command(0xB0, session[0], {0x01}), ACK7400);
    EXPECT_EQ(driver.Command(0xB0, session[1], {0x01}), ACK7400);
  }
  EXPECT_EQ(emu.Commands(),
            "EXEC B0 1 01\nDUP B0 1 01\nDUP B0 1 01\nEXEC B0 2 01\nDUP B0 2 01\n"
            "EXEC B0 3 01\n");
  EXPECT_EQ(emu.Stop(), 0);
  EXPECT_FALSE(PathExists(link));
}

TEST(EmulatorTest, FollowsTheControlInput) {
  TempDir dir;
  Emulator emu(dir);
  Port port(emu.Device());
  Driver7400 driver{port};
  emu.Control("keylock 1");
  EXPECT_EQ(Status15(driver.Status())[3], 0x08);
  EXPECT_EQ(driver.Command(0xB0, 1, {0x01}), NAK7400);  // not in REG
  EXPECT_EQ(Status15(driver.Status())[2], 0x50);
  emu.Control("clear-error");  // the cashier acknowledges it at the keyboard
  EXPECT_EQ(Status15(driver.Status())[2], 0x00);
  emu.Control("keylock 2");
  EXPECT_EQ(driver.Command(0xB0, 1, {0x01}), ACK7400);
  // In fiscal mode the keyboard is locked: the cashier rings nothing.
  emu.Control("open-receipt");
  EXPECT_EQ(Status15(driver.Status())[3], 0x30);
  EXPECT_EQ(JsonValue(emu.State(), "receipt_open"), "false");
  EXPECT_EQ(driver.Command(0xB1, 2, {}), ACK7400);
  emu.Control("open-receipt");
  EXPECT_EQ(Status15(driver.Status())[3], 0x50);
  EXPECT_EQ(JsonValue(emu.State(), "receipt_open"), "true");
  emu.Control("fiscal on");
  emu.Control("close-receipt");
  EXPECT_EQ(JsonValue(emu.State(), "receipt_open"), "true");
  emu.Control("fiscal off");
  emu.Control("close-receipt");
  EXPECT_EQ(StateValue(emu, "receipts_closed", "1"), "1");
  emu.Control("fault nak@request:1");
  EXPECT_EQ(port.Exchange(STATUS_REQUEST7400, 4), NAK7400);
  EXPECT_EQ(port.Exchange(STATUS_REQUEST7400, 4), ACK7400);
}

// Foreign currency with change, a copy of the last receipt, money received
// on account and paid out, and the reports, on a 20-character printer.
TEST(EmulatorTest, PrintsCopiesAndReportsInTheModelsWidth) {
  TempDir dir;
  Emulator emu(dir, {"--model", "4200T", "--clock", "2024-01-02 10:00"});
  Port port(emu.Device());
  Driver7400 driver{port};
  driver.RunAll({
      {0xB0, {0x01}},
      {0xB3, DeptSale(2, "Tea", {0x00, 0x10, 0x00}, {0x00, 0x00, 0x02, 0x00})},
      {0xBD, {0x01, 0x00, 0x00, 0x05, 0x00}},  // 5.00 USD
      {0xBB, {}},                              // no receipt open: a copy
      {0xC1, {0x01, 0x00, 0x00, 0x10, 0x00}},
      {0xC3, {0x01, 0x00, 0x00, 0x03, 0x00}},
      {0xC5, {0x13, 0xCC}},
      {0xC5, {0x01, 0x00}},
  });
  EXPECT_EQ(driver.Command(0xC5, 9, {0x13, 0x00}), NAK7400);  // no Z of the drawer
  const char* receipt =
      "Tea\n"
      "  1 x 2.00      2.00\n"
      "TOTAL           2.00\n"
      "USD             5.00\n"
      "  RATE 0.9200   4.60\n"
      "CHANGE          2.60\n"
      "RECEIPT 1 CLOSED\n"
      "2024-01-02 10:00\n";
  EXPECT_EQ(emu.Journal(), std::string(receipt) + "\n" + "COPY OF RECEIPT 1\n" + receipt +
                               "END OF COPY\n\n"
                               "RECEIVED ON ACCOUNT\n"
                               "CASH           10.00\n"
                               "2024-01-02 10:00\n\n"
                               "PAID OUT\n"
                               "CASH            3.00\n"
                               "2024-01-02 10:00\n\n"
                               "X REPORT 13\n"
                               "CASH IN DRAWER\n"
                               "CASH            4.40\n"
                               "USD             5.00\n"
                               "2024-01-02 10:00\n\n"
                               "Z REPORT 1\n"
                               "DAILY\n"
                               "Z NUMBER           1\n"
                               "RECEIPTS           1\n"
                               "DEPT 02         2.00\n"
                               "USD             5.00\n"
                               "RECEIVED ON ACC.\n"
                               "               10.00\n"
                               "PAID OUT        3.00\n"
                               "DAILY TOTAL     2.00\n"
                               "CASH IN DRAWER  4.40\n"
                               "2024-01-02 10:00\n\n");
  EXPECT_EQ(JsonValue(emu.State(), "receipts_closed"), "1");
  EXPECT_EQ(JsonValue(emu.State(), "z_reports"), "1");
}

namespace {

// EAN-13 bar pattern, one character per module ('1' = bar).
std::string Ean13Modules(const std::string& digits) {
  static const char* L[] = {"0001101", "0011001", "0010011", "0111101", "0100011",
                            "0110001", "0101111", "0111011", "0110111", "0001011"};
  static const char* G[] = {"0100111", "0110011", "0011011", "0100001", "0011101",
                            "0111001", "0000101", "0010001", "0001001", "0010111"};
  static const char* R[] = {"1110010", "1100110", "1101100", "1000010", "1011100",
                            "1001110", "1010000", "1000100", "1001000", "1110100"};
  static const char* parity[] = {"LLLLLL", "LLGLGG", "LLGGLG", "LLGGGL", "LGLLGG",
                                 "LGGLLG", "LGGGLL", "LGLGLG", "LGLGGL", "LGGLGL"};
  std::string bits = "101";
  for (int i = 1; i <= 6; ++i) {
    int d = digits[size_t(i)] - '0';
    bits += parity[digits[0] - '0'][i - 1] == 'L' ? L[d] : G[d];
  }
  bits += "01010";
  for (int i = 7; i <= 12; ++i) bits += R[digits[size_t(i)] - '0'];
  return bits + "101";
}

}  // namespace

// The barcode's text line goes to the journal, its bitmap line, repeated for
// the height, into a picture that a barcode reader decodes. Pictures are
// numbered on after the highest of an earlier run beside the journal, never
// into a gap of it; the pictures of another journal do not count.
TEST(EmulatorTest, PrintsABarcodeAsTextAndPicture) {
  TempDir dir;
  for (const char* earlier :
       {"journal-barcode-1.pbm", "journal-barcode-3.pbm", "other-barcode-9.pbm"})
    dir.Write(earlier, "");
  Emulator emu(dir, {"--model", "4200T"});
  Port port(emu.Device());
  Driver7400 driver{port};
  ASSERT_EQ(driver.Command(0xB0, 1, {0x01}), ACK7400);
  std::string modules = Ean13Modules("5901234123457");
  Bytes pixels(30, 0);  // 240 pixels, leftmost in the low bit
  for (size_t i = 0; i < modules.size(); ++i)
    if (modules[i] == '1') pixels[(20 + i) / 8] |= (unsigned char)(1 << ((20 + i) % 8));
  Bytes data = Cat(Cat(pixels, {0x64, 0x00}), Text("   5901234123457", 20));
  ASSERT_EQ(driver.Command(0xC6, 2, data), ACK7400);

  ASSERT_EQ(driver.Command(0xC6, 3, data), ACK7400);
  EXPECT_EQ(emu.Journal(),
            "[BARCODE journal-barcode-4.pbm]\n   5901234123457\n"
            "[BARCODE journal-barcode-5.pbm]\n   5901234123457\n");
  EXPECT_EQ(dir.Read("journal-barcode-1.pbm"), "") << "an earlier picture overwritten";
  std::string picture = dir.File("journal-barcode-5.pbm");
  EXPECT_EQ(ReadFileText(picture).substr(0, 3), "P4\n");
  if (PathExists("/usr/bin/zbarimg")) {
    RunResult r =
        RunProgram("/usr/bin/zbarimg", {"-q", "--raw", picture}, dir.Path(), {}, 30);
    EXPECT_EQ(r.out, "5901234123457\n") << r.err;
  }
}

// An article table from a file replaces the built-in one; the PLU data is
// 14 bytes with protocol 2 (with a price that overrides the table's) and 10
// bytes with protocol 1.
TEST(EmulatorTest, SellsArticlesOfThePluFile) {
  TempDir dir;
  dir.Write("plu.txt",
            "# number;name;price;department\n"
            "12;\xC4\xB6iploki;0.80;3\n"
            "4751234567890;Siers;3.10\n");
  struct Case {
    const char* protocol;
    Bytes data;
    const char* outcome;
  } cases[] = {
      {"2", {0, 0, 0, 0, 0, 0, 0x12, 0x00, 0x20, 0x00, 0, 0, 0, 0}, "EXEC"},
      {"2",
       {0x00, 0x04, 0x75, 0x12, 0x34, 0x56, 0x78, 0x90, 0x00, 0x10, 0x00, 0, 0, 0x02,
        0x50},
       "REFUSE"},  // 15 bytes
      {"2",
       {0x04, 0x75, 0x12, 0x34, 0x56, 0x78, 0x90, 0x00, 0x10, 0x00, 0, 0, 0x02, 0x50},
       "EXEC"},
      {"2",
       {0, 0, 0, 0, 0, 0, 0x01, 0x00, 0x10, 0x00, 0, 0, 0, 0},
       "REFUSE"},  // built-in only
      {"1", {0, 0, 0, 0, 0, 0, 0x12, 0x00, 0x10, 0x00}, "EXEC"},
      {"1", {0, 0, 0, 0, 0, 0, 0x12, 0x00, 0x10, 0x00, 0, 0, 0, 0}, "REFUSE"},
  };
  std::string protocol1Journal;
  for (const char* protocol : {"2", "1"}) {
    TempDir run;
    run.Write("plu.txt", dir.Read("plu.txt"));
    Emulator emu(run, {"--plu-file", run.File("plu.txt"), "--protocol", protocol});
    Port port(emu.Device());
    Driver7400 driver{port};
    ASSERT_EQ(driver.Command(0xB0, 1, {0x01}), ACK7400);
    std::string expected = "EXEC B0 1 01\n";
    unsigned seq = 2;
    for (const Case& c : cases) {
      if (std::string(c.protocol) != protocol) continue;
      Bytes answer = driver.Command(0xB5, seq, c.data);
      EXPECT_EQ(answer, std::string(c.outcome) == "EXEC" ? ACK7400 : NAK7400)
          << HexText(c.data);
      expected += std::string(c.outcome) + " B5 " + std::to_string(seq) + " " +
                  HexWord(c.data) + "\n";
      if (std::string(c.outcome) == "EXEC") ++seq;
    }
    EXPECT_EQ(emu.Commands(), expected);
    if (std::string(protocol) == "2") {
      EXPECT_EQ(emu.Journal(),
                "\xC4\xB6iploki\n"
                "  2 x 0.80                      1.60\n"
                "Siers\n"
                "  1 x 2.50                      2.50\n");
    } else {
      protocol1Journal = emu.Journal();
    }
  }
  EXPECT_EQ(protocol1Journal, "\xC4\xB6iploki\n  1 x 0.80                      0.80\n");
}

// Paced like a 9600 baud line, the exchange is the same and the bytes are
// counted each way.
TEST(EmulatorTest, CountsFramesAndBytesOnAPacedLine) {
  TempDir dir;
  Emulator emu(dir, {"--baud", "9600", "--framing", "8N1"});
  Port port(emu.Device());
  Driver7400 driver{port};
  EXPECT_EQ(Status15(driver.Status()).size(), 15u);
  EXPECT_EQ(StateValue(emu, "bytes_in", "13"), "13");
  std::string state = emu.State();
  EXPECT_EQ(JsonValue(state, "bytes_out"), "27");
  EXPECT_EQ(JsonValue(state, "frames_in"), "3");
  EXPECT_EQ(JsonValue(state, "frames_out"), "3");
  EXPECT_EQ(JsonValue(state, "status_reads"), "1");
}

// The speed a program left on the terminal, as the next one to open it finds it.
speed_t SpeedFound(const std::string& device) {
  ScopedFd fd(open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK));
  termios t;
  return fd.Get() >= 0 && tcgetattr(fd.Get(), &t) == 0 ? cfgetospeed(&t) : B0;
}

// A program that set the terminal and went without flushing or sending a
// byte leaves no session the emulator could notice; settling sets the
// terminal back all the same, so the next driver run changes something.
TEST(EmulatorTest, SettlingSetsTheTerminalBackAfterAnyProgram) {
  TempDir dir;
  Emulator emu(dir);
  {
    ScopedFd fd(open(emu.Device().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK));
    termios t;
    ASSERT_EQ(tcgetattr(fd.Get(), &t), 0);
    cfsetspeed(&t, B19200);
    ASSERT_EQ(tcsetattr(fd.Get(), TCSANOW, &t), 0);
  }
  ASSERT_EQ(SpeedFound(emu.Device()), B19200);
  emu.Settle();
  // One of the two speeds the emulator keeps for itself.
  const speed_t back = SpeedFound(emu.Device());
  EXPECT_TRUE(back == B1200 || back == B2400) << back;
}

// The driver's settings: raw, odd parity, 19200 baud, applied as its open
// applies them (input flushed).
int ApplyDriverSettings(int fd) {
  termios t = {};
  cfmakeraw(&t);
  t.c_cflag |= CS8 | CREAD | CLOCAL | PARENB | PARODD;
  cfsetspeed(&t, B19200);
  return tcsetattr(fd, TCSAFLUSH, &t);
}

// A driver that set the port and was killed before its first byte, and the
// next run opening the port before the emulator could see the first one go:
// the emulator has moved the speed off the first one's settings already, so
// the same settings change something again and are taken.
TEST(EmulatorTest, MovesTheSpeedOffADriverThatHasNotWrittenYet) {
  TempDir dir;
  Emulator emu(dir);
  ScopedFd first(open(emu.Device().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK));
  ASSERT_GE(first.Get(), 0);
  ASSERT_EQ(ApplyDriverSettings(first.Get()), 0);
  // Held open: no hang-up for the emulator to see. Waits for the move, not
  // for a time; a run that never moves it fails at the end of the wait.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  termios now;
  while (tcgetattr(first.Get(), &now) == 0 && cfgetospeed(&now) == B19200 &&
         std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_NE(cfgetospeed(&now), B19200) << "the speed was never moved";
  ScopedFd next(open(emu.Device().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK));
  ASSERT_GE(next.Get(), 0);
  EXPECT_EQ(ApplyDriverSettings(next.Get()), 0) << strerror(errno);
}

// With an adapter's latency every answer comes that long after the frame it
// answers, paced or not; the exchange itself is unchanged.
TEST(EmulatorTest, HoldsEveryAnswerBackForTheAdaptersLatency) {
  for (std::vector<std::string> pacing :
       {std::vector<std::string>{}, std::vector<std::string>{"--baud", "19200"}}) {
    TempDir dir;
    std::vector<std::string> args = {"--latency", "150"};
    args.insert(args.end(), pacing.begin(), pacing.end());
    Emulator emu(dir, args);
    Port port(emu.Device());
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(port.Exchange(STATUS_REQUEST7400, 4), ACK7400) << args.size();
    const auto held = std::chrono::steady_clock::now() - start;
    EXPECT_GE(held, std::chrono::milliseconds(150)) << args.size();
    Bytes frame = port.Read(19);
    EXPECT_EQ(frame.size(), 19u) << args.size();
  }
}

// The driver opens the port with odd parity, which a pseudo-terminal cannot
// hold; after a run the emulator puts the terminal back as a freshly plugged
// port, so that run after run opens it like a real serial port.
TEST(EmulatorTest, TakesDriverRunAfterDriverRun) {
  // At every speed the driver may ask for, the first run included.
  for (const char* baud : {"9600", "19200", "38400", "115200"}) {
    TempDir dir;
    Emulator emu(dir, {"--model", "4200T"});
    dir.WriteIni({"ComDevice=" + emu.Device(), "ResultFileName=result.txt",
                  "CmdTimeout_Default=500", std::string("ComSettings=baud=") + baud});
    dir.Write("cmd.txt", "COMMENT: TEXT=hello\n");
    for (int run = 0; run < 2; ++run) {
      RunResult r = RunDriverOn(emu, dir, {"cmd.txt"});
      EXPECT_EQ(r.exitCode, 0) << baud << " run " << run << ": "
                               << dir.Read("result.txt");
    }
  }
}

// A driver killed with SIGKILL in the middle of a receipt, while the register
// holds an answer back (an adapter's latency) and cannot see the port close,
// and the POS's next run started at once, without waiting for the emulator
// to settle: the next run opens the port as it would a real serial port,
// which takes the same settings again, and reads the register's state.
// 40 kills spread over the whole exchange (the status read, entering fiscal
// mode, each item, the payment), in four lanes of their own.
TEST(EmulatorTest, TakesTheNextRunAtOnceAfterADriverWasKilled) {
  constexpr int kLanes = 4, kKillsPerLane = 10;
  auto lane = [](int first) {
    TempDir dir;
    Emulator emu(dir, {"--model", "4200T", "--latency", "40"});
    dir.WriteIni(BaseConfig(emu.Device()));
    dir.Write("sale.txt",
              "SALE: DEPTNR=1; NAME=Bread; AMOUNT=1.50\n"
              "SALE: DEPTNR=1; NAME=Milk; AMOUNT=0.90\n"
              "SALE: DEPTNR=1; NAME=Salt; AMOUNT=0.40\n"
              "TENDER: MEDIA=CASH; AMOUNT=5.00\n");
    dir.Write("status.txt", "GET_STATUS\n");
    int killed = 0;
    for (int i = first; i < kLanes * kKillsPerLane; i += kLanes) {
      // From the driver's first bytes on (it waits 200 ms after opening the
      // port): before them the register is idle and sees the port close.
      const int killAfterMs = 250 + 17 * i;
      SCOPED_TRACE("killed after " + std::to_string(killAfterMs) + " ms");
      RunResult sale =
          RunDriverSignalled(dir, {"sale.txt"}, {{SIGKILL, killAfterMs}}, 20000);
      if (sale.termSignal == SIGKILL) ++killed;
      RunResult next = RunDriverOn(emu, dir, {"status.txt"});
      EXPECT_EQ(next.exitCode, 0) << next.err;
      EXPECT_EQ(next.err.find("Cannot set new serial port settings"), std::string::npos)
          << next.err;
      // Back to an idle register by hand, for the next kill to land in a receipt.
      emu.Control("fiscal off");
      if (JsonValue(emu.State(), "receipt_open") == "true") emu.Control("close-receipt");
    }
    return killed;
  };
  std::vector<std::future<int>> lanes;
  lanes.reserve(kLanes);
  for (int l = 0; l < kLanes; ++l)
    lanes.push_back(std::async(std::launch::async, lane, l));
  int killed = 0;
  for (auto& l : lanes) killed += l.get();
  // Only a run on a machine too slow to reach the payment in time ends first.
  EXPECT_GE(killed, 30);
}
