// What the service zkr_kasbd costs a receipt, on loopback against register
// emulators pacing a 19200-baud line:
//
//   added    the same receipt through the command line (zkr_kasb with a
//            request ID) and through the service (POST, text/plain, the
//            outcome awaited), run by run in turn;
//   eight    one receipt on one register of eight, alone, against eight
//            receipts at once, one on each register;
//   status   a receipt alone against a receipt while other clients call
//            GET /v1/registers/{id}/status and GET /v1/registers without
//            a pause.
//
//   service_cost [--runs N] [--items N] [--baud N] [--pollers N] [--case NAME]
//
// Prints, per case, the median, the lowest and the highest wall time of
// each side, the ratio of the medians and the median (lowest, highest) of
// the run-by-run ratios. Exit status 0 when every target is met (added
// 1.02, eight 1.10, status 1.02), 3 when one is not, 1 when a run failed.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ServiceHttp.h"
#include "ServiceRig.h"
#include "TestSupport.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
  int runs = 7;
  int items = 20;
  long baud = 19200;
  int pollers = 4;
  std::string only;
};

double MsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

struct Spread {
  double median, low, high;
};

Spread SpreadOf(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  const double median =
      n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
  return {median, values.front(), values.back()};
}

[[noreturn]] void Fail(const std::string& what) {
  fprintf(stderr, "service_cost: %s\n", what.c_str());
  exit(1);
}

std::string Receipt(int items) {
  std::string text;
  for (int i = 0; i < items; ++i)
    text += "SALE: DEPTNR=1; NAME=Item" + std::to_string(i + 1) + "; AMOUNT=1.00\n";
  return text + "TENDER: MEDIA=CASH; AMOUNT=" + std::to_string(items) + ".00\n";
}

std::vector<std::string> EmulatorArgs(long baud) {
  return {"--model", "4200T", "--baud", std::to_string(baud), "--framing", "8O1"};
}

std::string ComSettings(long baud) {
  return "ComSettings=baud=" + std::to_string(baud) + " parity=o data=8 stop=1";
}

// A register as the service has it: the emulator's line at the given
// speed, everything else the driver's defaults.
std::string Section(const std::string& id, const Emulator& emu, long baud) {
  return "[Register " + id + "]\nComDevice=" + emu.Device() + "\n" + ComSettings(baud) +
         "\n\n";
}

// The service for `registers`, with no limit that the bench would meet and
// no status read of its own while it runs (only the first, at start).
struct Site {
  TempDir dir;
  std::vector<std::unique_ptr<Emulator>> emulators;
  std::unique_ptr<ServiceProcess> service;
  std::unique_ptr<httplib::Client> client;

  Site(int registers, long baud) {
    std::string config = ServiceSection({"RequestRate=100000", "MaxConnections=64",
                                         "StatusInterval=86400", "QueueLength=64"});
    for (int i = 0; i < registers; ++i) {
      emulators.push_back(std::make_unique<Emulator>(dir, EmulatorArgs(baud)));
      config += Section("till" + std::to_string(i + 1), *emulators.back(), baud);
    }
    service = std::make_unique<ServiceProcess>(dir, config);
    if (!service->Running()) Fail("the service did not start:\n" + service->Err());
    client = ServiceClient(service->Port());
    // Ready once every register answered its first status read.
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    while (Get(*client, "/readyz").status != 200)
      if (Clock::now() > deadline)
        Fail("the registers did not answer:\n" + service->Err());
      else
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }

  // One receipt on register `id` under `key`, the outcome awaited; its
  // wall time from the request to the answer.
  double Print(const std::string& id, const std::string& key,
               const std::string& receipt) {
    auto c = ServiceClient(service->Port());
    const auto start = Clock::now();
    const Reply r = PostDocument(*c, "/v1/registers/" + id + "/documents?wait=300", key,
                                 receipt, "text/plain; charset=utf-8");
    const double ms = MsSince(start);
    if (r.status != 200 || r.json.value("exit", -1) != 0)
      Fail("POST " + id + " " + key + ": " + std::to_string(r.status) + " " + r.body);
    return ms;
  }
};

std::string Key(const char* what, int run, int part = 0) {
  return std::string("bench-") + what + "-" + std::to_string(getpid()) + "-" +
         std::to_string(run) + "-" + std::to_string(part);
}

// Prints one line and says whether the ratio of the medians meets `target`.
bool Report(const char* name, const char* a, const std::vector<double>& as, const char* b,
            const std::vector<double>& bs, double target) {
  std::vector<double> ratios;
  for (size_t i = 0; i < as.size(); ++i) ratios.push_back(bs[i] / as[i]);
  const Spread sa = SpreadOf(as), sb = SpreadOf(bs), sr = SpreadOf(ratios);
  const double ratio = sb.median / sa.median;
  printf(
      "%-7s %-12s %8.1f (%7.1f-%7.1f)  %-12s %8.1f (%7.1f-%7.1f)  ratio %.3f  "
      "run by run %.3f (%.3f-%.3f)  target %.2f %s\n",
      name, a, sa.median, sa.low, sa.high, b, sb.median, sb.low, sb.high, ratio,
      sr.median, sr.low, sr.high, target, ratio <= target ? "met" : "NOT MET");
  return ratio <= target;
}

