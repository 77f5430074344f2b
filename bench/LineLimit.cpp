// How close the driver runs receipts to the serial line's own limit: runs
// receipts of 1, 10, 100 and 1000 items through the real zkr_kasb against the
// register emulator pacing its line at 9600, 19200 and 115200 baud (8O1), in
// the 7400 and the 6100 formatting, and compares the wall time of each run
// with the time the line needs for the bytes it carried plus the pauses the
// driver must make, and the peak memory of a 1000-item receipt with that of
// a 1-item one. Then the receipt of
// 100 items at 19200 baud once more behind a USB serial adapter, whose
// latency timer holds back every answer (emulator --latency): 16 ms, the FTDI
// default, and 1 ms, what low-latency mode or the udev rule set.
//
//   line_limit [--runs N] [--smoke] [--dbg] [--driver PATH]... [--emulator PATH]
//              [--amount-discount]
//
// --runs N         runs per case (default 5; the median is shown)
// --smoke          one small case, one run: shows that the measurement works
// --dbg            DbgErrorLog=2 and the run directories are kept, for a trace
// --driver PATH    a zkr_kasb to measure; given more than once, the drivers
//                  take turns run by run (the targets are judged on the
//                  first); by default the one of this build
// --emulator PATH  another zkr_ecr_emu than the one of this build
// --amount-discount  the item discount by an amount instead of a percentage:
//                  every line is then priced in the file, and the driver
//                  checks the receipt's subtotal before the payment
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "TestSupport.h"

extern char** environ;

namespace {

// 8O1: start bit, 8 data bits, parity bit, stop bit.
constexpr int bitsPerChar = 11;
// The pauses every run makes: after opening the port and before closing it.
constexpr double fixedPausesMs = 200.0 + 10.0;
constexpr double ratioTarget = 1.05;
constexpr double rssTargetKb = 4.0 * 1024.0;
// What the largest receipt may need beyond a one-item receipt.
constexpr long rssGrowthTargetKb = 250;
constexpr int startupRuns = 21;

struct Options {
  int runs = 5;
  bool smoke = false;
  bool dbg = false;
  bool amountDiscount = false;
  std::vector<std::string> drivers;  // none given: the one of this build
  std::string emulator = ZKR_ECR_EMU_BIN;
};

struct Case {
  int items;
  long baud;
  const char* formatting = "7400";
};

// One finished child: its exit code, wall time and, when asked for, its peak
// resident memory.
struct ChildRun {
  int exitCode = -1;
  double wallMs = 0;
  long peakKb = 0;
};

double NowMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return double(ts.tv_sec) * 1000.0 + double(ts.tv_nsec) / 1e6;
}

// The peak resident memory ("VmHWM") of a live process, in KB.
long PeakKbOf(pid_t pid) {
  FILE* status = fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r");
  if (status == nullptr) return 0;
  char line[256];
  long kb = 0;
  while (fgets(line, sizeof line, status) != nullptr)
    if (strncmp(line, "VmHWM:", 6) == 0) kb = atol(line + 6);
  fclose(status);
  return kb;
}

