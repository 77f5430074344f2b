#include "posix/Signals.h"

#include <poll.h>
#include <signal.h>

#include <chrono>
#include <cstring>
#include <ctime>
#include <iterator>
#include <string>

#include "base/DriverException.h"

namespace zkr {

namespace {

constexpr int handledSignals[] = {SIGTERM, SIGINT, SIGHUP};
constexpr size_t handledCount = std::size(handledSignals);

// The first of the handled signals that arrived, 0 while none has.
volatile sig_atomic_t interruptSignal = 0;

// The handling each signal had before Signals_Install.
struct sigaction previousActions[handledCount];
bool installed = false;

// Only marks the run; everything else happens outside the handler.
extern "C" void OnSignal(int sig) {
  if (interruptSignal == 0) interruptSignal = sig;
}

sigset_t HandledSet() {
  sigset_t set;
  sigemptyset(&set);
  for (int s : handledSignals) sigaddset(&set, s);
  return set;
}

const char* SignalName(int sig) {
  switch (sig) {
    case SIGTERM:
      return "SIGTERM";
    case SIGINT:
      return "SIGINT";
    case SIGHUP:
      return "SIGHUP";
  }
  return "?";
}

std::string InterruptionMessage(int sig) {
  return std::string("Interrupted by signal ") + SignalName(sig);
}

}  // namespace

void Signals_Install() {
  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_handler = OnSignal;
  // The handlers do not interrupt each other; no SA_RESTART.
  action.sa_mask = HandledSet();
  action.sa_flags = 0;
  for (size_t i = 0; i < handledCount; ++i) {
    if (sigaction(handledSignals[i], nullptr, &previousActions[i]) == 0 &&
        previousActions[i].sa_handler == SIG_IGN)
      continue;
    sigaction(handledSignals[i], &action, nullptr);
  }
  installed = true;
}

bool Interrupted() { return interruptSignal != 0; }

void ThrowIfInterrupted() {
  const int sig = interruptSignal;
  if (sig == 0) return;
  DriverException e(InterruptionMessage(sig), 50);
  e.Kind = ErrorKind_Interrupted;
  throw e;
}

bool IsInterruption(const DriverException& e) { return e.Kind == ErrorKind_Interrupted; }

void SleepUnlessInterrupted(DWORD ms) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
  // The signals are held back between the look at the mark and the wait;
  // ppoll lets them in only while it waits, so that none can slip in between
  // and leave the wait running to its end.
  const sigset_t handled = HandledSet();
  sigset_t waitMask;
  sigprocmask(SIG_BLOCK, &handled, &waitMask);
  while (interruptSignal == 0) {
    const auto left =
        std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - Clock::now())
            .count();
    if (left <= 0) break;
    timespec timeout = {time_t(left / 1000000000), long(left % 1000000000)};
    ppoll(nullptr, 0, &timeout, &waitMask);
  }
  sigprocmask(SIG_SETMASK, &waitMask, nullptr);
}

void Signals_TEST_Reset() {
  if (installed)
    for (size_t i = 0; i < handledCount; ++i)
      sigaction(handledSignals[i], &previousActions[i], nullptr);
  installed = false;
  interruptSignal = 0;
}

}  // namespace zkr
