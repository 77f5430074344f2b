// The device link's exchange rules, in-process against a scripted register
// on a virtual clock: every retry limit, pause and time-out is exact, and a
// lost answer costs no real time. The wire itself (the serial port under the
// link) is shown in EcrWireTest.cpp.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ScriptedLine.h"
#include "base/Commands.h"
#include "base/DriverException.h"
#include "base/Globals.h"
#include "fiscal/EcrDevice.h"
#include "link/CommChannel.h"
#include "link/ECR.h"
#include "link/ProtocolFormatting.h"
#include "posix/Signals.h"

using namespace zkr;

namespace {

// The fixture's settings. The pause after a NAK and the one after a
// malformed frame differ from each other and from their defaults, and so
// do the three time-outs, so that a pause taken for the other or a setting
// that is not read shows.
constexpr int kNakSleep = 70;
constexpr int kGarbageSleep = 1300;
constexpr int kTimeout = 200;  // CmdTimeout_Default; the model adds no flush time

// One connection's worth of test setup: a scripted register, the driver's
// configuration and its logs.
struct Link {
  explicit Link(ProtocolFormatting f = ProtocolFormatting_7400,
                const std::vector<std::string>& extraKeys = {}, bool fixtureKeys = true)
      : wire(f), driver(Keys(f, extraKeys, fixtureKeys)) {}
  ~Link() {
    try {
      if (ecr_) ecr_->Disconnect();
    } catch (const DriverException&) {
    }
  }

  // The link under test, made on first use with the settings the fixture's
  // configuration gives, the scripted line and its clock.
  EcrLink& Ecr() {
    if (!ecr_)
      ecr_ = std::make_unique<EcrLink>(
          EcrLinkSettings_FromConfig(driver.RunConfig(), driver.Log()), line.Transport(),
          line.Clock());
    return *ecr_;
  }

  static std::vector<std::string> Keys(ProtocolFormatting f,
                                       const std::vector<std::string>& extra,
                                       bool fixtureKeys) {
    std::vector<std::string> keys = {
        "ProtocolFormatting=" + std::to_string(int(f)),
        "StandardLog=1",
        "DbgErrorLog=2",
    };
    if (fixtureKeys)
      keys.insert(keys.end(), {
                                  "CmdTimeout_Default=" + std::to_string(kTimeout),
                                  "CmdTimeout_Tender=300",
                                  "CmdTimeout_Report=400",
                                  "NakSleepTime=" + std::to_string(kNakSleep),
                                  "GarbageSleepTime=" + std::to_string(kGarbageSleep),
                              });
    keys.insert(keys.end(), extra.begin(), extra.end());  // later keys win
    return keys;
  }

  // Scripts the two status reads of the connection, the first thing the
  // register sees; `seq` is the number of the last command it received.
  void ExpectConnect(WORD seq = kBeforeFirst, BYTE model = MODEL_4200T_V2) {
    for (int read = 0; read < 2; ++read) wire.StatusRead(line, seq, StatusPayload(model));
  }
  // Connects, and starts the clock's record of pauses afresh.
  void Connect() {
    Ecr().Connect();
    start = line.Events().size();
  }

  bool DbgHas(const std::string& text) const {
    auto lines = driver.DbgLines();
    return std::find(lines.begin(), lines.end(), text) != lines.end();
  }

  ScriptedLine line;
  Wire wire;
  InProcessDriver driver;
  size_t start = 0;  // the first event after the connection

 private:
  std::unique_ptr<EcrLink> ecr_;
};

// A SIGTERM taken by the driver's handlers, for the length of a test.
class SigtermArrived {
 public:
  SigtermArrived() {
    Signals_Install();
    raise(SIGTERM);
  }
  ~SigtermArrived() { Signals_TEST_Reset(); }
  SigtermArrived(const SigtermArrived&) = delete;
  SigtermArrived& operator=(const SigtermArrived&) = delete;
};

const char kInterrupted[] = "Interrupted by signal SIGTERM";

}  // namespace

// ---- Retries per fault kind -------------------------------------------------

namespace {

// Faults that the link retries, each up to its own limit.
enum class Fault {
  kRequestLost,   // no answer to a request (here the status read's)
  kDataNak,       // the command's data frame refused
  kDataGarbage,   // the command's data frame answered with a malformed frame
  kDataBusy,      // ... with BSY, which counts as malformed
  kDataLost,      // no answer to the command's data frame
  kBadDataFrame,  // the register's data frame malformed (status read)
  kBadEofFrame,   // the register's EOF frame malformed (status read)
};

struct FaultKind {
  Fault fault;
  const char* name;
  const char* limitKey;
  int pause;          // after each fault, ms
  int error;          // raised one past the limit
  const char* trace;  // in the debug log for each fault
};

const FaultKind kFaultKinds[] = {
    {Fault::kRequestLost, "request answer lost", "LostResponseRetryCount", 0, 150,
     "ECR response lost"},
    {Fault::kDataNak, "data frame refused", "NakRetryCount", kNakSleep, 151,
     "NAK received"},
    {Fault::kDataGarbage, "data frame answered with garbage", "GarbageRetryCount",
     kGarbageSleep, 151, "Garbage received"},
    {Fault::kDataBusy, "data frame answered busy", "GarbageRetryCount", kGarbageSleep,
     151, "Garbage received"},
    {Fault::kDataLost, "data frame answer lost", "LostResponseRetryCount", 0, 151,
     "ECR response lost"},
    {Fault::kBadDataFrame, "register's data frame malformed", "GarbageRetryCount",
     kGarbageSleep, 152, "Garbage recieved"},
    {Fault::kBadEofFrame, "register's EOF frame malformed", "GarbageRetryCount",
     kGarbageSleep, 152, "Garbage recieved"},
};

// The number in the status frames of the status-read faults.
constexpr WORD kStatusSeq = 7;

bool IsCommandFault(Fault f) {
  return f == Fault::kDataNak || f == Fault::kDataGarbage || f == Fault::kDataBusy ||
         f == Fault::kDataLost;
}

// Scripts `faults` faults of one kind and then, when `thenAccepted`, the
// exchange going through; returns the bytes of the faulty frame the driver
// reads (empty for a lost answer).
BUF ScriptFaults(Link& link, Fault fault, int faults, bool thenAccepted) {
  const Wire& w = link.wire;
  ScriptedLine& line = link.line;
  const BUF data = HexBytes("41");
  const BUF status = Seq(kStatusSeq, StatusPayload(MODEL_4200T_V2));
  switch (fault) {
    case Fault::kRequestLost:
      for (int i = 0; i < faults; ++i) line.Expect(w.ReadRequest(0xD1));
      if (thenAccepted) w.StatusRead(line, kStatusSeq, StatusPayload(MODEL_4200T_V2));
      return BUF();
    case Fault::kDataNak:
    case Fault::kDataGarbage:
    case Fault::kDataBusy:
    case Fault::kDataLost: {
      const BUF answer = fault == Fault::kDataNak       ? w.Nak()
                         : fault == Fault::kDataGarbage ? w.Garbage()
                         : fault == Fault::kDataBusy    ? w.Bsy()
                                                        : BUF();
      // Each attempt is followed by a status read that shows no error; every
      // attempt carries the command's one number. A lost answer is the
      // register's: it shows the command's number, so that a repeat is
      // dropped (showing the number before, it may have restarted).
      for (int i = 0; i < faults; ++i) {
        w.CommandAnswered(line, 0xB2, 1, data, answer);
        w.StatusRead(line, fault == Fault::kDataLost ? 1 : kBeforeFirst,
                     StatusPayload(MODEL_4200T_V2));
      }
      if (thenAccepted) w.Command(line, 0xB2, 1, data);
      return answer;
    }
    case Fault::kBadDataFrame:
      line.Expect(w.ReadRequest(0xD1)).Answer(w.Ack());
      for (int i = 0; i < faults; ++i) line.Answer(w.CorruptData(status)).Expect(w.Nak());
      if (thenAccepted)
        line.Answer(w.Data(status)).Expect(w.Ack()).Answer(w.Eof(status)).Expect(w.Ack());
      return w.CorruptData(status);
    case Fault::kBadEofFrame:
      line.Expect(w.ReadRequest(0xD1)).Answer(w.Ack()).Answer(w.Data(status));
      line.Expect(w.Ack());
      for (int i = 0; i < faults; ++i) line.Answer(w.BadEof()).Expect(w.Nak());
      if (thenAccepted) line.Answer(w.Eof(status)).Expect(w.Ack());
      return w.BadEof();
  }
  return BUF();
}

// How long after each faulty frame (or each read that timed out) the driver
// wrote its next frame.
std::vector<INT64> DelaysAfterFaults(const ScriptedLine& line, size_t from,
                                     const BUF& faulty) {
  const std::string hex = HexOf(faulty);
  const auto& events = line.Events();
  std::vector<INT64> delays;
  for (size_t i = from; i < events.size(); ++i) {
    const bool isFault =
        faulty.GetSize() == 0
            ? events[i].kind == ScriptedLine::Event::kTimedOut
            : events[i].kind == ScriptedLine::Event::kRead && events[i].bytes == hex;
    if (!isFault) continue;
    for (size_t j = i + 1; j < events.size(); ++j)
      if (events[j].kind == ScriptedLine::Event::kWritten) {
        delays.push_back(events[j].atMs - events[i].atMs);
        break;
      }
  }
  return delays;
}

}  // namespace

