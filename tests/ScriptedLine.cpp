#include "ScriptedLine.h"

#include <stdexcept>

#include "posix/Signals.h"

namespace zkr {

void VirtualClock::Pause(DWORD ms) {
  pauses_.push_back(ms);
  if (!Interrupted()) now_ += ms;
}

ScriptedLine::ScriptedLine()
    : previousClock_(Clock_TEST_Replace(&clock_)),
      previousTransport_(
          CommChannel_TEST_ReplaceTransport(CommChannel_SerialPort, this)) {}

ScriptedLine::~ScriptedLine() {
  CommChannel_TEST_ReplaceTransport(CommChannel_SerialPort, previousTransport_);
  Clock_TEST_Replace(previousClock_);
}

ScriptedLine& ScriptedLine::Expect(const BUF& frame) {
  steps_.push_back({Step::kExpect, frame});
  return *this;
}

ScriptedLine& ScriptedLine::ExpectShortWrite(const BUF& frame) {
  steps_.push_back({Step::kShortWrite, frame});
  return *this;
}

ScriptedLine& ScriptedLine::Answer(const BUF& bytes) {
  steps_.push_back({Step::kAnswer, bytes});
  return *this;
}

ScriptedLine& ScriptedLine::Late(const BUF& bytes) {
  steps_.push_back({Step::kLate, bytes});
  return *this;
}

void ScriptedLine::Open() {
  open_ = true;
  ++opens_;
}

void ScriptedLine::Close() { open_ = false; }

void ScriptedLine::RunAnswers() {
  for (; next_ < steps_.size() &&
         (steps_[next_].kind == Step::kAnswer || steps_[next_].kind == Step::kLate);
       ++next_) {
    const Step& step = steps_[next_];
    (step.kind == Step::kAnswer ? pending_ : late_).AddBUF(step.bytes);
  }
}

bool ScriptedLine::Read(BYTE* block, WORD len) {
  if (!open_) problems_ += "read on a closed line\n";
  if (pending_.GetSize() >= len) {
    const BUF frame(pending_.Data(), len);
    pending_.RemoveAt(0, len);
    frame.CopyTo(block, len);
    events_.push_back({Event::kRead, clock_.NowMs(), HexOf(frame)});
    return true;
  }
  // Too few bytes: the read gives up after its time-out, with what came.
  const BUF part = pending_;
  pending_ = BUF();
  if (part.GetSize() > 0) part.CopyTo(block, len);
  clock_.Advance(DWORD(part.GetSize() > 0 ? interByteTimeoutMs : readTimeoutMs_));
  events_.push_back({Event::kTimedOut, clock_.NowMs(), HexOf(part)});
  pending_.AddBUF(late_);
  late_ = BUF();
  return false;
}

void ScriptedLine::DiscardStaleInput() {
  if (pending_.GetSize() == 0) return;
  events_.push_back({Event::kIgnored, clock_.NowMs(), HexOf(pending_)});
  staleBytes_ += pending_.GetSize();
  pending_ = BUF();
  clock_.Advance(drainQuietTimeMs);
}

bool ScriptedLine::Write(const BYTE* block, WORD len) {
  if (!open_) problems_ += "write on a closed line\n";
  DiscardStaleInput();
  const BUF frame(block, len);
  const std::string hex = HexOf(frame);
  written_.push_back(hex);
  events_.push_back({Event::kWritten, clock_.NowMs(), hex});
  const std::string where = "write " + std::to_string(written_.size());
  if (next_ >= steps_.size()) {
    problems_ += where + ": [" + hex + "] after the end of the script\n";
    // A driver that never gives up would loop here for ever, on a clock that
    // costs nothing.
    if (++writesPastTheEnd_ == maxWritesPastTheEnd)
      throw std::logic_error(problems_ + "... the driver keeps writing");
    return true;
  }
  const Step& step = steps_[next_++];
  if (step.bytes != frame)
    problems_ += where + ": expected [" + HexOf(step.bytes) + "], got [" + hex + "]\n";
  const bool through = step.kind != Step::kShortWrite;
  if (!through) events_.back().kind = Event::kShortWritten;
  RunAnswers();
  return through;
}

std::string ScriptedLine::Finish() const {
  std::string problems = problems_;
  for (size_t i = next_; i < steps_.size(); ++i)
    problems += "step " + std::to_string(i) + " not reached: " +
                (steps_[i].kind == Step::kExpect || steps_[i].kind == Step::kShortWrite
                     ? "expected ["
                     : "answer [") +
                HexOf(steps_[i].bytes) + "]\n";
  if (pending_.GetSize() > 0 || late_.GetSize() > 0)
    problems += "never read: [" + HexOf(pending_) + "][" + HexOf(late_) + "]\n";
  return problems;
}

INT64 ScriptedLine::TimeOf(Event::Kind kind, const BUF& bytes, size_t from) const {
  const std::string hex = HexOf(bytes);
  for (size_t i = from; i < events_.size(); ++i)
    if (events_[i].kind == kind && events_[i].bytes == hex) return events_[i].atMs;
  return -1;
}

// ---- Frames of a scripted register ---------------------------------------

BUF StatusPayload(BYTE model, BYTE result, BYTE flags) {
  return BytesOf({model, 0x00, result, flags, 0x00, 0x00, 0x01, 0x23, 0x00, 0x00, 0x00,
                  0x00, 0x00, 0x45, 0x60});
}

BUF Seq(WORD seq, const BUF& data) {
  BUF body;
  body.AddWORD(seq);
  body.AddBUF(data);
  return body;
}

BUF Wire::Bsy() const { return is7400() ? Response(BSY) : BytesOf({0x1B}); }

BUF Wire::Garbage() const { return is7400() ? HexBytes("D9 07 DE 42") : BytesOf({0x07}); }

BUF Wire::ReadRequest(BYTE cmd, BYTE networkId) const {
  return is7400() ? ProtocolFormatter_7400::BuildRequestFrame(0xD9, networkId, cmd)
                  : ProtocolFormatter_6100(false).BuildRequestFrame(cmd);
}

BUF Wire::SendRequest(BYTE cmd, BYTE networkId) const {
  return is7400() ? ProtocolFormatter_7400::BuildRequestFrame(0xD0, networkId, cmd)
                  : ProtocolFormatter_6100(false).BuildRequestFrame(cmd);
}

BUF Wire::Data(const BUF& payload) const {
  if (is7400()) return ProtocolFormatter_7400(false).BuildDataFrame(payload);
  return ProtocolFormatter_6100(false).BuildDataFrame(payload);
}

BUF Wire::CorruptData(const BUF& payload) const {
  BUF frame = Data(payload);
  if (is7400()) {
    frame[frame.GetSize() - 1] ^= 0x01;  // the sum byte
  } else {
    BYTE& letter = frame[frame.GetSize() - 2];  // the last check letter
    letter = letter == '0' ? '1' : '0';
  }
  return frame;
}

BUF Wire::Eof(const BUF& payload) const {
  if (is7400()) return ProtocolFormatter_7400(false).BuildEofFrame();
  ProtocolFormatter_6100 f(false);
  f.BuildDataFrame(payload);
  return f.BuildEofFrame();
}

BUF Wire::BadEof() const {
  return is7400() ? HexBytes("FF FF 00 03") : HexBytes("37 34 1B");
}

BUF Wire::Response(BYTE code) const {
  if (is7400()) return ProtocolFormatter_7400(false).BuildResponseFrame(code);
  return BytesOf({code});
}

}  // namespace zkr
