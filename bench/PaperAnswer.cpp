// What drawing the paper costs the register's answers: emulators side by
// side, one with --paper and two without (all with journal, state file and
// command log), each served by a scripted peer on its pseudo-terminal that
// sends receipts of N department sales and a cash tender, receipt after
// receipt, taking the emulators in turn. The second one without --paper is
// the control: its ratio to the first shows how far the machine alone moves
// the figures. The time measured is the
// closing answer: from the last byte of the tender's data frame written to
// the register's ACK read. The target: the median with --paper within 5 % of
// the median without it.
//
//   paper_answer [--receipts N] [--items N]... [--emulator PATH] [--smoke]
//
// --receipts N  receipts per emulator and item count (default 201)
// --items N     items per receipt; repeatable (default 10 and 100; 600 is
//               the tallest receipt that fits one picture)
// --emulator PATH  another zkr_ecr_emu than the one of this build (all three)
// --smoke       3 receipts of 10 items: shows that the measurement works,
//               judges no figure
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "TestSupport.h"

namespace {

using Bytes = std::vector<unsigned char>;

constexpr double ratioTarget = 1.05;
const Bytes ack = {0xD9, 0x06, 0xDF, 0x42};
const Bytes eof = {0xFF, 0xFF, 0x00, 0x02};

struct Options {
  int receipts = 201;
  std::vector<int> items;
  std::string emulator = ZKR_ECR_EMU_BIN;
  bool smoke = false;
};

double NowMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return double(ts.tv_sec) * 1000.0 + double(ts.tv_nsec) / 1e6;
}

// 7400 check bytes: the XOR, then the byte that makes the frame sum to 0.
Bytes WithChecks(Bytes b) {
  unsigned char x = 0, s = 0;
  for (unsigned char c : b) {
    x ^= c;
    s = (unsigned char)(s + c);
  }
  b.push_back(x);
  b.push_back((unsigned char)(0 - (x + s)));
  return b;
}

// The driver's end of one emulator's line, in raw mode.
class Peer {
 public:
  explicit Peer(const std::string& device) {
    fd_ = open(device.c_str(), O_RDWR | O_NOCTTY);
    if (fd_ < 0) throw std::runtime_error("cannot open " + device);
    termios t;
    if (tcgetattr(fd_, &t) == 0) {
      cfmakeraw(&t);
      tcsetattr(fd_, TCSAFLUSH, &t);
    }
  }
  ~Peer() { close(fd_); }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  // Request, data frame, EOF, each acknowledged; the time of the answer to
  // the data frame in ms.
  double Command(unsigned char code, const Bytes& data) {
    Exchange(WithChecks({0xD0, 0x01, code}));
    Bytes frame = {(unsigned char)(seq_ & 0xFF), (unsigned char)(seq_ >> 8)};
    seq_ = seq_ == 0xFFFF ? 1 : seq_ + 1;
    frame.insert(frame.end(), data.begin(), data.end());
    double ms = Exchange(WithChecks(frame));
    Exchange(eof);
    return ms;
  }

 private:
  double Exchange(const Bytes& frame) {
    if (write(fd_, frame.data(), frame.size()) != ssize_t(frame.size()))
      throw std::runtime_error("write failed");
    const double start = NowMs();
    Bytes answer;
    while (answer.size() < ack.size()) {
      pollfd p = {fd_, POLLIN, 0};
      if (poll(&p, 1, 10000) <= 0) throw std::runtime_error("no answer");
      unsigned char buffer[16];
      ssize_t n = read(fd_, buffer, ack.size() - answer.size());
      if (n <= 0) throw std::runtime_error("read failed");
      answer.insert(answer.end(), buffer, buffer + n);
    }
    const double ms = NowMs() - start;
    if (answer != ack) throw std::runtime_error("the register did not acknowledge");
    return ms;
  }

  int fd_ = -1;
  unsigned seq_ = 1;
};

// Department 1, an 18-character name, quantity 1.000, price 1.50 (4200T).
Bytes Sale() {
  Bytes data = {0x01};
  std::string name = "Bread";
  name.resize(18, ' ');
  data.insert(data.end(), name.begin(), name.end());
  data.insert(data.end(), {0x00, 0x10, 0x00, 0x00, 0x00, 0x01, 0x50});
  return data;
}