// Each fault kind up to exactly its limit is retried and the exchange goes
// through; one past it raises. The limits are the defaults (3) or set to 5
// by their configuration key; each pause lies between the fault and the
// driver's next frame and has its own length.
TEST(EcrExchangeTest, EveryFaultKindIsRetriedUpToItsLimitAndNoFurther) {
  for (ProtocolFormatting f : {ProtocolFormatting_7400, ProtocolFormatting_6100})
    for (const FaultKind& kind : kFaultKinds)
      for (int limit : {3, 5})
        for (int faults : {limit, limit + 1}) {
          const std::string name =
              std::string(kind.name) + ", formatting " + std::to_string(f) + ", limit " +
              std::to_string(limit) + ", " + std::to_string(faults) + " faults";
          std::vector<std::string> keys;
          if (limit != 3) keys.push_back(std::string(kind.limitKey) + "=5");
          Link link(f, keys);
          link.ExpectConnect();
          const bool accepted = faults <= limit;
          const BUF faulty = ScriptFaults(link, kind.fault, faults, accepted);
          link.Connect();
          const IoStatistics before = link.Ecr().Statistics();

          Raised r = Catch([&] {
            if (IsCommandFault(kind.fault))
              link.Ecr().SendCommand(0xB2, HexBytes("41"), true);
            else
              link.Ecr().TEST_UpdateEcrFiscalStatus();
          });
          EXPECT_EQ(r.code, accepted ? 0 : kind.error) << name << ": " << r.message;
          EXPECT_EQ(link.line.Finish(), "") << name;

          const std::vector<DWORD> pauses(kind.pause > 0 ? faults : 0, DWORD(kind.pause));
          EXPECT_EQ(link.line.Clock().Pauses(), pauses) << name;
          for (INT64 delay : DelaysAfterFaults(link.line, link.start, faulty))
            EXPECT_EQ(delay, kind.pause) << name << ": the pause before the next frame";

          const IoStatistics after = link.Ecr().Statistics();
          const int lost = after.lostRespCount - before.lostRespCount;
          switch (kind.fault) {
            case Fault::kRequestLost:
            case Fault::kDataLost:
              EXPECT_EQ(lost, 2 * faults) << name << ": transfer and exchange";
              break;
            case Fault::kDataNak:
              EXPECT_EQ(after.nakCount - before.nakCount, faults) << name;
              break;
            default:
              EXPECT_EQ(after.garbageCount - before.garbageCount, faults) << name;
              EXPECT_EQ(after.bsyCount, before.bsyCount) << name;
              break;
          }
          if (IsCommandFault(kind.fault)) {
            EXPECT_EQ(link.Ecr().OutFrameSeqNumber(), 2)
                << name << ": a number that went out is not used again";
          } else if (accepted) {
            EXPECT_EQ(link.Ecr().InFrameSeqNumber(), kStatusSeq) << name;
          }
          EXPECT_TRUE(link.DbgHas(kind.trace)) << name;
        }
}

TEST(EcrExchangeTest, RequestLostPastItsLimitWaitsOnlyTheReadTimeOuts) {
  Link link;
  link.ExpectConnect();
  for (int i = 0; i < 4; ++i) link.line.Expect(link.wire.ReadRequest(0xD1));
  link.Connect();
  const INT64 start = link.line.Clock().NowMs();
  const IoStatistics before = link.Ecr().Statistics();
  Raised r = Catch([&] { link.Ecr().TEST_UpdateEcrFiscalStatus(); });
  EXPECT_EQ(r.code, 150);
  EXPECT_EQ(r.message, "ECR response lost");
  EXPECT_EQ(link.line.Finish(), "");
  EXPECT_EQ(link.line.Clock().NowMs() - start, 4 * kTimeout);
  const IoStatistics after = link.Ecr().Statistics();
  EXPECT_EQ(after.framesSend - before.framesSend, 4);
  EXPECT_EQ(after.framesReceived, before.framesReceived);
  EXPECT_TRUE(link.DbgHas("ECR response lost"));
}

TEST(EcrExchangeTest, RefusedOrBusyRequestRaisesAtOnceAndGarbageIsAcceptance) {
  Link link;
  link.ExpectConnect();
  const Wire& w = link.wire;
  ScriptedLine& line = link.line;
  line.Expect(w.SendRequest(0xB2)).Answer(w.Bsy());
  line.Expect(w.SendRequest(0xB2)).Answer(w.Nak());
  // A malformed answer to the request: the data frame follows at once.
  line.Expect(w.SendRequest(0xB2)).Answer(w.Garbage());
  line.Expect(w.Data(Seq(1, HexBytes("41")))).Answer(w.Ack());
  // A refused EOF frame is logged; the status shows no error, so the
  // command is sent again under its number.
  line.Expect(w.Eof(Seq(1, HexBytes("41")))).Answer(w.Nak());
  w.StatusRead(line, 1, StatusPayload(MODEL_4200T_V2));
  w.Command(line, 0xB2, 1, HexBytes("41"));
  link.Connect();
  EcrDevice_Link ecr(link.Ecr());

  Raised busy = Catch([&] { link.Ecr().SendCommand(0xB2, HexBytes("41"), true); });
  EXPECT_EQ(busy.code, 101);
  EXPECT_EQ(busy.message, "ECR is busy or has incorrect network ID");
  EXPECT_FALSE(ecr.FiscalCommandSent()) << "a refused request sent nothing fiscal";
  EXPECT_TRUE(ecr.DoubtAfterFailure() == CommandDoubt::None) << "nothing of it ran";
  Raised refused = Catch([&] { link.Ecr().SendCommand(0xB2, HexBytes("41"), true); });
  EXPECT_EQ(refused.code, 102);
  EXPECT_EQ(refused.message, "ECR refused the request (NAK received)");
  EXPECT_TRUE(ecr.DoubtAfterFailure() == CommandDoubt::None) << "nothing of it ran";
  link.Ecr().SendCommand(0xB2, HexBytes("41"), true);
  EXPECT_EQ(line.Finish(), "");
  EXPECT_TRUE(ecr.FiscalCommandSent());
  IoStatistics s = link.Ecr().Statistics();
  EXPECT_EQ(s.bsyCount, 1);
  EXPECT_EQ(s.nakCount, 1);
  EXPECT_EQ(s.garbageCount, 1);
  EXPECT_EQ(link.Ecr().OutFrameSeqNumber(), 2);
  EXPECT_TRUE(line.Clock().Pauses().empty()) << "no pause for a request's answer";
  EXPECT_TRUE(link.DbgHas("BSY received"));
  EXPECT_TRUE(link.DbgHas("NAK received"));
  EXPECT_TRUE(link.DbgHas("Garbage received"));
  EXPECT_TRUE(link.DbgHas("Comunication error"));
}

// A fiscal command counts as sent once the register took its request,
// before its data frame: a data frame whose answer was lost may still have
// been run. Entering and leaving fiscal mode do not count.
TEST(EcrExchangeTest, OnlyAFiscalCommandCountsAsSentOnceItsRequestIsTaken) {
  for (bool fiscal : {false, true}) {
    Link link;
    link.ExpectConnect();
    link.wire.CommandAnswered(link.line, 0xB0, 1, BUF(), BUF());
    for (int i = 0; i < 4; ++i) link.line.Expect(link.wire.ReadRequest(0xD1));
    link.Connect();
    EcrDevice_Link ecr(link.Ecr());
    EXPECT_EQ(Catch([&] { link.Ecr().SendCommand(0xB0, BUF(), fiscal); }).code, 150);
    EXPECT_EQ(ecr.FiscalCommandSent(), fiscal);
    EXPECT_EQ(link.line.Finish(), "") << fiscal;
  }
}

TEST(EcrExchangeTest, LostFramesFromTheRegisterCountOnce) {
  struct Case {
    const char* name;
    bool dataArrives;  // else the register goes quiet after the request
  } cases[] = {{"data frame lost", false}, {"EOF frame lost", true}};
  for (const Case& c : cases) {
    Link link;
    link.ExpectConnect();
    const Wire& w = link.wire;
    const BUF body = Seq(kBeforeFirst, StatusPayload(MODEL_4200T_V2));
    link.line.Expect(w.ReadRequest(0xD1)).Answer(w.Ack());
    if (c.dataArrives) link.line.Answer(w.Data(body)).Expect(w.Ack());
    link.Connect();
    const IoStatistics before = link.Ecr().Statistics();
    Raised r = Catch([&] { link.Ecr().TEST_UpdateEcrFiscalStatus(); });
    EXPECT_EQ(r.code, 150) << c.name;
    EXPECT_EQ(link.Ecr().Statistics().lostRespCount - before.lostRespCount, 1) << c.name;
    EXPECT_EQ(link.line.Finish(), "") << c.name;
    EXPECT_TRUE(link.line.Clock().Pauses().empty()) << c.name;
  }
}

// A write that does not get through whole is a lost answer: counted twice
// for a frame of the driver's exchange (by the transfer and by the
// exchange), once for the driver's answer to a frame of the register, which
// is not sent again.
TEST(EcrExchangeTest, AWriteThatDoesNotGetThroughIsALostAnswer) {
  Link link;
  link.ExpectConnect();
  const Wire& w = link.wire;
  ScriptedLine& line = link.line;
  const BUF status = Seq(kBeforeFirst, StatusPayload(MODEL_4200T_V2));
  const BUF body = Seq(1, HexBytes("41"));
  // The status read's request, then the driver's answer to the data frame.
  line.ExpectShortWrite(w.ReadRequest(0xD1));
  line.Expect(w.ReadRequest(0xD1)).Answer(w.Ack()).Answer(w.Data(status));
  line.ExpectShortWrite(w.Ack()).Answer(w.Eof(status)).Expect(w.Ack());
  // The command's data frame, then its EOF frame: each leaves it in doubt.
  line.Expect(w.SendRequest(0xB2)).Answer(w.Ack()).ExpectShortWrite(w.Data(body));
  w.StatusRead(line, kBeforeFirst, StatusPayload(MODEL_4200T_V2));
  line.Expect(w.SendRequest(0xB2)).Answer(w.Ack()).Expect(w.Data(body)).Answer(w.Ack());
  line.ExpectShortWrite(w.Eof(body));
  w.StatusRead(line, 1, StatusPayload(MODEL_4200T_V2));
  w.Command(line, 0xB2, 1, HexBytes("41"));
  link.Connect();

  const IoStatistics before = link.Ecr().Statistics();
  link.Ecr().TEST_UpdateEcrFiscalStatus();
  IoStatistics s = link.Ecr().Statistics();
  EXPECT_EQ(s.lostRespCount - before.lostRespCount, 2 + 1);
  EXPECT_EQ(s.framesSend - before.framesSend, 2);
  link.Ecr().SendCommand(0xB2, HexBytes("41"), true);
  EXPECT_EQ(line.Finish(), "");
  s = link.Ecr().Statistics();
  EXPECT_EQ(s.lostRespCount - before.lostRespCount, 3 + 2 + 1);
  EXPECT_EQ(link.Ecr().OutFrameSeqNumber(), 2);
  EXPECT_TRUE(line.Clock().Pauses().empty());
}

