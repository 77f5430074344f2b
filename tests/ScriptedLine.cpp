/*
 * Plays the register's end of the line inside the driver's own calls. The script is a list of
 * steps with one cursor, next_, which only Write moves: a write uses up one expected frame, and
 * RunAnswers then sorts the steps behind it into buffers according to when their bytes should turn
 * up. Read and DiscardStaleInput take bytes from those buffers and move the virtual clock, so the
 * answers to a write must be queued before that write happens. Differences are collected as text
 * for Finish. The rest builds the frames that scripts are made of, in either formatting.
 */
#include "ScriptedLine.h"

#include <stdexcept>

#include "posix/Signals.h"

namespace zkr {

void VirtualClock::Pause(DWORD ms) {
  pauses_.push_back(ms);
  if (!Interrupted()) now_ += ms;
}

namespace {

// Passes every call on to a transport that someone else owns.
class BorrowedTransport : public ICommTransport {
 public:
  explicit BorrowedTransport(ICommTransport& t) : t_(t) {}
  void Open() override { t_.Open(); }
  void Close() override { t_.Close(); }
  void SetReadTimeout(int timeoutInMs) override { t_.SetReadTimeout(timeoutInMs); }
  bool Read(BYTE* block, WORD len) override { return t_.Read(block, len); }
  bool Write(const BYTE* block, WORD len) override { return t_.Write(block, len); }
  void DiscardStaleInput(bool awaitLateAnswer) override {
    t_.DiscardStaleInput(awaitLateAnswer);
  }
  DWORD StaleBytesDiscarded() const override { return t_.StaleBytesDiscarded(); }
  bool SkipsCrcCheck() const override { return t_.SkipsCrcCheck(); }