// Runs `argv` in `cwd` with `env` added, output to /dev/null, and waits for
// it. With `measureMemory` the child is traced and stopped as it exits, where
// its memory is still there to be read: the rusage of a forked child would
// also count the copy of this process that it was until exec. Only the exec
// and the exit stop it, but its run is not timed then.
ChildRun RunChild(const std::vector<std::string>& argv, const std::string& cwd,
                  const std::vector<std::string>& env, bool measureMemory = false) {
  std::vector<std::string> envStrings;
  for (char** e = environ; *e != nullptr; ++e) envStrings.push_back(*e);
  envStrings.insert(envStrings.end(), env.begin(), env.end());
  if (measureMemory) {
    // A sanitizer build's leak check cannot run in a traced process.
    const std::string key = "ASAN_OPTIONS=";
    auto asan = std::find_if(
        envStrings.begin(), envStrings.end(),
        [&](const std::string& e) { return e.compare(0, key.size(), key) == 0; });
    if (asan == envStrings.end())
      envStrings.push_back(key + "detect_leaks=0");
    else
      *asan += ":detect_leaks=0";
  }
  std::vector<char*> argvC, envC;
  for (const std::string& a : argv) argvC.push_back(const_cast<char*>(a.c_str()));
  argvC.push_back(nullptr);
  for (const std::string& e : envStrings) envC.push_back(const_cast<char*>(e.c_str()));
  envC.push_back(nullptr);

  ChildRun run;
  const double start = NowMs();
  const pid_t pid = fork();
  if (pid < 0) return run;
  if (pid == 0) {
    FILE* devNull = fopen("/dev/null", "r+");
    if (devNull != nullptr) {
      dup2(fileno(devNull), 0);
      dup2(fileno(devNull), 1);
      dup2(fileno(devNull), 2);
    }
    if (chdir(cwd.c_str()) != 0) _exit(126);
    if (measureMemory && ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) _exit(125);
    execve(argvC[0], argvC.data(), envC.data());
    _exit(127);
  }
  int status = 0;
  if (!measureMemory) {
    waitpid(pid, &status, 0);
  } else {
    // The first stop is the exec; then only signals for the child and its
    // exit stop it.
    bool optionsSet = false;
    while (waitpid(pid, &status, 0) == pid && WIFSTOPPED(status)) {
      int forward = 0;
      if (!optionsSet) {
        ptrace(PTRACE_SETOPTIONS, pid, nullptr, PTRACE_O_TRACEEXIT | PTRACE_O_EXITKILL);
        optionsSet = true;
      } else if (status >> 8 == (SIGTRAP | (PTRACE_EVENT_EXIT << 8))) {
        run.peakKb = PeakKbOf(pid);
      } else {
        forward = WSTOPSIG(status);
      }
      // The signal to deliver travels in the pointer argument.
      ptrace(
          PTRACE_CONT, pid, nullptr,
          reinterpret_cast<void*>(long(forward)));  // NOLINT(performance-no-int-to-ptr)
    }
  }
  run.wallMs = NowMs() - start;
  run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2.0;
}

std::string ReceiptFile(int items, bool amountDiscount) {
  std::string text;
  for (int i = 1; i <= items; ++i)
    text += "SALE: DEPTNR=1; NAME=Item" + std::to_string(i) + "; PRICE=1.50; QNTY=1\n";
  text += amountDiscount ? "DISCOUNT: TYPE=ITEM; AMOUNT=0.15\n"
                         : "DISCOUNT: TYPE=ITEM; PERCENTS=10\n";
  // Cash above the total: the register gives change.
  text += "TENDER: MEDIA=CASH; AMOUNT=" + std::to_string(2 * items) + ".00\n";
  return text;
}

struct LineCount {
  long bytesIn = 0;   // driver to register
  long bytesOut = 0;  // register to driver
  long framesIn = 0;
  long framesOut = 0;
};

LineCount ReadCount(const Emulator& emulator) {
  const std::string state = emulator.State();
  LineCount c;
  c.bytesIn = atol(JsonValue(state, "bytes_in").c_str());
  c.bytesOut = atol(JsonValue(state, "bytes_out").c_str());
  c.framesIn = atol(JsonValue(state, "frames_in").c_str());
  c.framesOut = atol(JsonValue(state, "frames_out").c_str());
  return c;
}

// The emulator counts the driver's last answer when it has read it, which
// may be a moment after the driver has gone; settling also sets its terminal
// back for the next run.
LineCount SettledCount(Emulator& emulator) {
  emulator.Settle();
  return ReadCount(emulator);
}

// One driver's figures in one case.
struct DriverResult {
  LineCount wire;  // one run's bytes and frames
  double lineMs = 0;
  double wallMs = 0;  // median
  double ratio = 0;
  long peakKb = 0;  // of one traced run
  bool ok = true;
};