TEST(EcrExchangeTest, LostAnswerThenStatusShowsTheCommandFailed) {
  struct Case {
    BYTE resultByte;
    int code;
    const char* message;
    bool commandFileAtFault;
  } cases[] = {
      {0x02, 202, "Journal paper end", false},
      {0x50, 250, "Fiscal command execution error", true},
  };
  Link link;
  link.ExpectConnect();
  const Wire& w = link.wire;
  WORD seq = 1;
  for (const Case& c : cases) {
    w.CommandAnswered(link.line, 0xB3, seq, HexBytes("01"), BUF());
    w.StatusRead(link.line, seq, StatusPayload(MODEL_4200T_V2, c.resultByte));
    ++seq;
  }
  link.Connect();
  seq = 1;
  for (const Case& c : cases) {
    Raised r = Catch([&] { link.Ecr().SendCommand(0xB3, HexBytes("01"), true); });
    EXPECT_EQ(r.code, c.code) << int(c.resultByte);
    EXPECT_EQ(r.message, c.message) << int(c.resultByte);
    EXPECT_EQ(r.commandFileAtFault, c.commandFileAtFault) << int(c.resultByte);
    ++seq;
    EXPECT_EQ(link.Ecr().OutFrameSeqNumber(), seq)
        << "the number of a command that reached the register is not used again";
  }
  EXPECT_EQ(link.line.Finish(), "");
}

// An error in the status settles a command only when it is the command's
// own: the register reports an error of an earlier command here, so the
// driver goes on trying, until its garbled answers pass the limit.
TEST(EcrExchangeTest, AnErrorOfAnEarlierCommandDoesNotSettleTheCommand) {
  Link link;
  link.ExpectConnect();
  const Wire& w = link.wire;
  for (int i = 0; i < 4; ++i) {
    w.CommandAnswered(link.line, 0xB2, 1, HexBytes("41"), w.Garbage());
    w.StatusRead(link.line, kBeforeFirst,
                 StatusPayload(MODEL_4200T_V2, i == 0 ? 0x00 : 0x02));
  }
  link.Connect();
  Raised r = Catch([&] { link.Ecr().SendCommand(0xB2, HexBytes("41"), true); });
  EXPECT_EQ(r.code, 151);
  EXPECT_EQ(r.message, "Send error");
  EXPECT_EQ(link.line.Finish(), "");
  EXPECT_EQ(link.Ecr().OutFrameSeqNumber(), 2) << "the register may have run number 1";
}

// After a late answer the driver can take an ACK that belonged to an earlier
// frame for its data frame's; the data frame's own answer then arrives as the
// EOF frame's. An EOF frame that is not acknowledged therefore proves nothing,
// and neither does the command's number in the status (the frame arrived,
// which says nothing of whether it ran): only an error in the status for
// that number settles it; otherwise the command is sent again under its
// number, which the register runs if it did not and drops if it did.
TEST(EcrExchangeTest, UnacknowledgedEofIsCheckedInTheStatus) {
  struct Case {
    const char* name;
    WORD statusSeq;  // the last command number the register received
    BYTE resultByte;
    int code;  // raised, or 0
    bool sentAgain;
  } cases[] = {
      {"the register shows its number", 1, 0x00, 0, true},
      {"the data frame never made it", kBeforeFirst, 0x00, 0, true},
      {"the register refused it", 1, 0x50, 250, false},
  };
  for (const Case& c : cases) {
    Link link;
    link.ExpectConnect();
    const Wire& w = link.wire;
    const BUF body = Seq(1, HexBytes("41"));
    link.line.Expect(w.SendRequest(0xB2)).Answer(w.Ack()).Expect(w.Data(body));
    link.line.Answer(w.Ack()).Expect(w.Eof(body)).Answer(w.Nak());
    w.StatusRead(link.line, c.statusSeq, StatusPayload(MODEL_4200T_V2, c.resultByte));
    if (c.sentAgain) w.Command(link.line, 0xB2, 1, HexBytes("41"));
    link.Connect();
    Raised r = Catch([&] { link.Ecr().SendCommand(0xB2, HexBytes("41"), true); });
    EXPECT_EQ(r.code, c.code) << c.name << ": " << r.message;
    EXPECT_EQ(link.line.Finish(), "") << c.name;
    EXPECT_EQ(link.Ecr().OutFrameSeqNumber(), 2) << c.name;
    EXPECT_TRUE(link.line.Clock().Pauses().empty()) << c.name;
  }
}

// A command whose outcome is in doubt is never counted as done: it is sent
// again under its own number. And a command that ends in an error once its
// data frame went out gives up its number, so that the next command (the
// error path's leaving fiscal mode) is not taken for its repeat.
TEST(EcrExchangeTest, DoubtfulAttemptsAreSentAgainAndTheirNumberIsNeverReused) {
  struct Case {
    const char* name;
    std::function<void(const Wire&, ScriptedLine&, const BUF&)> firstAttempt;
    int code;  // raised by the command, or 0
  } cases[] = {
      {"the answer to the EOF frame lost",
       [](const Wire& w, ScriptedLine& line, const BUF& body) {
         line.Expect(w.SendRequest(0xB2)).Answer(w.Ack()).Expect(w.Data(body));
         line.Answer(w.Ack()).Expect(w.Eof(body));
         w.StatusRead(line, 1, StatusPayload(MODEL_4200T_V2));
         w.Command(line, 0xB2, 1, HexBytes("41"));
       },
       0},
      // The ACK taken for the request may have been the late answer to its
      // first copy, and so on down the exchange.
      {"the answer to the request lost once, then every answer ACK",
       [](const Wire& w, ScriptedLine& line, const BUF&) {
         line.Expect(w.SendRequest(0xB2));
         w.Command(line, 0xB2, 1, HexBytes("41"));
         w.StatusRead(line, 1, StatusPayload(MODEL_4200T_V2));
         w.Command(line, 0xB2, 1, HexBytes("41"));
       },
       0},
      // The late answer lies in the line when the request goes out again, and
      // is thrown away before it.
      {"the answer to the request late, thrown away before the next",
       [](const Wire& w, ScriptedLine& line, const BUF&) {
         line.Expect(w.SendRequest(0xB2)).Late(w.Ack());
         w.Command(line, 0xB2, 1, HexBytes("41"));
         w.StatusRead(line, 1, StatusPayload(MODEL_4200T_V2));
         w.Command(line, 0xB2, 1, HexBytes("41"));
       },
       0},
      // As a register that answered the request late was seen to do: the
      // answer to the repeated request is taken for the data frame's, the
      // data frame's own (busy: not run) for the EOF frame's, and the
      // status shows the command's number all the same.
      {"a late answer to the request, the answers one frame behind",
       [](const Wire& w, ScriptedLine& line, const BUF& body) {
         line.Expect(w.SendRequest(0xB2));
         line.Expect(w.SendRequest(0xB2)).Answer(w.Ack()).Expect(w.Data(body));
         line.Answer(w.Ack()).Expect(w.Eof(body)).Answer(w.Bsy());
         w.StatusRead(line, 1, StatusPayload(MODEL_4200T_V2));
         w.Command(line, 0xB2, 1, HexBytes("41"));
       },
       0},
      // The late answer lies in the line when the status is asked for.
      {"the answer to the data frame late, then the status",
       [](const Wire& w, ScriptedLine& line, const BUF&) {
         w.CommandAnswered(line, 0xB2, 1, HexBytes("41"), BUF());
         line.Late(w.Ack());
         w.StatusRead(line, 1, StatusPayload(MODEL_4200T_V2));
         w.Command(line, 0xB2, 1, HexBytes("41"));
       },
       0},
      {"the answer to the data frame lost, then the status",
       [](const Wire& w, ScriptedLine& line, const BUF&) {
         w.CommandAnswered(line, 0xB2, 1, HexBytes("41"), BUF());
         for (int i = 0; i < 4; ++i) line.Expect(w.ReadRequest(0xD1));
       },
       150},
      {"the answer to the EOF frame lost, then the status",
       [](const Wire& w, ScriptedLine& line, const BUF& body) {
         line.Expect(w.SendRequest(0xB2)).Answer(w.Ack()).Expect(w.Data(body));
         line.Answer(w.Ack()).Expect(w.Eof(body));
         for (int i = 0; i < 4; ++i) line.Expect(w.ReadRequest(0xD1));
       },
       150},
      // A repeat's request is not sent again once its answer is lost: the
      // register may have restarted, and the status is read first.
      {"the second attempt's request lost, then the status for good",
       [](const Wire& w, ScriptedLine& line, const BUF&) {
         w.CommandAnswered(line, 0xB2, 1, HexBytes("41"), w.Nak());
         w.StatusRead(line, kBeforeFirst, StatusPayload(MODEL_4200T_V2));
         line.Expect(w.SendRequest(0xB2));
         for (int i = 0; i < 4; ++i) line.Expect(w.ReadRequest(0xD1));
       },
       150},
  };
  for (ProtocolFormatting f : {ProtocolFormatting_7400, ProtocolFormatting_6100})
    for (const Case& c : cases) {
      const std::string name = std::to_string(f) + " " + c.name;
      Link link(f);
      link.ExpectConnect();
      c.firstAttempt(link.wire, link.line, Seq(1, HexBytes("41")));
      // The next command, under the next number whatever happened.
      link.wire.Command(link.line, 0xB1, 2, BUF());
      link.Connect();
      Raised r = Catch([&] { link.Ecr().SendCommand(0xB2, HexBytes("41"), true); });
      EXPECT_EQ(r.code, c.code) << name << ": " << r.message;
      Raised next = Catch([&] { link.Ecr().SendCommand(0xB1, BUF(), false); });
      EXPECT_EQ(next.code, 0) << name << ": " << next.message;
      EXPECT_EQ(link.line.Finish(), "") << name;
      EXPECT_EQ(link.Ecr().OutFrameSeqNumber(), 3) << name;
    }
}

