#include "link/Clock.h"

#include <chrono>

#include "posix/Signals.h"

namespace zkr {

namespace {

class RealClock : public IClock {
 public:
  INT64 NowMs() override {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }
  void Pause(DWORD ms) override { SleepUnlessInterrupted(ms); }
};

RealClock realClock;
IClock* current = &realClock;

}  // namespace

IClock& Clock() { return *current; }

IClock* Clock_TEST_Replace(IClock* clock) {
  IClock* previous = current == &realClock ? nullptr : current;
  current = clock != nullptr ? clock : &realClock;
  return previous;
}

}  // namespace zkr