// One receipt; the time of its closing answer.
double Receipt(Peer& peer, int items) {
  static const Bytes sale = Sale();
  for (int i = 0; i < items; ++i) peer.Command(0xB3, sale);
  return peer.Command(0xBC, {0x01, 0x00, 0x00, 0x00, 0x00});  // cash, the rest
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

size_t PngCount(const std::string& dir) {
  size_t count = 0;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return 0;
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name.size() > 4 && name[0] != '.' && name.substr(name.size() - 4) == ".png")
      ++count;
  }
  closedir(d);
  return count;
}

bool ParseOptions(int argc, char** argv, Options& options) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--smoke") {
      options.smoke = true;
    } else if (a == "--emulator" && i + 1 < argc) {
      options.emulator = argv[++i];
    } else if ((a == "--receipts" || a == "--items") && i + 1 < argc) {
      int n = atoi(argv[++i]);
      if (n < 1) return false;
      if (a == "--receipts")
        options.receipts = n;
      else
        options.items.push_back(n);
    } else {
      return false;
    }
  }
  if (options.smoke) {
    options.receipts = 3;
    options.items = {10};
  }
  if (options.items.empty()) options.items = {10, 100};
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!ParseOptions(argc, argv, options)) {
    fprintf(stderr,
            "usage: paper_answer [--receipts N] [--items N]... [--emulator PATH] "
            "[--smoke]\n");
    return 2;
  }
  try {
    TempDir plainDir, controlDir, paperDir, paper;
    const std::vector<std::string> common = {"--model", "4200T"};
    std::vector<std::string> withPaper = common;
    withPaper.insert(withPaper.end(), {"--paper", paper.Path()});
    Emulator plain(plainDir, common, options.emulator),
        control(controlDir, common, options.emulator),
        drawn(paperDir, withPaper, options.emulator);
    printf(
        "closing answer of a receipt (tender data frame to its ACK), ZKR 4200T, "
        "unpaced line\nemulator: %s\n%d receipts per case, the emulators in turn\n\n",
        options.emulator.c_str(), options.receipts);
    printf("%6s %12s %12s %8s %12s %8s\n", "items", "without ms", "control ms", "ratio",
           "--paper ms", "ratio");
    bool met = true;
    size_t receipts = 0;
    {
      Peer plainPeer(plain.Device()), controlPeer(control.Device()),
          paperPeer(drawn.Device());
      for (Peer* peer : {&plainPeer, &controlPeer, &paperPeer})
        peer->Command(0xB0, {0x01});  // fiscal mode, cashier 1
      for (int items : options.items) {
        std::vector<double> without, again, with;
        for (int r = 0; r < options.receipts; ++r) {
          without.push_back(Receipt(plainPeer, items));
          with.push_back(Receipt(paperPeer, items));
          again.push_back(Receipt(controlPeer, items));
        }
        receipts += size_t(options.receipts);
        const double a = Median(without), c = Median(again), b = Median(with),
                     ratio = b / a;
        printf("%6d %12.3f %12.3f %8.3f %12.3f %8.3f%s\n", items, a, c, c / a, b, ratio,
               ratio > ratioTarget ? "  above target" : "");
        met = met && ratio <= ratioTarget;
      }
    }
    // The pictures were drawn meanwhile; settling waits for the last ones.
    const double settleStart = NowMs();
    drawn.Settle();
    const size_t pictures = PngCount(paper.Path());
    printf(
        "\npictures: %zu of %zu receipts, the last written %.0f ms after the last "
        "answer\n",
        pictures, receipts, NowMs() - settleStart);
    if (pictures != receipts) throw std::runtime_error("a picture is missing");
    if (options.smoke) return 0;
    printf("\ntarget (median with --paper <= %.2f x without): %s\n", ratioTarget,
           met ? "met" : "NOT met");
    return met ? 0 : 3;
  } catch (const std::exception& e) {
    fprintf(stderr, "paper_answer: %s\n", e.what());
    return 1;
  }
}