TEST(EcrExchangeTest, NumberingStartsAfterTheRegistersLastNumberAndWraps) {
  struct Case {
    WORD registerLast;
    WORD first;
    WORD second;
  } cases[] = {
      // The register executed command 1 in an earlier run: number 1 now would
      // be taken for a repeat and not printed, and so would 2 if the status
      // showed the number before the register's last one. Skipping one
      // costs nothing.
      {1, 3, 4},
      {65532, 65534, 1},
      {65533, 1, 2},
      {65534, 2, 3},
  };
  for (const Case& c : cases) {
    Link link;
    link.ExpectConnect(c.registerLast);
    link.wire.Command(link.line, 0xB2, c.first, HexBytes("41"));
    link.wire.Command(link.line, 0xB2, c.second, HexBytes("41"));
    link.Connect();
    EXPECT_EQ(link.Ecr().InFrameSeqNumber(), c.registerLast);
    link.Ecr().SendCommand(0xB2, HexBytes("41"), true);
    link.Ecr().SendCommand(0xB2, HexBytes("41"), true);
    EXPECT_EQ(link.line.Finish(), "") << c.registerLast;
  }
}

// ---- Status reads -----------------------------------------------------------

TEST(EcrStatusTest, DecodesTheFiscalStatusAndReadsItOnlyWhenStale) {
  Link link;
  const Wire& w = link.wire;
  link.ExpectConnect(kBeforeFirst, MODEL_7400T_V2);
  struct Case {
    BUF payload;
    BYTE result;
    BYTE keylock;
    bool fiscal;
    bool receipt;
    std::string receiptNumber;
    std::string subtotal;
  } cases[] = {
      {StatusPayload(MODEL_7400T_V2), 0, 2, true, true, "123", "45.60"},
      {StatusPayload(MODEL_7400T_V2, 0x03), 3, 2, true, true, "123", "45.60"},
      {StatusPayload(MODEL_7400T_V2, 0xFF), 50, 2, true, true, "123", "45.60"},
      {StatusPayload(MODEL_7400T_V2, 0x50, 0x01), 50, 0, false, false, "123", "45.60"},
      {StatusPayload(MODEL_7400T_V2, 0x99, 0x18), 99, 3, false, false, "123", "45.60"},
      {HexBytes("04 00 00 10 12 34 56 78 01 00 00 00 00 12 34"), 0, 2, false, false,
       "12345678", "-12.34"},
  };
  WORD seq = 1;
  for (const Case& c : cases) {
    w.Command(link.line, CMD_PRINT_COMMENT, seq, BUF(std::string("x")));
    w.StatusRead(link.line, seq, c.payload);
    ++seq;
  }

  link.Connect();
  const EcrSettings& settings = link.Ecr().Settings();
  EXPECT_EQ(settings.ecrType, EcrType_ZKR7400T);
  EXPECT_EQ(settings.fiscalProtocolVersion, 2);
  EXPECT_EQ(settings.language, 0);
  EXPECT_EQ(settings.printerLength, 36);
  EXPECT_EQ(settings.roundingType, ROUNDING_HALF_UP);
  EXPECT_FALSE(settings.cashierSystemOn);

  for (const Case& c : cases) {
    link.Ecr().SendCommand(CMD_PRINT_COMMENT, BUF(std::string("x")), true);
    // Two looks at the status after a command read the register once.
    const EcrStatus& status = link.Ecr().Status();
    link.Ecr().Status();
    const std::string name = HexOf(c.payload);
    EXPECT_EQ(status.lastCommandResultCode, c.result) << name;
    EXPECT_EQ(status.keylockPosition, c.keylock) << name;
    EXPECT_EQ(status.inFiscalMode, c.fiscal) << name;
    EXPECT_EQ(status.receiptInProgress, c.receipt) << name;
    EXPECT_EQ(status.receiptNumber.ToString(), c.receiptNumber) << name;
    EXPECT_EQ(status.subtotal.ToString(), c.subtotal) << name;
    // Settings are read once per connection: the cashier flag of the fourth
    // payload does not change them, and asking reads nothing.
    EXPECT_FALSE(link.Ecr().Settings().cashierSystemOn) << name;
  }
  EXPECT_EQ(link.line.Finish(), "");
}

TEST(EcrStatusTest, ModelCodesAndTheTimeOutsTheyGive) {
  struct Case {
    BYTE code;
    int error;
    EcrType type;
    BYTE version;
    BYTE printerLength;
    int timeouts[3];  // default, tender, report
  } cases[] = {
      {1, 0, EcrType_ZKR4200T, 1, 20, {4000, 30000, 30000}},
      {8, 0, EcrType_ZKR6100T, 2, 20, {10000, 36000, 36000}},
      {9, 103, EcrType_ZKR7400T, 0, 0, {0, 0, 0}},
  };
  for (const Case& c : cases) {
    Link link(ProtocolFormatting_7400, {}, false);  // the time-outs' defaults
    // A code the driver does not know refuses the presence check and the
    // settings read after it; a known one is read twice.
    link.ExpectConnect(kBeforeFirst, c.code);
    Raised r = Catch([&] { link.Ecr().Connect(); });
    EXPECT_EQ(link.line.Finish(), "") << int(c.code);
    EXPECT_EQ(r.code, c.error) << int(c.code) << " " << r.message;
    if (c.error) {
      EXPECT_EQ(r.message, "Unsupported ECR type");
      continue;
    }
    const EcrSettings& s = link.Ecr().Settings();
    EXPECT_EQ(s.ecrType, c.type) << int(c.code);
    EXPECT_EQ(s.fiscalProtocolVersion, c.version) << int(c.code);
    EXPECT_EQ(s.printerLength, c.printerLength) << int(c.code);
    EXPECT_EQ(link.Ecr().CmdTimeoutInMs(CmdType_Default), c.timeouts[0]) << int(c.code);
    EXPECT_EQ(link.Ecr().CmdTimeoutInMs(CmdType_Tender), c.timeouts[1]) << int(c.code);
    EXPECT_EQ(link.Ecr().CmdTimeoutInMs(CmdType_Report), c.timeouts[2]) << int(c.code);
    // The line waits the default time-out, flush time included, until a
    // command class asks for another.
    EXPECT_EQ(link.line.ReadTimeoutMs(), c.timeouts[0]) << int(c.code);
    link.Ecr().SetCmdTimeout(CmdType_Report);
    EXPECT_EQ(link.line.ReadTimeoutMs(), c.timeouts[2]) << int(c.code);
    link.Ecr().SetCmdTimeout(CmdType_Tender);
    EXPECT_EQ(link.line.ReadTimeoutMs(), c.timeouts[1]) << int(c.code);
    link.Ecr().SetCmdTimeout(CmdType_Default);
    EXPECT_EQ(link.line.ReadTimeoutMs(), c.timeouts[0]) << int(c.code);
  }
}

TEST(EcrStatusTest, PresenceCheckCountsOnlyLostFrames) {
  struct Case {
    const char* name;
    bool silent;  // else the register refuses every request
    int error;
    int requests;
  } cases[] = {
      {"silent register", true, 100, 1},
      {"refusing register", false, 102, 2},
  };
  for (const Case& c : cases) {
    Link link;
    for (int i = 0; i < c.requests; ++i) {
      link.line.Expect(link.wire.ReadRequest(0xD1));
      if (!c.silent) link.line.Answer(link.wire.Nak());
    }
    Raised r = Catch([&] { link.Ecr().Connect(); });
    EXPECT_EQ(link.line.Finish(), "") << c.name;
    EXPECT_EQ(r.code, c.error) << c.name << ": " << r.message;
    if (c.silent) {
      EXPECT_EQ(r.message, "ECR is missing or in OFF state");
    }
    IoStatistics s = link.Ecr().Statistics();
    EXPECT_EQ(s.lostRespCount, c.silent ? 2 : 0) << c.name;
    EXPECT_EQ(s.nakCount, c.silent ? 0 : 2) << c.name;
    // The presence check asks once; its own limit is not left behind.
    EXPECT_EQ(link.line.Clock().NowMs(), c.silent ? kTimeout : 0) << c.name;
  }
}

// ---- Settings and statistics ------------------------------------------------

