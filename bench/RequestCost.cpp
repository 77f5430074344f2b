// What a request ID costs: a 100-item receipt through the driver against
// the register emulator, run after run in turn without an ID and with a new
// one, each record kept durably in a state directory (in memory, and on a
// disk when one is given). Prints the median wall time of each and their
// ratio, and the median of the run-by-run ratios.
//
//   request_cost [--runs N] [--items N] [--baud N] [--disk DIR]
//
// --baud 0 leaves the line unpaced (the record's share is then as large as
// it gets); the default 19200 is the register's usual speed.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "TestSupport.h"

namespace {

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n == 0       ? 0
         : n % 2 == 1 ? values[n / 2]
                      : (values[n / 2 - 1] + values[n / 2]) / 2;
}

std::string Receipt(int items) {
  std::string text;
  for (int i = 0; i < items; ++i)
    text += "SALE: DEPTNR=1; NAME=Item" + std::to_string(i + 1) + "; AMOUNT=1.00\n";
  return text + "TENDER: MEDIA=CASH; AMOUNT=" + std::to_string(items) + ".00\n";
}

double RunMs(Emulator& emulator, const TempDir& dir, const std::string& stateDir,
             const std::vector<std::string>& args) {
  const auto start = std::chrono::steady_clock::now();
  const RunResult run =
      RunProgram(ZKR_KASB_BIN, args, dir.Path(),
                 {"ZKR_KASB_INI=" + dir.Ini(), "ZKR_KASB_LOG_DIR=" + dir.LogDir(),
                  "ZKR_KASB_STATE_DIR=" + stateDir},
                 120);
  const double ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
          .count();
  emulator.Settle();
  if (run.exitCode != 0) {
    fprintf(stderr, "request_cost: a run ended %d\n%s\n", run.exitCode, run.err.c_str());
    exit(1);
  }
  return ms;
}

void Case(const char* where, const std::string& stateDir, int runs, int items,
          long baud) {
  TempDir dir;
  std::vector<std::string> emulatorArgs = {"--model", "4200T"};
  std::vector<std::string> ini = {"ResultFileName=result.txt"};
  if (baud > 0) {
    emulatorArgs.insert(emulatorArgs.end(),
                        {"--baud", std::to_string(baud), "--framing", "8O1"});
    ini.push_back("ComSettings=baud=" + std::to_string(baud) + " parity=o data=8 stop=1");
  }
  Emulator emulator(dir, emulatorArgs);
  ini.push_back("ComDevice=" + emulator.Device());
  dir.WriteIni(ini);
  dir.Write("receipt.txt", Receipt(items));
  mkdir(stateDir.c_str(), 0755);

  std::vector<double> without, with, ratios;
  for (int run = 0; run < runs; ++run) {
    const double plain = RunMs(emulator, dir, stateDir, {"receipt.txt"});
    const double withId = RunMs(
        emulator, dir, stateDir,
        {"--request-id", "bench-" + std::to_string(getpid()) + "-" + std::to_string(run),
         "receipt.txt"});
    without.push_back(plain);
    with.push_back(withId);
    ratios.push_back(withId / plain);
  }
  const auto [lowest, highest] = std::minmax_element(ratios.begin(), ratios.end());
  printf("%-28s %5d %7ld %5d %10.1f %10.1f %7.3f %7.3f %7.3f-%.3f\n", where, items, baud,
         runs, Median(without), Median(with), Median(with) / Median(without),
         Median(ratios), *lowest, *highest);
}

}  // namespace

int main(int argc, char** argv) {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  int runs = 11;
  int items = 100;
  long baud = 19200;
  std::string disk;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (strcmp(argv[i], "--runs") == 0)
      runs = atoi(argv[i + 1]);
    else if (strcmp(argv[i], "--items") == 0)
      items = atoi(argv[i + 1]);
    else if (strcmp(argv[i], "--baud") == 0)
      baud = atol(argv[i + 1]);
    else if (strcmp(argv[i], "--disk") == 0)
      disk = argv[i + 1];
  }
  printf("%-28s %5s %7s %5s %10s %10s %7s %7s %s\n", "state directory", "items", "baud",
         "runs", "plain ms", "with ID ms", "ratio", "med.r/r", "r/r range");
  TempDir memory;
  Case("in memory (tmpfs)", memory.StateDir(), runs, items, baud);
  if (!disk.empty()) {
    TempDir onDisk(disk);
    Case(("on disk: " + disk).c_str(), onDisk.StateDir(), runs, items, baud);
  }
  return 0;
}
