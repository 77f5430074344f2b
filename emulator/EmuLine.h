// The register's end of the serial line: a pseudo-terminal whose slave the
// driver opens. Reads the driver's bytes in chunks, writes the register's
// frames (paced like a real line when a baud rate is set), notices when the
// driver opens and closes the port, and meanwhile serves the control input
// on stdin and the stop signals.
#pragma once

#include <poll.h>

#include <functional>
#include <string>

#include "EmuFrames.h"
#include "EmuOptions.h"
#include "base/Buf.h"

namespace zkr::emu {

struct LineCounters {
  long framesIn = 0;
  long framesOut = 0;
  long bytesIn = 0;
  long bytesOut = 0;
};

// Opens the pseudo-terminal and returns the slave's path; "" with `error`
// set on failure. Installs the SIGTERM/SIGINT handlers.
std::string Line_Open(const EmuConfig& config, std::string& error);
void Line_Close();

// Called with every line that arrives on stdin (without its line end).
void Line_SetControlHandler(std::function<void(const std::string&)> handler);

// Further control input served whenever stdin is: `fill` gives up to `max`
// descriptors to poll, `serve` is called with them once one of them has
// something (see EmuControl).
void Line_SetControlSources(int (*fill)(pollfd* fds, int max),
                            void (*serve)(const pollfd* fds, int count));

bool Line_StopRequested();
// Grows by one every time the driver opens the port (a new session).
long Line_SessionCount();

enum class ReadStatus { Chunk, Timeout, Closed };

// Waits up to `firstByteMs` (-1: for ever) for the driver's next bytes and
// collects them until ChunkComplete says the frame is whole and no further
// byte is pending, or until the line has been quiet for the quiet time.
// Closed: the driver closed the port (only while a transfer is under way;
// the endless idle wait rides over closes) or a stop was requested.
ReadStatus Line_ReadChunk(BUF& chunk, int firstByteMs, Expect expect, int dataSize);

// Writes bytes to the driver, no earlier than the last byte read would have
// arrived and no faster than the line carries them. `isFrame` counts it.
void Line_Write(const BUF& bytes, bool isFrame);

// Bytes out of turn: written `ms` milliseconds from now, or as soon as the
// driver's next bytes arrive, while the register goes on with the exchange.
// One of each kind waits at a time (a newer one replaces it); the driver's
// closing the port drops them.
void Line_WriteAfter(const BUF& bytes, int ms);
void Line_WriteOnInput(const BUF& bytes);

// The line dead for `ms`: what the driver sends meanwhile is lost, and so is
// whatever waited out of turn. False when a stop was requested.
bool Line_Dead(int ms);

// Called right before the last byte of every write goes out (before the
// whole write on an unpaced line): what must be done before the driver has
// the whole frame.
void Line_SetBeforeLastByte(void (*hook)());

// Sleeps, serving control input; false when a stop was requested.
bool Line_Sleep(int ms);

// Calls `done` once the line is idle: no driver holds the port, everything it
// sent has been taken in and answered, and the terminal has been set back as
// a freshly plugged-in port, whether or not a session was seen on it. Whoever
// starts driver runs one after another waits for this between them, so that
// the next run never meets the settings of the last.
void Line_WhenIdle(void (*done)());

const LineCounters& Line_Counters();

}  // namespace zkr::emu