// Every exchange key, set to a value that is not its default, changes what
// the link does; a key the link does not read under its name would leave
// the default and fail here.
TEST(EcrLinkTest, EveryExchangeKeyIsRead) {
  Link link(ProtocolFormatting_7400,
            {"NetworkID=261", "NakRetryCount=1", "NakSleepTime=11", "GarbageRetryCount=1",
             "GarbageSleepTime=13", "LostResponseRetryCount=1", "CmdTimeout_Default=17",
             "CmdTimeout_Tender=19", "CmdTimeout_Report=23"},
            false);
  const Wire& w = link.wire;
  ScriptedLine& line = link.line;
  const BUF status = Seq(kBeforeFirst, StatusPayload(MODEL_4200T_V2));
  // NetworkID: its low 8 bits in every request.
  auto statusRead = [&] {
    line.Expect(w.ReadRequest(0xD1, 5)).Answer(w.Ack()).Answer(w.Data(status));
    line.Expect(w.Ack()).Answer(w.Eof(status)).Expect(w.Ack());
  };
  statusRead();
  statusRead();
  // LostResponseRetryCount 1: a second lost answer to a request raises.
  line.Expect(w.ReadRequest(0xD1, 5));
  statusRead();
  line.Expect(w.ReadRequest(0xD1, 5)).Expect(w.ReadRequest(0xD1, 5));
  // NakRetryCount 1, NakSleepTime 11: the second refused data frame raises.
  for (int i = 0; i < 2; ++i) {
    line.Expect(w.SendRequest(0xB2, 5)).Answer(w.Ack());
    line.Expect(w.Data(Seq(1, HexBytes("41")))).Answer(w.Nak());
    statusRead();
  }
  // GarbageRetryCount 1, GarbageSleepTime 13, on a command and on a read.
  for (int i = 0; i < 2; ++i) {
    line.Expect(w.SendRequest(0xB2, 5)).Answer(w.Ack());
    line.Expect(w.Data(Seq(2, HexBytes("41")))).Answer(w.Garbage());
    statusRead();
  }
  line.Expect(w.ReadRequest(0xD1, 5)).Answer(w.Ack());
  line.Answer(w.CorruptData(status)).Expect(w.Nak());
  line.Answer(w.CorruptData(status)).Expect(w.Nak());
  link.Connect();

  EXPECT_EQ(line.ReadTimeoutMs(), 17);
  link.Ecr().SetCmdTimeout(CmdType_Tender);
  EXPECT_EQ(line.ReadTimeoutMs(), 19);
  link.Ecr().SetCmdTimeout(CmdType_Report);
  EXPECT_EQ(line.ReadTimeoutMs(), 23);
  link.Ecr().SetCmdTimeout(CmdType_Default);

  link.Ecr().TEST_UpdateEcrFiscalStatus();  // one lost answer is within the limit
  EXPECT_EQ(line.Clock().NowMs(), 17) << "the default time-out waited once";
  EXPECT_EQ(Catch([&] { link.Ecr().TEST_UpdateEcrFiscalStatus(); }).code, 150);
  EXPECT_EQ(Catch([&] { link.Ecr().SendCommand(0xB2, HexBytes("41"), true); }).code, 151);
  EXPECT_EQ(Catch([&] { link.Ecr().SendCommand(0xB2, HexBytes("41"), true); }).code, 151);
  EXPECT_EQ(Catch([&] { link.Ecr().TEST_UpdateEcrFiscalStatus(); }).code, 152);
  EXPECT_EQ(line.Finish(), "");
  EXPECT_EQ(line.Clock().Pauses(), (std::vector<DWORD>{11, 11, 13, 13, 13, 13}));
}

// Without any exchange key the limits are 3, the pauses 200 ms after a NAK
// and 2.5 s after a malformed frame, and the time-outs 4 s, 30 s and 30 s
// plus the model's journal flush time.
TEST(EcrLinkTest, DefaultsWithoutAnyKey) {
  Link link(ProtocolFormatting_7400, {}, false);
  const Wire& w = link.wire;
  ScriptedLine& line = link.line;
  link.ExpectConnect(kBeforeFirst, MODEL_7400T_V2);
  const BUF status = Seq(kBeforeFirst, StatusPayload(MODEL_7400T_V2));
  for (int i = 0; i < 4; ++i) {
    w.CommandAnswered(line, 0xB2, 1, HexBytes("41"), i % 2 ? w.Nak() : w.Garbage());
    w.StatusRead(line, kBeforeFirst, StatusPayload(MODEL_7400T_V2));
  }
  w.Command(line, 0xB2, 1, HexBytes("41"));
  line.Expect(w.ReadRequest(0xD1)).Answer(w.Ack());
  for (int i = 0; i < 3; ++i) line.Answer(w.CorruptData(status)).Expect(w.Nak());
  line.Answer(w.Data(status)).Expect(w.Ack()).Answer(w.Eof(status)).Expect(w.Ack());
  for (int i = 0; i < 3; ++i) line.Expect(w.ReadRequest(0xD1));
  w.StatusRead(line, 1, StatusPayload(MODEL_7400T_V2));
  link.Connect();

  EXPECT_EQ(line.ReadTimeoutMs(), 10000);
  link.Ecr().SetCmdTimeout(CmdType_Tender);
  EXPECT_EQ(line.ReadTimeoutMs(), 36000);
  link.Ecr().SetCmdTimeout(CmdType_Report);
  EXPECT_EQ(line.ReadTimeoutMs(), 36000);
  link.Ecr().SetCmdTimeout(CmdType_Default);

  link.Ecr().SendCommand(0xB2, HexBytes("41"), true);  // two garbage and two NAK answers
  link.Ecr().TEST_UpdateEcrFiscalStatus();             // three bad frames
  const INT64 before = line.Clock().NowMs();
  link.Ecr().TEST_UpdateEcrFiscalStatus();  // three lost answers
  EXPECT_EQ(line.Clock().NowMs() - before, 3 * 10000);
  EXPECT_EQ(line.Finish(), "");
  EXPECT_EQ(line.Clock().Pauses(),
            (std::vector<DWORD>{2500, 200, 2500, 200, 2500, 2500, 2500}));
}

TEST(EcrLinkTest, StatisticsLine) {
  {
    Link link;
    link.ExpectConnect();
    link.Connect();
    link.Ecr().Disconnect();
    EXPECT_FALSE(link.line.IsOpen());
    const std::string line = "I/O statistics : OUT frames = 6, IN frames = 6";
    EXPECT_EQ(LastOf(link.driver.StdLines()), line);
    EXPECT_EQ(LastOf(link.driver.DbgLines()), line);
    EXPECT_EQ(link.Ecr().Statistics().framesSend, 0) << "reset after logging";
  }
  Link link;
  link.ExpectConnect();
  const Wire& w = link.wire;
  const BUF data = HexBytes("41");
  link.line.Expect(w.SendRequest(0xB2)).Answer(w.Bsy());
  link.line.Expect(w.SendRequest(0xB2)).Answer(w.Garbage());
  link.line.Expect(w.Data(Seq(1, data))).Answer(w.Nak());
  w.StatusRead(link.line, kBeforeFirst, StatusPayload(MODEL_4200T_V2));
  w.Command(link.line, 0xB2, 1, data);
  link.line.Expect(w.ReadRequest(0xD1));  // lost once
  w.StatusRead(link.line, 1, StatusPayload(MODEL_4200T_V2));
  link.Connect();
  EXPECT_EQ(Catch([&] { link.Ecr().SendCommand(0xB2, data, true); }).code, 101);
  link.Ecr().SendCommand(0xB2, data, true);
  link.Ecr().TEST_UpdateEcrFiscalStatus();
  EXPECT_EQ(link.line.Finish(), "");

  const std::string line =
      "I/O statistics : OUT frames = 19, IN frames = 18, BSY = 1, NAK = 1, LOST = 2, "
      "GARB = 1";
  link.Ecr().Disconnect();
  EXPECT_EQ(LastOf(link.driver.StdLines()), line);
}

// The configuration picks the transport: Ethernet only with both of its
// keys, which cannot be served here, and a transport that cannot be served
// fails at the connection; a formatting the link cannot build frames in is
// refused before any transport is made.
TEST(EcrLinkTest, ConfigurationPicksTheTransport) {
  struct Case {
    std::vector<std::string> keys;
    CommChannelType channel;
    int code;
    std::string message;
  } cases[] = {
      {{"ProtocolFormatting=2"},
       CommChannel_SerialPort,
       3,
       "INI-file contains unknown ProtocolFormatting value : 2"},
      {{"IpAddress=10.0.0.1", "UdpPort=5000"},
       CommChannel_Ethernet,
       50,
       "Ethernet support not implemented"},
      // An IpAddress without UdpPort still means the serial port.
      {{"IpAddress=10.0.0.1"},
       CommChannel_SerialPort,
       3,
       "Serial port number is missing"},
  };
  for (const Case& c : cases) {
    Link link(ProtocolFormatting_7400, c.keys);
    const Config& config = link.driver.RunConfig();
    EXPECT_EQ(CommChannel_Configured(config), c.channel) << c.keys[0];
    RealClock clock;
    Raised r = Catch([&] {
      EcrLink ecr(EcrLinkSettings_FromConfig(config, link.driver.Log()),
                  CommChannel_MakeTransport(CommChannel_Configured(config), config,
                                            link.driver.Log()),
                  clock);
      ecr.Connect();
    });
    EXPECT_EQ(r.code, c.code) << c.keys[0];
    EXPECT_EQ(r.message, c.message) << c.keys[0];
  }
  // The checksum rule is the transport's: a datagram arrives whole, a serial
  // line may garble a byte.
  EXPECT_TRUE(CommChannel_MakeTransport(CommChannel_Ethernet, Config(), nullptr)
                  ->SkipsCrcCheck());
  EXPECT_FALSE(CommChannel_MakeTransport(CommChannel_SerialPort, Config(), nullptr)
                   ->SkipsCrcCheck());
  EXPECT_EQ(CommChannel_MakeTransport(CommChannelType(2), Config(), nullptr), nullptr);
}

// ---- After a signal ---------------------------------------------------------

TEST(EcrAfterSignalTest, OnlyLeavingFiscalModeStillGoesOut) {
  Link link;
  link.ExpectConnect();
  link.wire.Command(link.line, CMD_EXIT_FISCAL_MODE, 1, BUF());
  link.Connect();
  EcrDevice_Link ecr(link.Ecr());
  SigtermArrived signal;
  for (BYTE cmd : {CMD_ENTER_FISCAL_MODE, CMD_PRINT_COMMENT, CMD_TENDER}) {
    Raised r = Catch([&] {
      link.Ecr().SendCommand(cmd, HexBytes("01"), cmd != CMD_ENTER_FISCAL_MODE);
    });
    EXPECT_EQ(r.code, 50) << int(cmd);
    EXPECT_EQ(r.message, kInterrupted) << int(cmd);
  }
  EXPECT_FALSE(ecr.FiscalCommandSent()) << "nothing fiscal went out";
  link.Ecr().SendCommand(CMD_EXIT_FISCAL_MODE, BUF(), false);
  EXPECT_EQ(link.line.Finish(), "") << "nothing but the one command arrived";
}

