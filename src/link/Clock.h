// The one clock of the driver's waits: the pauses of the device link after a
// refused or malformed frame and the PAUSE command's wait read it, and a
// transport may read it for its time-outs. The program runs on the real
// clock; a test puts a virtual one in its place, so that a rule about waiting
// shows in microseconds and never depends on the machine's load.
#pragma once

#include "base/Types.h"

namespace zkr {

class IClock {
 public:
  virtual ~IClock() = default;
  // Milliseconds from an arbitrary start; never goes back.
  virtual INT64 NowMs() = 0;
  // Waits `ms` milliseconds, or less: a signal ends the wait at once (the run
  // is then on its way out).
  virtual void Pause(DWORD ms) = 0;
};

// The clock in use: the real one unless a test replaced it.
IClock& Clock();

// Test hook: makes `clock` the clock in use (nullptr: the real one again)
// and returns the one it replaces. The caller keeps `clock` alive meanwhile.
IClock* Clock_TEST_Replace(IClock* clock);

}  // namespace zkr
