#include "link/Clock.h"

#include <chrono>

#include "posix/Signals.h"

namespace zkr {

INT64 RealClock::NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void RealClock::Pause(DWORD ms) { SleepUnlessInterrupted(ms); }

}  // namespace zkr