// Leaving fiscal mode on the way out gets one attempt: whatever went wrong
// with it, the status says whether it arrived, and it is not sent again.
// (That the real pause is cut is shown on the wire.)
TEST(EcrAfterSignalTest, AnAttemptThatFailsIsNotRepeated) {
  struct Case {
    const char* name;
    bool answered;  // the data frame gets `answer`, else no answer at all
    bool nak;       // NAK, else a malformed answer
  } cases[] = {
      {"refused", true, true},
      {"malformed answer", true, false},
      {"no answer", false, false},
  };
  for (const Case& c : cases) {
    Link link;
    link.ExpectConnect();
    const Wire& w = link.wire;
    const BUF answer = !c.answered ? BUF() : c.nak ? w.Nak() : w.Garbage();
    w.CommandAnswered(link.line, CMD_EXIT_FISCAL_MODE, 1, BUF(), answer);
    w.StatusRead(link.line, kBeforeFirst, StatusPayload(MODEL_4200T_V2));
    link.Connect();
    SigtermArrived signal;
    Raised r = Catch([&] { link.Ecr().SendCommand(CMD_EXIT_FISCAL_MODE, BUF(), false); });
    EXPECT_EQ(r.code, 50) << c.name;
    EXPECT_EQ(r.message, kInterrupted) << c.name;
    EXPECT_EQ(link.line.Finish(), "") << c.name;
  }
}

TEST(EcrAfterSignalTest, AStatusReadGetsOneTryAndASilentRegisterNoMore) {
  Link link;
  link.ExpectConnect();
  const Wire& w = link.wire;
  // A damaged status frame is refused once, and not read again.
  const BUF body = Seq(kBeforeFirst, StatusPayload(MODEL_4200T_V2));
  link.line.Expect(w.ReadRequest(0xD1)).Answer(w.Ack()).Answer(w.CorruptData(body));
  link.line.Expect(w.Nak());
  // A request without an answer is not repeated.
  link.line.Expect(w.ReadRequest(0xD1));
  link.Connect();
  SigtermArrived signal;
  for (int i = 0; i < 3; ++i) {
    Raised r = Catch([&] { link.Ecr().TEST_UpdateEcrFiscalStatus(); });
    EXPECT_EQ(r.code, 50) << "read " << i;
    EXPECT_EQ(r.message, kInterrupted) << "read " << i;
  }
  // The third read found the register silent after the signal and did not
  // ask it at all.
  EXPECT_EQ(link.line.Finish(), "");
}

// Answers out of turn. A register's answer that comes twice, or late, puts
// the driver's reading out of step with the frames it sends: the ACK it takes
// for a frame may be an earlier frame's, while the frame's own answer is
// still to come. What shows it: bytes waiting once the last answer of a
// command is in, or a malformed answer to a request. Either puts the command
// in doubt, and the status read settles it.
TEST(EcrStaleAnswerTest, AnAnswerOutOfTurnPutsTheCommandInDoubt) {
  for (ProtocolFormatting f : {ProtocolFormatting_7400, ProtocolFormatting_6100}) {
    SCOPED_TRACE(f);
    // The EOF frame's ACK with the command's own refusal right behind it:
    // the ACKs were earlier frames'. The register shows the last command,
    // so the command is sent again under its number.
    {
      Link link(f);
      link.ExpectConnect(5);
      const Wire& w = link.wire;
      const BUF body = Seq(7, HexBytes("41"));
      BUF ackThenGarbage = w.Ack();
      ackThenGarbage.AddBUF(w.Garbage());
      link.line.Expect(w.SendRequest(0xB3)).Answer(w.Ack()).Expect(w.Data(body));
      link.line.Answer(w.Ack()).Expect(w.Eof(body)).Answer(ackThenGarbage);
      // The status request comes once the line has been quiet for the drain.
      const BUF status = Seq(6, StatusPayload(MODEL_4200T_V2));
      link.line.Expect(w.ReadRequest(0xD1)).Answer(w.Ack()).Answer(w.Data(status));
      link.line.Expect(w.Ack()).Answer(w.Eof(status)).Expect(w.Ack());
      w.Command(link.line, 0xB3, 7, HexBytes("41"));
      link.Connect();
      link.Ecr().SendCommand(0xB3, HexBytes("41"), true);
      EXPECT_EQ(link.line.Finish(), "");
      EXPECT_EQ(link.Ecr().OutFrameSeqNumber(), 8);
      EXPECT_TRUE(link.DbgHas("Answers may belong to earlier frames"));
    }
    // A malformed answer to a request may be the late answer to the last
    // command's data frame, which was then counted done although the
    // register refused it: before this command's data frame goes out, the
    // status is asked and the last command is sent again under its own
    // number (the register drops it if it ran). A status with a number the
    // register cannot hold means its numbering is not this driver's any
    // more: nothing is sent again, and numbering goes on above both numbers.
    struct Case {
      const char* name;
      WORD shown;
      int code;
      WORD next;
    } cases[] = {
        {"the register shows the number before the last command", 6, 0, 9},
        {"the register shows a number it cannot hold", 4, 153, 10},
    };
    for (const Case& c : cases) {
      Link link(f);
      link.ExpectConnect(5);
      const Wire& w = link.wire;
      w.Command(link.line, 0xB3, 7, HexBytes("41"));
      link.line.Expect(w.SendRequest(0xB3)).Answer(w.Garbage());
      w.StatusRead(link.line, c.shown, StatusPayload(MODEL_4200T_V2));
      if (c.code == 0) {
        w.Command(link.line, 0xB3, 7, HexBytes("41"));
        w.Command(link.line, 0xB3, 8, HexBytes("42"));
      }
      link.Connect();
      link.Ecr().SendCommand(0xB3, HexBytes("41"), true);
      Raised r = Catch([&] { link.Ecr().SendCommand(0xB3, HexBytes("42"), true); });
      EXPECT_EQ(r.code, c.code) << c.name << ": " << r.message;
      EXPECT_EQ(link.line.Finish(), "") << c.name;
      EXPECT_EQ(link.Ecr().OutFrameSeqNumber(), c.next) << c.name;
      EXPECT_TRUE(link.DbgHas("The last command may not have run")) << c.name;
      // Raised while the command before was in doubt again: that one is
      // left unsettled, this one never went out.
      if (c.code != 0) {
        EXPECT_TRUE(EcrDevice_Link(link.Ecr()).DoubtAfterFailure() ==
                    CommandDoubt::Previous)
            << c.name;
      }
    }
  }
}

// The register may show any number it held before the command in doubt: the
// last command settled, and those that ended in an error after their data
// frame went out (their numbers are given up). Only another number means
// that it lost its numbering.
TEST(EcrStaleAnswerTest, NumbersGivenUpAfterErrorsAreStillTheRegisters) {
  Link link(ProtocolFormatting_7400, {"GarbageRetryCount=0"});
  link.ExpectConnect(5);
  const Wire& w = link.wire;
  // Command 7: its data frame is answered garbled and the status shows 6;
  // with no garbled answer tolerated it ends in "Send error" and 7 is given
  // up.
  w.CommandAnswered(link.line, 0xB3, 7, HexBytes("41"), w.Garbage());
  w.StatusRead(link.line, 6, StatusPayload(MODEL_4200T_V2));
  // Command 8, the same: the register still shows 6, which is its own.
  w.CommandAnswered(link.line, 0xB3, 8, HexBytes("42"), w.Garbage());
  w.StatusRead(link.line, 6, StatusPayload(MODEL_4200T_V2));
  link.Connect();
  EXPECT_EQ(Catch([&] { link.Ecr().SendCommand(0xB3, HexBytes("41"), true); }).code, 151);
  EXPECT_EQ(Catch([&] { link.Ecr().SendCommand(0xB3, HexBytes("42"), true); }).code, 151);
  EXPECT_EQ(link.line.Finish(), "");
  EXPECT_EQ(link.Ecr().OutFrameSeqNumber(), 9);
}

// ---- Schedules of answers lost, garbled, duplicated or out of turn -----------
//
// Each is a schedule that real lines and registers produce; each must end in
// every command run exactly once, or in an error that says so.

namespace {

// A status payload with the receipt open and the subtotal given as the
// seven BCD bytes of its cents ("00 00 00 00 00 12 50" for 12.50), and the
// flags given (0x70: fiscal mode, receipt open, keylock REG).
BUF StatusWithSubtotal(const std::string& bcd, BYTE flags = 0x70) {
  BUF p = StatusPayload(MODEL_4200T_V2, 0x00, flags);
  const BUF cents = HexBytes(bcd);
  for (DWORD i = 0; i < 7; ++i) p[8 + i] = cents[i];
  return p;
}

constexpr BYTE kItem = CMD_DEPT_SALE;

}  // namespace

