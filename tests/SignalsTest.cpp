// The signal mark: which signal is reported, the sleep that a signal ends,
// and the blocking waits that a signal cuts short.
#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <thread>

#include "base/DriverException.h"
#include "posix/Signals.h"

using namespace zkr;

namespace {

// The driver's handlers, for the length of a test.
class InstalledHandlers {
 public:
  InstalledHandlers() { Signals_Install(); }
  ~InstalledHandlers() { Signals_TEST_Reset(); }
  InstalledHandlers(const InstalledHandlers&) = delete;
  InstalledHandlers& operator=(const InstalledHandlers&) = delete;
};

std::string InterruptionMessage() {
  try {
    ThrowIfInterrupted();
  } catch (const DriverException& e) {
    EXPECT_EQ(e.ErrorCode, 50);
    EXPECT_TRUE(IsInterruption(e));
    return e.Message;
  }
  return "";
}

using Clock = std::chrono::steady_clock;

int MsSinceStart(Clock::time_point start) {
  return int(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start)
                 .count());
}

// Runs `wait` on a thread of its own and sends that thread `sig` after
// `afterMs`, and again every 100 ms while `wait` goes on (a thread slow to
// reach its wait would otherwise miss it); returns how long `wait` took.
template <typename Wait>
int MsUntilSignalEnds(Wait wait, int sig, int afterMs) {
  std::atomic<bool> started{false}, done{false};
  int took = -1;
  std::thread waiter([&] {
    started = true;
    const auto start = Clock::now();
    wait();
    took = MsSinceStart(start);
    done = true;
  });
  while (!started) std::this_thread::yield();
  usleep(useconds_t(afterMs) * 1000);
  for (int i = 0; i < 100 && !done; ++i) {
    pthread_kill(waiter.native_handle(), sig);
    for (int j = 0; j < 100 && !done; ++j) usleep(1000);
  }
  waiter.join();
  return took;
}

}  // namespace

TEST(SignalsTest, TheFirstSignalIsTheOneReported) {
  struct Case {
    int first;
    int second;
    const char* message;
  } cases[] = {
      {SIGTERM, SIGINT, "Interrupted by signal SIGTERM"},
      {SIGINT, SIGHUP, "Interrupted by signal SIGINT"},
      {SIGHUP, SIGTERM, "Interrupted by signal SIGHUP"},
  };
  for (const Case& c : cases) {
    InstalledHandlers handlers;
    EXPECT_FALSE(Interrupted());
    EXPECT_EQ(InterruptionMessage(), "") << "no signal yet";
    raise(c.first);
    EXPECT_TRUE(Interrupted()) << c.message;
    raise(c.second);
    EXPECT_EQ(InterruptionMessage(), c.message);
    EXPECT_FALSE(IsInterruption(DriverException("ECR response lost", 150)));
    // Known by its kind, not by a text that another error may carry.
    EXPECT_FALSE(IsInterruption(DriverException(c.message, 50)));
  }
}

TEST(SignalsTest, ASignalEndsTheSleepAtOnce) {
  InstalledHandlers handlers;
  // Without a signal the sleep lasts as long as asked.
  auto start = Clock::now();
  SleepUnlessInterrupted(150);
  EXPECT_GE(MsSinceStart(start), 150);

  const int took = MsUntilSignalEnds([] { SleepUnlessInterrupted(20000); }, SIGTERM, 100);
  EXPECT_GE(took, 90);
  EXPECT_LT(took, 5000) << "a 20 s sleep ran on after the signal";

  // A signal that came before the sleep ends it before it starts.
  start = Clock::now();
  SleepUnlessInterrupted(20000);
  EXPECT_LT(MsSinceStart(start), 1000);
}

// The waits of the serial line rely on this: a blocking call is not
// restarted after the signal, so its caller gets control back.
TEST(SignalsTest, ABlockingReadReturnsWithEintr) {
  InstalledHandlers handlers;
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  ssize_t n = 0;
  int error = 0;
  const int took = MsUntilSignalEnds(
      [&] {
        char c;
        n = read(fds[0], &c, 1);
        error = errno;
      },
      SIGINT, 100);
  close(fds[0]);
  close(fds[1]);
  EXPECT_EQ(n, -1);
  EXPECT_EQ(error, EINTR);
  EXPECT_LT(took, 5000);
  EXPECT_TRUE(Interrupted());
}

// A caller that started the driver with a signal ignored (nohup) keeps it so.
TEST(SignalsTest, ASignalIgnoredAtStartStaysIgnored) {
  struct sigaction ignore, before;
  memset(&ignore, 0, sizeof ignore);
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(sigaction(SIGHUP, &ignore, &before), 0);
  {
    InstalledHandlers handlers;
    raise(SIGHUP);
    EXPECT_FALSE(Interrupted());
    raise(SIGTERM);
    EXPECT_EQ(InterruptionMessage(), "Interrupted by signal SIGTERM");
  }
  struct sigaction after;
  sigaction(SIGHUP, &before, &after);
  EXPECT_EQ(after.sa_handler, SIG_IGN) << "the reset put back the ignored handling";
}