struct CaseResult {
  Case c;
  std::vector<DriverResult> drivers;  // in the order of Options::drivers
  double floorMs = 0;                 // median of the bare replay of the same traffic
  bool ok = true;
};

// One step of a run's traffic as the driver's debug log shows it: the bytes
// the driver wrote, and how many it read before it wrote again.
struct Step {
  std::vector<unsigned char> out;
  size_t in = 0;
};

std::vector<Step> TrafficOf(const std::string& dbgLog) {
  std::vector<Step> steps;
  size_t at = 0;
  while (at < dbgLog.size()) {
    size_t end = dbgLog.find('\n', at);
    if (end == std::string::npos) end = dbgLog.size();
    const std::string line = dbgLog.substr(at, end - at);
    at = end + 1;
    if (line.find("(ignored)") != std::string::npos) continue;
    const size_t colon = line.find(" : ");
    if (line.rfind("PC->ECR", 0) == 0 && colon != std::string::npos) {
      Step step;
      for (size_t i = colon + 3; i + 1 < line.size(); i += 3)
        step.out.push_back(
            static_cast<unsigned char>(strtoul(line.substr(i, 2).c_str(), nullptr, 16)));
      steps.push_back(step);
    } else if (line.rfind("PC<-ECR", 0) == 0 && !steps.empty()) {
      steps.back().in += size_t(atol(line.c_str() + 7));
    }
  }
  return steps;
}

long SessionsOf(Emulator& emulator) {
  return atol(JsonValue(emulator.Ask("state"), "sessions").c_str());
}