// Copies of the requests' answers, each real answer a few milliseconds
// behind its copy: the driver reads one answer behind, and the second
// item's refused data frame would be taken for its EOF frame's answer. The
// wait for a late answer after the EOF frame shows each item in doubt, and
// each goes again under its own number.
TEST(EcrOutOfTurnTest, CopiedRequestAnswersWithTheRealAnswersBehind) {
  for (ProtocolFormatting f : {ProtocolFormatting_7400, ProtocolFormatting_6100}) {
    SCOPED_TRACE(f);
    Link link(f);
    link.ExpectConnect(5);
    const Wire& w = link.wire;
    ScriptedLine& line = link.line;
    const BUF a = Seq(7, HexBytes("41"));
    const BUF b = Seq(8, HexBytes("42"));
    // Item 7: every answer one behind; the EOF frame's own answer is late.
    line.Expect(w.SendRequest(kItem)).Answer(w.Ack()).Soon(w.Ack());
    line.Expect(w.Data(a)).Soon(w.Ack());
    line.Expect(w.Eof(a)).Soon(w.Ack());
    w.StatusRead(line, 7, StatusPayload(MODEL_4200T_V2));
    w.Command(line, kItem, 7, HexBytes("41"));  // dropped by the register: a repeat
    // Item 8: the same, and the register refused its data frame.
    line.Expect(w.SendRequest(kItem)).Answer(w.Ack()).Soon(w.Ack());
    line.Expect(w.Data(b)).Soon(w.Garbage());
    line.Expect(w.Eof(b)).Soon(w.Ack());
    w.StatusRead(line, 7, StatusPayload(MODEL_4200T_V2));
    w.Command(line, kItem, 8, HexBytes("42"));
    link.Connect();
    link.Ecr().SendCommand(kItem, HexBytes("41"), true);
    link.Ecr().SendCommand(kItem, HexBytes("42"), true);
    EXPECT_EQ(line.Finish(), "");
    EXPECT_EQ(link.Ecr().OutFrameSeqNumber(), 9);
    // After each EOF frame's ACK (three), and before each status read after
    // a doubt (two).
    EXPECT_EQ(line.LateAnswerWaits(), 5);
  }
}

// The refused data frame's answer comes later still, later than the wait
// for a late answer after the EOF frame: in the next command's request slot,
// or just before that request goes out, which drops it as stale input.
// Either puts the command before in doubt, and it is settled under its own
// number before the next data frame goes out.
TEST(EcrOutOfTurnTest, AnAnswerOutOfTurnAtTheNextRequestSettlesTheCommandBefore) {
  for (ProtocolFormatting f : {ProtocolFormatting_7400, ProtocolFormatting_6100}) {
    SCOPED_TRACE(f);
    for (bool dropped : {false, true}) {
      SCOPED_TRACE(dropped ? "dropped by the next write" : "in the next request slot");
      Link link(f);
      link.ExpectConnect(5);
      const Wire& w = link.wire;
      ScriptedLine& line = link.line;
      const BUF a = Seq(7, HexBytes("41"));
      // The request's answer twice, each copy coming as the next frame goes
      // out: the data frame and the EOF frame take the copies for their
      // answers. The data frame's own answer (refused) and the EOF frame's
      // come after the wait for a late answer.
      BUF refusedThenNak = w.Garbage();
      refusedThenNak.AddBUF(w.Nak());
      line.Expect(w.SendRequest(kItem)).Answer(w.Ack()).Soon(w.Ack());
      line.Expect(w.Data(a)).Soon(w.Ack());
      line.Expect(w.Eof(a));
      if (dropped)
        line.BeforeNextWrite(refusedThenNak);
      else
        line.WithNextWrite(refusedThenNak);
      line.Expect(w.SendRequest(kItem)).Answer(w.Ack());
      w.StatusRead(line, 5, StatusPayload(MODEL_4200T_V2));
      w.Command(line, kItem, 7, HexBytes("41"));
      w.Command(line, kItem, 8, HexBytes("42"));
      link.Connect();
      link.Ecr().SendCommand(kItem, HexBytes("41"), true);
      Raised r = Catch([&] { link.Ecr().SendCommand(kItem, HexBytes("42"), true); });
      EXPECT_EQ(r.code, 0) << r.message;
      EXPECT_EQ(line.Finish(), "");
      EXPECT_TRUE(link.DbgHas("The last command may not have run"));
    }
  }
}

// Status frames that pass the check bytes but cannot be the register's are
// refused like garbled ones, and the register sends its frame again: all
// zero bytes (in the 7400 formatting their check bytes add up), another
// model than at the connection, or stray bytes right behind the frame.
TEST(EcrOutOfTurnTest, AStatusFrameThatCannotBeTheRegistersIsRefused) {
  for (ProtocolFormatting f : {ProtocolFormatting_7400, ProtocolFormatting_6100}) {
    SCOPED_TRACE(f);
    const Wire w(f);
    const BUF status = Seq(kBeforeFirst, StatusPayload(MODEL_4200T_V2));
    const BUF zeros(std::string(w.Data(status).GetSize(), '\0'));
    BUF stray = w.Data(status);
    stray.AddBUF(w.Ack());
    struct Case {
      const char* name;
      BUF refused;
      bool atConnection;
    } cases[] = {
        {"zero bytes at the connection", zeros, true},
        {"zero bytes later", zeros, false},
        {"another model", w.Data(Seq(kBeforeFirst, StatusPayload(MODEL_7400T_V2))),
         false},
        {"stray bytes behind it", stray, false},
    };
    for (const Case& c : cases) {
      Link link(f);
      ScriptedLine& line = link.line;
      auto refusedThenGood = [&] {
        line.Expect(w.ReadRequest(0xD1)).Answer(w.Ack()).Answer(c.refused);
        line.Expect(w.Nak()).Answer(w.Data(status)).Expect(w.Ack());
        line.Answer(w.Eof(status)).Expect(w.Ack());
      };
      if (c.atConnection) {
        refusedThenGood();
        w.StatusRead(line, kBeforeFirst, StatusPayload(MODEL_4200T_V2));
      } else {
        link.ExpectConnect();
        refusedThenGood();
      }
      link.Connect();
      if (!c.atConnection) link.Ecr().TEST_UpdateEcrFiscalStatus();
      EXPECT_EQ(line.Finish(), "") << c.name;
      EXPECT_EQ(link.Ecr().Settings().ecrType, EcrType_ZKR4200T) << c.name;
      EXPECT_EQ(link.Ecr().Settings().fiscalProtocolVersion, 2) << c.name;
      EXPECT_EQ(link.Ecr().Statistics().garbageCount, 1) << c.name;
    }
  }
}

// A register that shows 0 may have run the command and restarted: a 0
// shown again is no evidence that nothing arrived, and the command is not
// sent again (code 153) unless the status shows what it did.
TEST(EcrOutOfTurnTest, ANumberZeroShownAgainIsNoEvidenceThatNothingArrived) {
  struct Case {
    const char* name;
    bool subtotalAnnounced;
    std::string subtotalShown;  // BCD of the status after the doubt
    int code;
    bool sentAgain;
  } cases[] = {
      {"no subtotal announced", false, "00 00 00 00 00 12 50", 153, false},
      {"the subtotal holds the item", true, "00 00 00 00 00 12 50", 0, false},
      {"the subtotal is the one before", true, "00 00 00 00 00 10 00", 0, true},
      {"the subtotal is neither", true, "00 00 00 00 00 15 00", 153, false},
  };
  for (ProtocolFormatting f : {ProtocolFormatting_7400, ProtocolFormatting_6100})
    for (const Case& c : cases) {
      const std::string name = std::to_string(f) + " " + c.name;
      Link link(f);
      link.ExpectConnect(0);
      const Wire& w = link.wire;
      w.CommandAnswered(link.line, kItem, 2, HexBytes("41"), BUF());
      w.StatusRead(link.line, 0, StatusWithSubtotal(c.subtotalShown));
      if (c.sentAgain) w.Command(link.line, kItem, 2, HexBytes("41"));
      link.Connect();
      if (c.subtotalAnnounced)
        link.Ecr().ExpectSubtotal(Decimal("10.00"), Decimal("12.50"));
      Raised r = Catch([&] { link.Ecr().SendCommand(kItem, HexBytes("41"), true); });
      EXPECT_EQ(r.code, c.code) << name << ": " << r.message;
      EXPECT_EQ(link.line.Finish(), "") << name;
    }
}

// A register that runs a command, restarts and comes back showing the
// number before it would run it again under its own number: the subtotal
// that already holds it settles it. And once the numbering was found lost,
// leaving fiscal mode on the way out is not sent again: the status shows
// whether it ran.
TEST(EcrOutOfTurnTest, ARestartBackAtThePreviousNumberIsSettledByTheStatus) {
  for (ProtocolFormatting f : {ProtocolFormatting_7400, ProtocolFormatting_6100}) {
    SCOPED_TRACE(f);
    {
      Link link(f);
      link.ExpectConnect(5);
      const Wire& w = link.wire;
      w.Command(link.line, kItem, 7, HexBytes("41"));
      w.CommandAnswered(link.line, kItem, 8, HexBytes("42"), BUF());
      w.StatusRead(link.line, 7, StatusWithSubtotal("00 00 00 00 00 12 50"));
      w.Command(link.line, kItem, 9, HexBytes("43"));
      link.Connect();
      link.Ecr().SendCommand(kItem, HexBytes("41"), true);
      link.Ecr().ExpectSubtotal(Decimal("10.00"), Decimal("12.50"));
      link.Ecr().SendCommand(kItem, HexBytes("42"), true);
      link.Ecr().SendCommand(kItem, HexBytes("43"), true);
      EXPECT_EQ(link.line.Finish(), "");
      EXPECT_TRUE(link.DbgHas("The status shows the command done"));
    }
    {
      Link link(f);
      link.ExpectConnect(5);
      const Wire& w = link.wire;
      w.CommandAnswered(link.line, kItem, 7, HexBytes("41"), BUF());
      w.StatusRead(link.line, 0, StatusPayload(MODEL_4200T_V2));
      // Numbering goes on above 7 and 0, one skipped; no second attempt.
      w.CommandAnswered(link.line, CMD_EXIT_FISCAL_MODE, 9, BUF(), BUF());
      w.StatusRead(link.line, 0, StatusPayload(MODEL_4200T_V2));
      // Numbering goes on above 9 and 0 again.
      w.CommandAnswered(link.line, CMD_EXIT_FISCAL_MODE, 11, BUF(), BUF());
      w.StatusRead(link.line, 0, StatusPayload(MODEL_4200T_V2, 0x00, 0x50));
      link.Connect();
      EXPECT_EQ(Catch([&] { link.Ecr().SendCommand(kItem, HexBytes("41"), true); }).code,
                153);
      // Still in fiscal mode: it did not run, and it is not sent again.
      EXPECT_EQ(
          Catch([&] { link.Ecr().SendCommand(CMD_EXIT_FISCAL_MODE, BUF(), false); }).code,
          153);
      // Out of fiscal mode: it ran.
      link.Ecr().SendCommand(CMD_EXIT_FISCAL_MODE, BUF(), false);
      EXPECT_EQ(link.line.Finish(), "");
    }
  }
}

