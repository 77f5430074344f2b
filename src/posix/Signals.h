// Stopping a run on request. SIGTERM, SIGINT and SIGHUP only mark the run as
// interrupted; the run looks at the mark between two exchanges with the
// register and then ends through its usual error path, so that no frame
// exchange is cut and the result file tells what happened. Owns the signal
// handlers and the mark.
#pragma once

#include "base/Types.h"

namespace zkr {

class DriverException;

// Installs the handlers, once, before anything else is done. A signal that
// was ignored when the process started (nohup) stays ignored. Blocking
// system calls are not restarted after a signal: a wait returns with EINTR
// and its caller decides whether to go on waiting.
void Signals_Install();

// True once one of the signals has arrived. A second signal changes nothing.
bool Interrupted();

// Raises the interruption as an error, code 50 and "Interrupted by signal
// SIGTERM" (SIGINT, SIGHUP: the first signal that came), when a signal has
// arrived; otherwise does nothing.
void ThrowIfInterrupted();

// True when `e` is the error ThrowIfInterrupted raises.
bool IsInterruption(const DriverException& e);

// Sleeps `ms` milliseconds, or less: returns at once when a signal has
// arrived already or arrives meanwhile.
void SleepUnlessInterrupted(DWORD ms);

// Back to the handling the signals had before Signals_Install, the mark
// cleared; for tests.
void Signals_TEST_Reset();

}  // namespace zkr