// Plays the driver's side of `steps` on the terminal with nothing else to do
// (no configuration, logs, parsing or pauses): how long the same bytes take
// through the emulator and the pseudo-terminal alone. The clock starts once
// the emulator has seen the session: with nobody on the line it looks only
// every 10 ms, and the driver's pause after opening the port covers that
// wait. -1 when an answer does not come.
double Replay(Emulator& emulator, const std::vector<Step>& steps) {
  const long sessions = SessionsOf(emulator);
  const int fd = open(emulator.Device().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return -1;
  termios t;
  if (tcgetattr(fd, &t) == 0) {
    cfmakeraw(&t);
    tcsetattr(fd, TCSAFLUSH, &t);  // the emulator sees a new session
  }
  const double deadline = NowMs() + 2000;
  while (SessionsOf(emulator) == sessions && NowMs() < deadline) usleep(200);
  const double start = NowMs();
  bool ok = true;
  unsigned char buffer[512];
  for (const Step& step : steps) {
    if (write(fd, step.out.data(), step.out.size()) != ssize_t(step.out.size()))
      ok = false;
    for (size_t got = 0; ok && got < step.in;) {
      pollfd p = {fd, POLLIN, 0};
      const size_t want = std::min(step.in - got, sizeof buffer);
      ssize_t n = poll(&p, 1, 2000) == 1 ? read(fd, buffer, want) : -1;
      if (n <= 0) ok = false;
      got += n > 0 ? size_t(n) : 0;
    }
    if (!ok) break;
  }
  close(fd);
  return ok ? NowMs() - start : -1;
}

std::vector<std::string> DriverEnv(const TempDir& dir) {
  return {"ZKR_KASB_INI=" + dir.Ini(), "ZKR_KASB_LOG_DIR=" + dir.LogDir()};
}

// Where the emulator keeps its files: in memory when the machine has a
// memory file system, so that the register's own file writes (its state
// file is replaced after every frame) load neither the disk nor the driver.
std::string EmulatorFilesBase() {
  return access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "";
}

// All cases of one baud rate and formatting share one emulator (it serves
// run after run). `latencyMs`: the emulator holds every answer back that
// long, as a USB serial adapter's latency timer does.
std::vector<CaseResult> RunBaud(long baud, const std::vector<int>& itemCounts,
                                const Options& options, int latencyMs = 0,
                                const char* formatting = "7400") {
  TempDir dir;
  TempDir emulatorFiles(EmulatorFilesBase());
  std::vector<std::string> emulatorArgs = {
      "--model",   "4200T", "--baud",       std::to_string(baud),
      "--framing", "8O1",   "--formatting", formatting};
  if (latencyMs > 0) {
    emulatorArgs.push_back("--latency");
    emulatorArgs.push_back(std::to_string(latencyMs));
  }
  Emulator emulator(emulatorFiles, emulatorArgs, options.emulator);
  std::vector<std::string> ini = {
      "ComDevice=" + emulator.Device(),
      "ComSettings=baud=" + std::to_string(baud) + " parity=o data=8 stop=1",
      "ResultFileName=result.txt",
      std::string("ProtocolFormatting=") +
          (std::string(formatting) == "6100" ? "1" : "0")};
  if (options.dbg) ini.push_back("DbgErrorLog=2");
  dir.WriteIni(ini);
  // The same configuration with the debug log kept, for the traffic.
  TempDir trace;
  ini.push_back("DbgErrorLog=2");
  trace.WriteIni(ini);
  if (options.dbg) printf("run directory (baud %ld): %s\n", baud, dir.Path().c_str());

  std::vector<CaseResult> results;
  for (int items : itemCounts) {
    CaseResult r;
    r.c = {items, baud, formatting};
    r.drivers.resize(options.drivers.size());
    dir.Write("receipt.txt", ReceiptFile(items, options.amountDiscount));

    // One run with the debug log kept shows the traffic, which is also
    // played back bare.
    unlink(trace.DbgLog().c_str());
    RunChild({options.drivers[0], "receipt.txt"}, dir.Path(), DriverEnv(trace));
    SettledCount(emulator);
    const std::vector<Step> steps = TrafficOf(ReadFileText(trace.DbgLog()));
    if (steps.empty()) r.ok = false;

    // The drivers and the replay take turns, so that whatever else the
    // machine does meanwhile falls on all of them alike.
    std::vector<std::vector<double>> walls(options.drivers.size());
    std::vector<double> floors;
    for (int run = 0; run < options.runs; ++run) {
      for (size_t d = 0; d < options.drivers.size(); ++d) {
        DriverResult& dr = r.drivers[d];
        const LineCount before = SettledCount(emulator);
        ChildRun child =
            RunChild({options.drivers[d], "receipt.txt"}, dir.Path(), DriverEnv(dir));
        const LineCount after = SettledCount(emulator);
        if (child.exitCode != 0) {
          fprintf(stderr, "line_limit: %s, %d items at %ld baud: exit code %d\n%s\n",
                  options.drivers[d].c_str(), items, baud, child.exitCode,
                  dir.Read("result.txt").c_str());
          dr.ok = false;
        }
        dr.wire = {after.bytesIn - before.bytesIn, after.bytesOut - before.bytesOut,
                   after.framesIn - before.framesIn, after.framesOut - before.framesOut};
        if (dr.wire.bytesIn == 0 || dr.wire.bytesOut == 0) dr.ok = false;
        walls[d].push_back(child.wallMs);
      }
      if (!steps.empty()) {
        floors.push_back(Replay(emulator, steps));
        SettledCount(emulator);
        if (floors.back() < 0) r.ok = false;
      }
    }
    r.floorMs = floors.empty() ? 0 : Median(floors);
    if (latencyMs == 0) {
      for (size_t d = 0; d < options.drivers.size(); ++d) {
        ChildRun child = RunChild({options.drivers[d], "receipt.txt"}, dir.Path(),
                                  DriverEnv(dir), true);
        SettledCount(emulator);
        r.drivers[d].peakKb = child.peakKb;
        if (child.exitCode != 0 || child.peakKb == 0) r.ok = false;
      }
    }
    for (size_t d = 0; d < options.drivers.size(); ++d) {
      DriverResult& dr = r.drivers[d];
      dr.lineMs = double(bitsPerChar) * double(dr.wire.bytesIn + dr.wire.bytesOut) *
                  1000.0 / double(baud);
      dr.wallMs = Median(walls[d]);
      dr.ratio = dr.wallMs / (dr.lineMs + fixedPausesMs);
      r.ok = r.ok && dr.ok;
    }
    results.push_back(r);
  }
  return results;
}

double StartupMs(const std::string& driver, int runs) {
  TempDir dir;
  dir.WriteIni({});
  std::vector<double> walls;
  walls.reserve(size_t(runs));
  for (int i = 0; i < runs; ++i)
    walls.push_back(RunChild({driver, "/?"}, dir.Path(), DriverEnv(dir)).wallMs);
  return Median(walls);
}

// The programs run in the case's directory: a relative path must not move.
std::string AbsolutePath(const char* path) {
  char* resolved = realpath(path, nullptr);
  if (resolved == nullptr) return path;
  std::string result = resolved;
  free(resolved);
  return result;
}

bool ParseOptions(int argc, char** argv, Options& options) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--smoke") {
      options.smoke = true;
    } else if (arg == "--dbg") {
      options.dbg = true;
    } else if (arg == "--amount-discount") {
      options.amountDiscount = true;
    } else if (arg == "--driver" && i + 1 < argc) {
      options.drivers.push_back(AbsolutePath(argv[++i]));
    } else if (arg == "--emulator" && i + 1 < argc) {
      options.emulator = AbsolutePath(argv[++i]);
    } else if (arg == "--runs" && i + 1 < argc) {
      options.runs = atoi(argv[++i]);
      if (options.runs < 1) return false;
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!ParseOptions(argc, argv, options)) {
    fprintf(stderr,
            "usage: line_limit [--runs N] [--smoke] [--dbg] [--driver PATH]... "
            "[--emulator PATH] [--amount-discount]\n");
    return 2;
  }
  if (options.dbg) setenv("ZKR_KEEP_TEST_DIRS", "1", 1);
  if (options.drivers.empty()) options.drivers.push_back(ZKR_KASB_BIN);

  // 1000 items at 9600 baud would take a minute a run and show nothing the
  // faster lines do not.
  struct Line {
    const char* formatting;
    long baud;
    std::vector<int> itemCounts;
  };
  std::vector<Line> lines = {{"7400", 9600, {1, 10, 100}},
                             {"7400", 19200, {1, 10, 100, 1000}},
                             {"7400", 115200, {1, 10, 100, 1000}},
                             {"6100", 19200, {1, 10, 100, 1000}},
                             {"6100", 115200, {1, 10, 100, 1000}}};
  if (options.smoke) {
    lines = {{"7400", 115200, {1}}};
    options.runs = 1;
  }
  const int largest = lines.back().itemCounts.back();

  printf("receipts: N items + an item discount (%s) + a cash tender; ZKR 4200T, 8O1\n",
         options.amountDiscount ? "by an amount" : "by a percentage");
  for (size_t d = 0; d < options.drivers.size(); ++d)
    printf("driver %zu: %s\n", d, options.drivers[d].c_str());
  printf("emulator: %s\n", options.emulator.c_str());
  printf("runs per case: %d (median wall time); fixed pauses %.0f ms per run\n\n",
         options.runs, fixedPausesMs);
  printf("%4s %5s %7s %3s %8s %8s %7s %7s %7s %8s %8s %6s %8s %6s %6s\n", "fmt", "items",
         "baud", "drv", "PC->ECR", "ECR->PC", "frames", "line", "pauses", "line+p.",
         "wall", "ratio", "floor", "best", "peak");
  printf("%4s %5s %7s %3s %8s %8s %7s %7s %7s %8s %8s %6s %8s %6s %6s\n", "", "", "", "",
         "bytes", "bytes", "", "ms", "ms", "ms", "ms", "", "ms", "", "KB");

  bool ok = true, onTarget = true;
  // The largest peak of each driver over the runs of one item and of the
  // largest receipt.
  std::vector<long> smallestPeakKb(options.drivers.size(), 0);
  std::vector<long> peakKb(options.drivers.size(), 0);
  for (const Line& line : lines) {
    for (const CaseResult& r :
         RunBaud(line.baud, line.itemCounts, options, 0, line.formatting)) {
      ok = ok && r.ok;
      for (size_t d = 0; d < r.drivers.size(); ++d) {
        const DriverResult& dr = r.drivers[d];
        const bool within = dr.ratio <= ratioTarget;
        if (d == 0) onTarget = onTarget && within;
        if (r.c.items == 1) smallestPeakKb[d] = std::max(smallestPeakKb[d], dr.peakKb);
        if (r.c.items == largest) peakKb[d] = std::max(peakKb[d], dr.peakKb);
        const double best = (r.floorMs + fixedPausesMs) / (dr.lineMs + fixedPausesMs);
        printf(
            "%4s %5d %7ld %3zu %8ld %8ld %7ld %7.1f %7.1f %8.1f %8.1f %6.3f %8.1f %6.3f "
            "%6ld%s\n",
            r.c.formatting, r.c.items, r.c.baud, d, dr.wire.bytesIn, dr.wire.bytesOut,
            dr.wire.framesIn + dr.wire.framesOut, dr.lineMs, fixedPausesMs,
            dr.lineMs + fixedPausesMs, dr.wallMs, dr.ratio, r.floorMs, best, dr.peakKb,
            within ? "" : "  above target");
      }
      fflush(stdout);
    }
  }

  if (!options.smoke) {
    printf(
        "\nbehind a USB serial adapter: every answer held back by its latency timer "
        "(emulator --latency)\n");
    printf("%5s %7s %7s %3s %7s %8s %8s %6s\n", "items", "baud", "latency", "drv",
           "frames", "line+p.", "wall", "ratio");
    printf("%5s %7s %7s %3s %7s %8s %8s %6s\n", "", "", "ms", "", "", "ms", "ms", "");
    for (int latencyMs : {16, 1}) {
      for (const CaseResult& r : RunBaud(19200, {100}, options, latencyMs)) {
        ok = ok && r.ok;
        for (size_t d = 0; d < r.drivers.size(); ++d) {
          const DriverResult& dr = r.drivers[d];
          printf("%5d %7ld %7d %3zu %7ld %8.1f %8.1f %6.3f\n", r.c.items, r.c.baud,
                 latencyMs, d, dr.wire.framesIn + dr.wire.framesOut,
                 dr.lineMs + fixedPausesMs, dr.wallMs, dr.ratio);
        }
        fflush(stdout);
      }
    }
  }

  printf("\n");
  const int startupCount = options.smoke ? 1 : startupRuns;
  for (size_t d = 0; d < options.drivers.size(); ++d) {
    const double startupMs = StartupMs(options.drivers[d], startupCount);
    const long growthKb = peakKb[d] - smallestPeakKb[d];
    const bool rssWithin =
        double(peakKb[d]) <= rssTargetKb && growthKb <= rssGrowthTargetKb;
    if (d == 0) onTarget = onTarget && rssWithin;
    printf(
        "driver %zu: start-up of 'zkr_kasb /?' %.2f ms (median of %d); peak resident "
        "memory of a %d-item run %ld KB (%.2f MB), %ld KB over a 1-item run%s\n",
        d, startupMs, startupCount, largest, peakKb[d], double(peakKb[d]) / 1024.0,
        growthKb, rssWithin ? "" : "  above target");
  }
  if (!ok) {
    printf("\nsome runs FAILED\n");
    return 1;
  }
  if (options.smoke) return 0;
  printf(
      "\ntargets of driver 0 (ratio <= %.2f, memory <= 4 MB and <= %ld KB over one "
      "item): %s\n",
      ratioTarget, rssGrowthTargetKb, onTarget ? "met" : "NOT met");
  return onTarget ? 0 : 3;
}