// A line whose amount the register decides (an article), or one priced in a
// receipt whose sum the file does not fix, after a restart that comes back
// showing the number before it: the subtotal read before the line settles
// it, any change meaning that it ran. Where the file's sum is known, nothing
// is read before the line.
TEST(EcrOutOfTurnTest, ALineWhoseSubtotalBeforeIsKnownIsSettledByAChange) {
  const std::optional<Decimal> open;
  struct Case {
    const char* name;
    std::optional<Decimal> before;  // not given: read before the line
    std::optional<Decimal> amount;
    BYTE flagsBefore;           // of the status read before the line
    std::string subtotalShown;  // BCD of the status after the doubt
    bool sentAgain;
    int code;
  } cases[] = {
      {"an article, the subtotal changed", open, open, 0x70, "00 00 00 00 00 12 50",
       false, 0},
      // An article may be priced 0: an unchanged subtotal shows nothing.
      {"an article, the subtotal unchanged", open, open, 0x70, "00 00 00 00 00 10 00",
       false, 153},
      {"an article opening the receipt", open, open, 0x30, "00 00 00 00 00 02 50", false,
       0},
      {"an article, the file's sum known", Decimal("10.00"), open, 0,
       "00 00 00 00 00 12 50", false, 0},
      {"a priced line, the subtotal after it", open, Decimal("2.50"), 0x70,
       "00 00 00 00 00 12 50", false, 0},
      {"a priced line, the subtotal before it", open, Decimal("2.50"), 0x70,
       "00 00 00 00 00 10 00", true, 0},
  };
  for (ProtocolFormatting f : {ProtocolFormatting_7400, ProtocolFormatting_6100})
    for (const Case& c : cases) {
      const std::string name = std::to_string(f) + " " + c.name;
      Link link(f);
      link.ExpectConnect(5);
      const Wire& w = link.wire;
      w.Command(link.line, kItem, 7, HexBytes("41"));
      if (!c.before)
        w.StatusRead(link.line, 7,
                     StatusWithSubtotal("00 00 00 00 00 10 00", c.flagsBefore));
      w.CommandAnswered(link.line, CMD_PLU_SALE, 8, HexBytes("42"), BUF());
      w.StatusRead(link.line, 7, StatusWithSubtotal(c.subtotalShown));
      if (c.sentAgain) w.Command(link.line, CMD_PLU_SALE, 8, HexBytes("42"));
      // After 153 numbering goes on above 8, one skipped.
      w.Command(link.line, kItem, c.code == 0 ? 9 : 10, HexBytes("43"));
      link.Connect();
      link.Ecr().SendCommand(kItem, HexBytes("41"), true);
      link.Ecr().ExpectSubtotalChange(c.before, c.amount);
      Raised r =
          Catch([&] { link.Ecr().SendCommand(CMD_PLU_SALE, HexBytes("42"), true); });
      EXPECT_EQ(r.code, c.code) << name << ": " << r.message;
      link.Ecr().SendCommand(kItem, HexBytes("43"), true);
      EXPECT_EQ(link.line.Finish(), "") << name;
    }
}

// A register may run a command and restart back at the number before it
// instead of answering. Where the status cannot show whether the command
// ran (a comment line), a lost answer with the number before it shown is
// therefore not followed by the command again (code 153); a garbled answer,
// which only a running register sends, or the command's own number shown
// (a repeat is dropped), is.
TEST(EcrOutOfTurnTest, AnUnansweredCommandTheStatusCannotShowIsNotSentAfterARestart) {
  struct Case {
    const char* name;
    bool dataAnswered;  // else the data frame's answer is lost
    BUF answer;         // to the data frame, or else to the EOF frame
    WORD shown;
    int code;
  };
  for (ProtocolFormatting f : {ProtocolFormatting_7400, ProtocolFormatting_6100}) {
    const Wire w(f);
    const Case cases[] = {
        {"the data frame unanswered, the number before shown", false, BUF(), 7, 153},
        {"the EOF frame unanswered, the number before shown", true, BUF(), 7, 153},
        {"the data frame unanswered, its own number shown", false, BUF(), 8, 0},
        {"the data frame answered garbled, the number before shown", false, w.Garbage(),
         7, 0},
    };
    for (const Case& c : cases) {
      const std::string name = std::to_string(f) + " " + c.name;
      Link link(f);
      link.ExpectConnect(5);
      ScriptedLine& line = link.line;
      const BUF text = HexBytes("41");
      w.Command(line, kItem, 7, text);
      if (c.dataAnswered) {
        line.Expect(w.SendRequest(CMD_PRINT_COMMENT)).Answer(w.Ack());
        line.Expect(w.Data(Seq(8, text))).Answer(w.Ack()).Expect(w.Eof(Seq(8, text)));
      } else {
        w.CommandAnswered(line, CMD_PRINT_COMMENT, 8, text, c.answer);
      }
      w.StatusRead(line, c.shown, StatusPayload(MODEL_4200T_V2));
      if (c.code == 0) w.Command(line, CMD_PRINT_COMMENT, 8, text);
      link.Connect();
      link.Ecr().SendCommand(kItem, text, true);
      Raised r = Catch([&] { link.Ecr().SendCommand(CMD_PRINT_COMMENT, text, true); });
      EXPECT_EQ(r.code, c.code) << name << ": " << r.message;
      EXPECT_EQ(line.Finish(), "") << name;
      if (c.code != 0) {
        EXPECT_TRUE(EcrDevice_Link(link.Ecr()).DoubtAfterFailure() == CommandDoubt::This)
            << name << ": its data frame went out";
      }
    }
  }
}

// A status frame showing the number the register held before its last one,
// at either of the connection's two reads: the first command goes out above
// the later number, never under the register's last, which it would drop as
// a repeat. The last run sent one command (number 7 after 5).
TEST(EcrOutOfTurnTest, AStaleNumberAtTheConnectionIsOutweighedByTheOtherRead) {
  struct Case {
    const char* name;
    WORD first, second;
  } cases[] = {
      {"the first read stale", 5, 7},
      {"the second read stale", 7, 5},
      {"across the end of the numbers", 0xFFFE, 2},
      {"one read after a restart", 0, 7},
  };
  for (ProtocolFormatting f : {ProtocolFormatting_7400, ProtocolFormatting_6100})
    for (const Case& c : cases) {
      const std::string name = std::to_string(f) + " " + c.name;
      const WORD later = c.first == 0xFFFE ? c.second : std::max(c.first, c.second);
      Link link(f);
      const Wire& w = link.wire;
      w.StatusRead(link.line, c.first, StatusPayload(MODEL_4200T_V2));
      w.StatusRead(link.line, c.second, StatusPayload(MODEL_4200T_V2));
      w.Command(link.line, kItem, WORD(later + 2), HexBytes("41"));
      link.Connect();
      EXPECT_EQ(link.Ecr().InFrameSeqNumber(), later) << name;
      link.Ecr().SendCommand(kItem, HexBytes("41"), true);
      EXPECT_EQ(link.line.Finish(), "") << name;
    }
}

// ---- Two registers in one process --------------------------------------------

// Each link owns all of its state: two registers, each on its own line and
// link, driven by two threads at once, each get their own numbers, answers
// and statistics, and neither sees a byte of the other's.
TEST(EcrLinkTest, TwoLinksOnTwoThreadsAtOnce) {
  struct Register {
    ProtocolFormatting f;
    WORD last;  // its number at the connection
    ScriptedLine line;
    std::string problems;
    WORD next = 0;
    int framesSend = 0;
  };
  Register registers[2] = {{ProtocolFormatting_7400, 5, {}, "", 0, 0},
                           {ProtocolFormatting_6100, 300, {}, "", 0, 0}};
  constexpr int kCommands = 50;
  for (Register& r : registers) {
    const Wire w(r.f);
    for (int read = 0; read < 2; ++read)
      w.StatusRead(r.line, r.last, StatusPayload(MODEL_4200T_V2));
    for (int i = 0; i < kCommands; ++i)
      w.Command(r.line, kItem, WORD(r.last + 2 + i), BytesOf({BYTE(i)}));
  }
  auto drive = [](Register& r) {
    EcrLinkSettings settings;
    settings.formatting = r.f;
    EcrLink link(settings, r.line.Transport(), r.line.Clock());
    try {
      link.Connect();
      for (int i = 0; i < kCommands; ++i)
        link.SendCommand(kItem, BytesOf({BYTE(i)}), true);
      r.next = link.OutFrameSeqNumber();
      r.framesSend = link.Statistics().framesSend;
      link.Disconnect();
    } catch (const DriverException& e) {
      r.problems = e.Message;
    }
  };
  std::thread first(drive, std::ref(registers[0]));
  std::thread second(drive, std::ref(registers[1]));
  first.join();
  second.join();
  for (const Register& r : registers) {
    EXPECT_EQ(r.problems, "") << r.f;
    EXPECT_EQ(r.line.Finish(), "") << r.f;
    EXPECT_EQ(r.next, r.last + 2 + kCommands) << r.f;
    EXPECT_EQ(r.framesSend, 6 + 3 * kCommands) << r.f;
  }
}
