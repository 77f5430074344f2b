// Fault injection: scripted faults ("this fault on the n-th frame of this
// kind") and random faults at a rate from a seed, on the frames the register
// sends and on the frames it receives. Keeps the count of faults injected.
#pragma once

#include <string>

#include "base/Types.h"

namespace zkr::emu {

enum class FaultKind {
  None,
  Silence,
  Corrupt,
  Cut,
  Nak,
  Bsy,
  Delay,
  Stale,
  Lost,
  Dup,          // the frame twice: back to back, or the copy `delayMs` later
  Split,        // the frame in two pieces, `delayMs` apart
  Late,         // the frame just before a driver's time-out of `delayMs` runs out
  Noise,        // bytes that are no frame right behind the frame
  Restart,      // the register restarts instead and forgets its numbering
  DupHeld,      // the frame, and its copy once the driver next writes
  NoiseHeld,    // the frame, and noise once the driver next writes
  Zero,         // as many zero bytes as the frame has
  OldSeq,       // a status frame showing the number before the last
  RestartPrev,  // a restart that comes back with the numbering before the last
  Dead,         // the line dead for `delayMs`: nothing out, everything in lost
  Drop,         // one byte of the frame lost
  Insert,       // one zero byte inserted into the frame
  Baud,         // the frame as a receiver at half the baud rate reads it
};

enum class FaultTarget {
  Request,    // the answer to a request frame
  Data,       // the answer to a command data frame
  Eof,        // the answer to an EOF frame
  Status,     // the status data frame
  StatusEof,  // the EOF frame after the status
  InRequest,  // a request frame received
  InData,     // a command data frame received
  InEof,      // an EOF frame received
  InAnswer,   // the driver's answer to the status data or EOF frame
};

struct Fault {
  FaultKind kind = FaultKind::None;
  // Delay, Late, Dead: milliseconds; Split: the gap; Dup: how much later the
  // copy follows (0: back to back); Bsy: how long every request is refused
  // (0: this frame only); Cut: the bytes kept (0: all but the last).
  int delayMs = 0;
};

// The gap of a split frame unless the fault names one: well under the
// driver's shortest wait between two bytes (100 ms).
constexpr int defaultSplitGapMs = 40;
// How much earlier than the time-out of `late=MS` the frame goes out.
inline int LateDelayMs(int timeoutMs) { return timeoutMs - timeoutMs / 10; }

// Arms one scripted fault, KIND@TARGET[/CODE]:N, :N+ or :N*K. Counting of
// the target's frames starts when the fault is armed.
bool Faults_Arm(const std::string& spec, std::string& error);
// Random faults on every frame each way with probability `rate`, of the
// kinds listed ("silence,corrupt,cut,lost" when `kinds` is empty).
bool Faults_SetRandom(double rate, unsigned long long seed, const std::string& kinds,
                      std::string& error);
void Faults_Clear();

// The fault for the next frame of `target` that belongs to the exchange of
// command `code`; kind None for most frames. Counts the faults it hands out.
Fault Faults_Next(FaultTarget target, BYTE code);
long Faults_Injected();

const char* FaultKindName(FaultKind kind);
// The kind as a spec takes it: "split=40", "delay=400", "nak".
std::string FaultSpecKind(const Fault& fault);
const char* FaultTargetName(FaultTarget target);

}  // namespace zkr::emu
