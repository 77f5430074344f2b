// A register's side of the serial line for in-process link tests, in the
// test's own thread and on a virtual clock: it is the transport of the link a
// test makes, checks each frame the driver writes against a script, answers
// from the script, and lets a read that finds too few bytes time out at
// once by moving the clock on by the read time-out. Faults are script steps:
// silence, a cut frame, a late answer, a malformed or refused frame.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "ScriptedPeer.h"
#include "base/Buf.h"
#include "link/Clock.h"
#include "link/CommChannel.h"
#include "link/ProtocolFormatting.h"

namespace zkr {

// Time that passes only when the link waits: a pause, or a read that times
// out on the scripted line.
class VirtualClock : public IClock {
 public:
  INT64 NowMs() override { return now_; }
  // Recorded as asked; the time moves on by it unless a signal has arrived,
  // which cuts a pause of the real clock at once.
  void Pause(DWORD ms) override;
  void Advance(DWORD ms) { now_ += ms; }
  // Every pause asked for, in order.
  const std::vector<DWORD>& Pauses() const { return pauses_; }

 private:
  INT64 now_ = 0;
  std::vector<DWORD> pauses_;
};

class ScriptedLine : public ICommTransport {
 public:
  ScriptedLine() = default;
  ScriptedLine(const ScriptedLine&) = delete;
  ScriptedLine& operator=(const ScriptedLine&) = delete;

  // Script steps, in order. Expect: the driver's next write; a write that
  // differs is noted, and the script goes on. After it, the Answer and Late
  // steps up to the next Expect are what the register sends: Answer at once,
  // Late just after the driver's next read has timed out (so that it lies in
  // the line for the read or write after that). No answer is silence; part
  // of a frame is a cut frame.
  ScriptedLine& Expect(const BUF& frame);
  // The driver's next write, which does not get through whole: the write
  // reports failure, and the register sees nothing of it.
  ScriptedLine& ExpectShortWrite(const BUF& frame);
  ScriptedLine& Answer(const BUF& bytes);
  ScriptedLine& Late(const BUF& bytes);
  // Bytes the register sends a few milliseconds after the answers before
  // them (the real answer behind a copy of an earlier one): a read that the
  // earlier bytes satisfy does not see them, a drain that awaits a late
  // answer does, and otherwise they lie in the line before the answers to
  // the driver's next write.
  ScriptedLine& Soon(const BUF& bytes);
  // Bytes that come later than any wait for a late answer: they reach the
  // line while the driver's next write goes out.
  ScriptedLine& WithNextWrite(const BUF& bytes);
  // Bytes that come later than any wait for a late answer but before the
  // driver's next write, which drops them as stale input.
  ScriptedLine& BeforeNextWrite(const BUF& bytes);

  // "" when every step ran, every write was the one expected and the driver
  // read everything the register sent; else what went wrong.
  std::string Finish() const;

  // Every block the driver wrote, one hex string ("D0 01 B2 63 1A") each,
  // whether it got through or not.
  const std::vector<std::string>& Written() const { return written_; }

  // What happened on the line, in order, with the virtual time of each.
  struct Event {
    enum Kind { kWritten, kShortWritten, kRead, kTimedOut, kIgnored } kind;
    INT64 atMs;
    std::string bytes;  // hex; for kTimedOut the part that arrived
  };
  const std::vector<Event>& Events() const { return events_; }
  // The time of the first event of `kind` with `bytes` after event `from`;
  // -1 when there is none.
  INT64 TimeOf(Event::Kind kind, const BUF& bytes, size_t from = 0) const;

  VirtualClock& Clock() { return clock_; }
  // A transport for a link that goes to this line; the line outlives it.
  std::unique_ptr<ICommTransport> Transport();
  // The first-byte time-out in effect, as the link last set it.
  int ReadTimeoutMs() const { return readTimeoutMs_; }
  bool IsOpen() const { return open_; }
  int Opens() const { return opens_; }

  // The transport, as the channel calls it. A read waits the first-byte
  // time-out when nothing is there and the time between two bytes (100 ms,
  // as the serial port with its default settings) when part of the frame
  // is; a write first drops what the register sent and nobody read, as the
  // serial port does, and the port's quiet time of 2.5 s then passes. The
  // watch for a late answer takes no virtual time.
  void Open() override;
  void Close() override;
  void SetReadTimeout(int timeoutInMs) override { readTimeoutMs_ = timeoutInMs; }
  bool Read(BYTE* block, WORD len) override;
  bool Write(const BYTE* block, WORD len) override;
  void DiscardStaleInput(bool awaitLateAnswer) override;
  // How often the driver watched the line for a late answer.
  int LateAnswerWaits() const { return lateAnswerWaits_; }
  DWORD StaleBytesDiscarded() const override { return staleBytes_; }
  bool SkipsCrcCheck() const override { return false; }