 private:
  ICommTransport& t_;
};

}  // namespace

ScriptedLine& ScriptedLine::Add(Step::Kind kind, const BUF& bytes) {
  steps_.push_back({kind, bytes});
  return *this;
}

// The owner of the returned pointer destroys only the wrapper, so a test can still examine the
// line after its link is gone.
std::unique_ptr<ICommTransport> ScriptedLine::Transport() {
  return std::make_unique<BorrowedTransport>(*this);
}

ScriptedLine& ScriptedLine::Expect(const BUF& frame) { return Add(Step::kExpect, frame); }

ScriptedLine& ScriptedLine::ExpectShortWrite(const BUF& frame) {
  return Add(Step::kShortWrite, frame);
}

ScriptedLine& ScriptedLine::Answer(const BUF& bytes) { return Add(Step::kAnswer, bytes); }

ScriptedLine& ScriptedLine::Late(const BUF& bytes) { return Add(Step::kLate, bytes); }

ScriptedLine& ScriptedLine::Soon(const BUF& bytes) { return Add(Step::kSoon, bytes); }

ScriptedLine& ScriptedLine::WithNextWrite(const BUF& bytes) {
  return Add(Step::kWithNextWrite, bytes);
}

ScriptedLine& ScriptedLine::BeforeNextWrite(const BUF& bytes) {
  return Add(Step::kBeforeNextWrite, bytes);
}

void ScriptedLine::Open() {
  open_ = true;
  ++opens_;
}

void ScriptedLine::Close() { open_ = false; }

// Leaves next_ on the next expected write or at the end. With the steps Expect, Answer, Answer,
// Expect, the first write leaves next_ at 3 and both answers joined in pending_, where a read cuts
// them by length and not by step.
void ScriptedLine::RunAnswers() {
  for (; next_ < steps_.size() && steps_[next_].kind != Step::kExpect &&
         steps_[next_].kind != Step::kShortWrite;
       ++next_) {
    const Step& step = steps_[next_];
    // Steps of one kind keep their order, but kinds do not keep theirs among each other: an Answer
    // queued behind a Late is still readable first.
    BUF& into = step.kind == Step::kAnswer            ? pending_
                : step.kind == Step::kLate            ? late_
                : step.kind == Step::kSoon            ? soon_
                : step.kind == Step::kBeforeNextWrite ? beforeNextWrite_
                                                      : withNextWrite_;
    into.AddBUF(step.bytes);
  }
}

bool ScriptedLine::Read(BYTE* block, WORD len) {
  if (!open_) problems_ += "read on a closed line\n";
  // Bytes a few milliseconds behind arrive while a read still waits.
  if (pending_.GetSize() < len) {
    // Only a read that is short gets these bytes. With 3 bytes pending, 2 soon and len 5 the read
    // succeeds; with 5 pending, the 2 stay behind for a drain or the next write.
    pending_.AddBUF(soon_);
    soon_ = BUF();
  }
  if (pending_.GetSize() >= len) {
    const BUF frame(pending_.Data(), len);
    pending_.RemoveAt(0, len);
    frame.CopyTo(block, len);
    events_.push_back({Event::kRead, clock_.NowMs(), HexOf(frame)});
    return true;
  }
  // Too few bytes: the read gives up after its time-out, with what came.
  const BUF part = pending_;
  // The part is used up by the failed read, so a later read cannot complete the frame with it.
  pending_ = BUF();
  if (part.GetSize() > 0) part.CopyTo(block, len);
  // The clock moves before the event is noted, so kTimedOut carries the time at which the read
  // gave up: 100 ms on after a cut frame, the whole read time-out after silence.
  clock_.Advance(DWORD(part.GetSize() > 0 ? interByteTimeoutMs : readTimeoutMs_));
  events_.push_back({Event::kTimedOut, clock_.NowMs(), HexOf(part)});
  // Added only after the part was taken, so late bytes never count towards the read that timed
  // out.
  pending_.AddBUF(late_);
  late_ = BUF();
  return false;
}

void ScriptedLine::DiscardStaleInput(bool awaitLateAnswer) {
  if (awaitLateAnswer) {
    // Counted before the check for an empty line, so a watch that finds nothing counts too.
    ++lateAnswerWaits_;
    pending_.AddBUF(soon_);
    soon_ = BUF();
  }
  // A line with nothing on it costs no quiet time and leaves no event.
  if (pending_.GetSize() == 0) return;
  events_.push_back({Event::kIgnored, clock_.NowMs(), HexOf(pending_)});
  staleBytes_ += pending_.GetSize();
  pending_ = BUF();
  // The event above has the time before the quiet time. Bytes dropped at 1000 by a write give
  // kIgnored at 1000 and kWritten at 3500.
  clock_.Advance(drainQuietTimeMs);
}

bool ScriptedLine::Write(const BYTE* block, WORD len) {
  if (!open_) problems_ += "write on a closed line\n";
  // Must come before the drain, which is to drop these bytes. The drain is called with false so
  // that soon_ survives it and lands in front of the new answers.
  pending_.AddBUF(beforeNextWrite_);
  beforeNextWrite_ = BUF();
  DiscardStaleInput(false);
  // What was on its way is in the line before the answers to this write.
  pending_.AddBUF(soon_);
  pending_.AddBUF(withNextWrite_);
  soon_ = BUF();
  withNextWrite_ = BUF();
  const BUF frame(block, len);
  const std::string hex = HexOf(frame);
  written_.push_back(hex);
  events_.push_back({Event::kWritten, clock_.NowMs(), hex});
  const std::string where = "write " + std::to_string(written_.size());
  // Past the end the write still succeeds but queues no answers, so the driver meets silence and
  // can give up by its own rules.
  if (next_ >= steps_.size()) {
    problems_ += where + ": [" + hex + "] after the end of the script\n";
    // A driver that never gives up would loop here for ever, on a clock that
    // costs nothing.
    if (++writesPastTheEnd_ == maxWritesPastTheEnd)
      throw std::logic_error(problems_ + "... the driver keeps writing");
    return true;
  }
  // The step is used up even when the frame differs, and its answers follow all the same, so one
  // wrong frame does not shift the rest of the script.
  const Step& step = steps_[next_++];
  if (step.bytes != frame)
    problems_ += where + ": expected [" + HexOf(step.bytes) + "], got [" + hex + "]\n";
  const bool through = step.kind != Step::kShortWrite;
  // The event was noted as kWritten before the step was known, and is still the last one here.
  if (!through) events_.back().kind = Event::kShortWritten;
  RunAnswers();
  return through;
}

// Steps are numbered from 0 here, while the write numbers in problems_ start at 1. Bytes left in
// any buffer count as a problem, even if every step ran.
std::string ScriptedLine::Finish() const {
  std::string problems = problems_;
  for (size_t i = next_; i < steps_.size(); ++i)
    problems += "step " + std::to_string(i) + " not reached: " +
                (steps_[i].kind == Step::kExpect || steps_[i].kind == Step::kShortWrite
                     ? "expected ["
                     : "answer [") +
                HexOf(steps_[i].bytes) + "]\n";
  if (pending_.GetSize() > 0 || late_.GetSize() > 0 || soon_.GetSize() > 0 ||
      withNextWrite_.GetSize() > 0 || beforeNextWrite_.GetSize() > 0)
    problems += "never read: [" + HexOf(pending_) + "][" + HexOf(late_) + "][" +
                HexOf(soon_) + "][" + HexOf(withNextWrite_) + "][" +
                HexOf(beforeNextWrite_) + "]\n";
  return problems;
}

// The search includes the event at index `from` itself; to find a repeat, pass the index behind
// the first match.
INT64 ScriptedLine::TimeOf(Event::Kind kind, const BUF& bytes, size_t from) const {
  const std::string hex = HexOf(bytes);
  for (size_t i = from; i < events_.size(); ++i)
    if (events_[i].kind == kind && events_[i].bytes == hex) return events_[i].atMs;
  return -1;
}

// ---- Frames of a scripted register ---------------------------------------

BUF StatusPayload(BYTE model, BYTE result, BYTE flags) {
  // The model goes into byte 0, the result into byte 2 and the flags into byte 3; the other twelve
  // bytes are fixed.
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

// Only the 7400 formatting tells this from ReadRequest, by 0xD0 in place of 0xD9. In the 6100
// formatting both give the same frame and networkId has no effect.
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
  // The length stays the same, so the driver reads a whole frame and only its check fails. Either
  // change is certain to alter the byte: 63 becomes 62, the letter '7' becomes '0' and '0' becomes
  // '1'.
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
  // The data frame is built only for the total it leaves in the formatter, which the EOF frame
  // then carries. A fresh formatter keeps other payloads out of that total.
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
