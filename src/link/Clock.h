// The clock of the link's waits: the pauses after a refused or malformed
// frame and the PAUSE command's wait read it, and a transport may read it for
// its time-outs. A link is given its clock when it is made: the program the
// real one, a test a virtual one, so that a rule about waiting shows in
// microseconds and never depends on the machine's load.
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

// The machine's monotonic clock; a pause sleeps unless a signal came.
class RealClock : public IClock {
 public:
  INT64 NowMs() override;
  void Pause(DWORD ms) override;
};

}  // namespace zkr