  static constexpr int interByteTimeoutMs = 100;
  static constexpr int drainQuietTimeMs = 2500;

 private:
  struct Step {
    enum Kind {
      kExpect,
      kShortWrite,
      kAnswer,
      kLate,
      kSoon,
      kWithNextWrite,
      kBeforeNextWrite
    } kind;
    BUF bytes;
  };
  ScriptedLine& Add(Step::Kind kind, const BUF& bytes);
  // Runs the answers that follow an expected write.
  void RunAnswers();

  VirtualClock clock_;

  std::vector<Step> steps_;
  size_t next_ = 0;
  BUF pending_;  // sent by the register, not yet read
  BUF late_;     // to be sent once the driver's next read has timed out
  BUF soon_;     // on its way, a few milliseconds behind pending_
  BUF withNextWrite_;
  BUF beforeNextWrite_;
  int lateAnswerWaits_ = 0;
  DWORD staleBytes_ = 0;
  int readTimeoutMs_ = 0;
  bool open_ = false;
  int opens_ = 0;

  static constexpr int maxWritesPastTheEnd = 100;
  int writesPastTheEnd_ = 0;

  std::vector<std::string> written_;
  std::vector<Event> events_;
  std::string problems_;
};

// ---- Frames of a scripted register ---------------------------------------

// The worked example's status payload (15 bytes), with the model code, the
// result byte and the flags replaceable.
BUF StatusPayload(BYTE model, BYTE result = 0x00, BYTE flags = 0x70);
// A data frame's body: the sequence number, low byte first, then `data`.
BUF Seq(WORD seq, const BUF& data);

// The register's last number at the connection in most tests: the link
// numbers on one past the one after it, which wraps to 1 (65535 and 0 are
// never used), so that the first command goes out as number 1.
constexpr WORD kBeforeFirst = 65533;

constexpr BYTE MODEL_7400T_V2 = 4;
constexpr BYTE MODEL_4200T_V2 = 5;  // no journal flush time: the time-outs as set

// Frames as the register sends them and as the driver must send them, in
// one formatting, and the exchanges of a register that plays along, on
// either script (ScriptedLine, or ScriptedPeer on a pseudo-terminal).
class Wire {
 public:
  explicit Wire(ProtocolFormatting f) : f_(f) {}

  BUF Ack() const { return Response(ACK); }
  BUF Nak() const { return Response(NAK); }
  BUF Bsy() const;
  // A well-formed frame of the right size with a code that means nothing.
  BUF Garbage() const;
  BUF ReadRequest(BYTE cmd, BYTE networkId = 1) const;
  BUF SendRequest(BYTE cmd, BYTE networkId = 1) const;
  BUF Data(const BUF& payload) const;
  // The data frame of `payload` with its last check byte wrong.
  BUF CorruptData(const BUF& payload) const;
  // The EOF frame that follows the data frame `payload` (6100: its total).
  BUF Eof(const BUF& payload) const;
  // An EOF frame of the right size that does not parse.
  BUF BadEof() const;

  // The register answers one fiscal status read.
  template <typename Script>
  void StatusRead(Script& s, WORD seq, const BUF& payload) const {
    const BUF body = Seq(seq, payload);
    s.Expect(ReadRequest(0xD1)).Answer(Ack()).Answer(Data(body)).Expect(Ack());
    s.Answer(Eof(body)).Expect(Ack());
  }
  // The register accepts one command.
  template <typename Script>
  void Command(Script& s, BYTE cmd, WORD seq, const BUF& data) const {
    const BUF body = Seq(seq, data);
    s.Expect(SendRequest(cmd)).Answer(Ack()).Expect(Data(body)).Answer(Ack());
    s.Expect(Eof(body)).Answer(Ack());
  }
  // The register accepts the request of a command and answers its data frame
  // with `answer` (nothing when empty).
  template <typename Script>
  void CommandAnswered(Script& s, BYTE cmd, WORD seq, const BUF& data,
                       const BUF& answer) const {
    s.Expect(SendRequest(cmd)).Answer(Ack()).Expect(Data(Seq(seq, data)));
    if (answer.GetSize() > 0) s.Answer(answer);
  }

 private:
  bool is7400() const { return f_ == ProtocolFormatting_7400; }
  BUF Response(BYTE code) const;
  ProtocolFormatting f_;
};

}  // namespace zkr