// The command line and the service on registers of their own, the same
// receipt, in turn.
bool Added(const Options& o) {
  TempDir cli;
  Emulator emu(cli, EmulatorArgs(o.baud));
  cli.WriteIni(
      {"ComDevice=" + emu.Device(), ComSettings(o.baud), "ResultFileName=result.txt"});
  cli.Write("receipt.txt", Receipt(o.items));
  mkdir(cli.StateDir().c_str(), 0755);
  Site site(1, o.baud);
  const std::string receipt = Receipt(o.items);
  std::vector<double> line, service;
  for (int run = 0; run < o.runs; ++run) {
    const auto start = Clock::now();
    const RunResult r = RunProgram(
        ZKR_KASB_BIN, {"--request-id", Key("cli", run), "receipt.txt"}, cli.Path(),
        {"ZKR_KASB_INI=" + cli.Ini(), "ZKR_KASB_LOG_DIR=" + cli.LogDir(),
         "ZKR_KASB_STATE_DIR=" + cli.StateDir()},
        300);
    line.push_back(MsSince(start));
    emu.Settle();
    if (r.exitCode != 0)
      Fail("zkr_kasb ended " + std::to_string(r.exitCode) + "\n" + r.err);
    service.push_back(site.Print("till1", Key("added", run), receipt));
    site.emulators[0]->Settle();
  }
  return Report("added", "command line", line, "service", service, 1.02);
}

// One register of eight alone, then all eight at once.
bool Eight(const Options& o) {
  Site site(8, o.baud);
  const std::string receipt = Receipt(o.items);
  std::vector<double> one, eight;
  for (int run = 0; run < o.runs; ++run) {
    one.push_back(site.Print("till1", Key("one", run), receipt));
    for (auto& emu : site.emulators) emu->Settle();
    std::vector<std::thread> threads;
    threads.reserve(8);
    const auto start = Clock::now();
    for (int i = 0; i < 8; ++i)
      threads.emplace_back([&, i] {
        site.Print("till" + std::to_string(i + 1), Key("eight", run, i), receipt);
      });
    for (std::thread& t : threads) t.join();
    eight.push_back(MsSince(start));
    for (auto& emu : site.emulators) emu->Settle();
  }
  return Report("eight", "one of 8", one, "all 8", eight, 1.10);
}

// A receipt alone, then one while `pollers` clients call the status
// without a pause. They start once the document is in (its POST sent and
// taken), so that each call finds the register busy and is answered from
// the last status read, as a POS that polls during a sale is.
bool Status(const Options& o) {
  Site site(1, o.baud);
  const std::string receipt = Receipt(o.items);
  std::vector<double> alone, polled;
  long calls = 0;
  double pollSeconds = 0;
  for (int run = 0; run < o.runs; ++run) {
    alone.push_back(site.Print("till1", Key("alone", run), receipt));
    site.emulators[0]->Settle();

    std::atomic<bool> done{false};
    std::atomic<long> made{0};
    double ms = 0;
    std::thread sale([&] {
      ms = site.Print("till1", Key("polled", run), receipt);
      done = true;
    });
    const auto start = Clock::now();
    while (Get(*site.client, "/v1/registers").json.dump().find("busy") ==
               std::string::npos &&
           !done)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::vector<std::thread> pollers;
    pollers.reserve(size_t(o.pollers));
    for (int p = 0; p < o.pollers; ++p)
      pollers.emplace_back([&] {
        auto c = ServiceClient(site.service->Port());
        while (!done) {
          const Reply status = Get(*c, "/v1/registers/till1/status");
          const Reply list = Get(*c, "/v1/registers");
          if (status.status != 200 || list.status != 200)
            Fail("a status call answered " + std::to_string(status.status) + " " +
                 std::to_string(list.status));
          made += 2;
        }
      });
    sale.join();
    for (std::thread& t : pollers) t.join();
    pollSeconds += MsSince(start) / 1000;
    calls += made;
    polled.push_back(ms);
    site.emulators[0]->Settle();
  }
  printf("status  %ld calls in %.1f s while receipts printed: %.0f a second\n", calls,
         pollSeconds, double(calls) / pollSeconds);
  return Report("status", "alone", alone, "polled", polled, 1.02);
}

}  // namespace

int main(int argc, char** argv) {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (strcmp(argv[i], "--runs") == 0)
      o.runs = atoi(argv[i + 1]);
    else if (strcmp(argv[i], "--items") == 0)
      o.items = atoi(argv[i + 1]);
    else if (strcmp(argv[i], "--baud") == 0)
      o.baud = atol(argv[i + 1]);
    else if (strcmp(argv[i], "--pollers") == 0)
      o.pollers = atoi(argv[i + 1]);
    else if (strcmp(argv[i], "--case") == 0)
      o.only = argv[i + 1];
    else
      Fail(std::string("unknown option ") + argv[i]);
  }
  if (o.runs < 1 || o.items < 1 || o.baud < 1 || o.pollers < 1) Fail("bad option value");
  printf("%d runs, %d items, %ld baud; wall times in ms: median (lowest-highest)\n",
         o.runs, o.items, o.baud);
  const std::vector<std::pair<const char*, std::function<bool(const Options&)>>> cases = {
      {"added", Added}, {"eight", Eight}, {"status", Status}};
  bool met = true;
  for (const auto& [name, run] : cases)
    if (o.only.empty() || o.only == name) met = run(o) && met;
  return met ? 0 : 3;
}
