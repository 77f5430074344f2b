// The device link's exchange rules, in-process against a scripted register
// on a virtual clock: every retry limit, pause and time-out is exact, and a
// lost answer costs no real time. The wire itself (the serial port under the
// link) is shown in EcrWireTest.cpp.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <functional>
#include <string>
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
      DisconnectFromEcr();
    } catch (const DriverException&) {
    }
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

  // Scripts the status read of the connection, the first thing the register
  // sees; `seq` is the number of the last command it received.
  void ExpectConnect(WORD seq = 0, BYTE model = MODEL_4200T_V2) {
    wire.StatusRead(line, seq, StatusPayload(model));
  }
  // Connects, and starts the clock's record of pauses afresh.
  void Connect() {
    ConnectToEcr();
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
      // attempt carries the command's one number.
      for (int i = 0; i < faults; ++i) {
        w.CommandAnswered(line, 0xB2, 1, data, answer);
        w.StatusRead(line, 0, StatusPayload(MODEL_4200T_V2));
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
          const IoStatistics before = ECR_TEST_GetIoStatistics();

          Raised r = Catch([&] {
            if (IsCommandFault(kind.fault))
              SendCommand(0xB2, HexBytes("41"), true);
            else
              ECR_TEST_UpdateEcrFiscalStatus();
          });
          EXPECT_EQ(r.code, accepted ? 0 : kind.error) << name << ": " << r.message;
          EXPECT_EQ(link.line.Finish(), "") << name;

          const std::vector<DWORD> pauses(kind.pause > 0 ? faults : 0, DWORD(kind.pause));
          EXPECT_EQ(link.line.Clock().Pauses(), pauses) << name;
          for (INT64 delay : DelaysAfterFaults(link.line, link.start, faulty))
            EXPECT_EQ(delay, kind.pause) << name << ": the pause before the next frame";

          const IoStatistics after = ECR_TEST_GetIoStatistics();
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
            EXPECT_EQ(GetOutFrameSeqNumber(), 2)
                << name << ": a number that went out is not used again";
          } else if (accepted) {
            EXPECT_EQ(GetInFrameSeqNumber(), kStatusSeq) << name;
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
  const IoStatistics before = ECR_TEST_GetIoStatistics();
  Raised r = Catch([] { ECR_TEST_UpdateEcrFiscalStatus(); });
  EXPECT_EQ(r.code, 150);
  EXPECT_EQ(r.message, "ECR response lost");
  EXPECT_EQ(link.line.Finish(), "");
  EXPECT_EQ(link.line.Clock().NowMs() - start, 4 * kTimeout);
  const IoStatistics after = ECR_TEST_GetIoStatistics();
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
  EcrDevice_Link ecr;

  Raised busy = Catch([] { SendCommand(0xB2, HexBytes("41"), true); });
  EXPECT_EQ(busy.code, 101);
  EXPECT_EQ(busy.message, "ECR is busy or has incorrect network ID");
  EXPECT_FALSE(ecr.FiscalCommandSent()) << "a refused request sent nothing fiscal";
  Raised refused = Catch([] { SendCommand(0xB2, HexBytes("41"), true); });
  EXPECT_EQ(refused.code, 102);
  EXPECT_EQ(refused.message, "ECR refused the request (NAK received)");
  SendCommand(0xB2, HexBytes("41"), true);
  EXPECT_EQ(line.Finish(), "");
  EXPECT_TRUE(ecr.FiscalCommandSent());
  IoStatistics s = ECR_TEST_GetIoStatistics();
  EXPECT_EQ(s.bsyCount, 1);
  EXPECT_EQ(s.nakCount, 1);
  EXPECT_EQ(s.garbageCount, 1);
  EXPECT_EQ(GetOutFrameSeqNumber(), 2);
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
    EcrDevice_Link ecr;
    EXPECT_EQ(Catch([&] { SendCommand(0xB0, BUF(), fiscal); }).code, 150);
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
    const BUF body = Seq(0, StatusPayload(MODEL_4200T_V2));
    link.line.Expect(w.ReadRequest(0xD1)).Answer(w.Ack());
    if (c.dataArrives) link.line.Answer(w.Data(body)).Expect(w.Ack());
    link.Connect();
    const IoStatistics before = ECR_TEST_GetIoStatistics();
    Raised r = Catch([] { ECR_TEST_UpdateEcrFiscalStatus(); });
    EXPECT_EQ(r.code, 150) << c.name;
    EXPECT_EQ(ECR_TEST_GetIoStatistics().lostRespCount - before.lostRespCount, 1)
        << c.name;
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
  const BUF status = Seq(0, StatusPayload(MODEL_4200T_V2));
  const BUF body = Seq(1, HexBytes("41"));
  // The status read's request, then the driver's answer to the data frame.
  line.ExpectShortWrite(w.ReadRequest(0xD1));
  line.Expect(w.ReadRequest(0xD1)).Answer(w.Ack()).Answer(w.Data(status));
  line.ExpectShortWrite(w.Ack()).Answer(w.Eof(status)).Expect(w.Ack());
  // The command's data frame, then its EOF frame: each leaves it in doubt.
  line.Expect(w.SendRequest(0xB2)).Answer(w.Ack()).ExpectShortWrite(w.Data(body));
  w.StatusRead(line, 0, StatusPayload(MODEL_4200T_V2));
  line.Expect(w.SendRequest(0xB2)).Answer(w.Ack()).Expect(w.Data(body)).Answer(w.Ack());
  line.ExpectShortWrite(w.Eof(body));
  w.StatusRead(line, 1, StatusPayload(MODEL_4200T_V2));
  w.Command(line, 0xB2, 1, HexBytes("41"));
  link.Connect();

  const IoStatistics before = ECR_TEST_GetIoStatistics();
  ECR_TEST_UpdateEcrFiscalStatus();
  IoStatistics s = ECR_TEST_GetIoStatistics();
  EXPECT_EQ(s.lostRespCount - before.lostRespCount, 2 + 1);
  EXPECT_EQ(s.framesSend - before.framesSend, 2);
  SendCommand(0xB2, HexBytes("41"), true);
  EXPECT_EQ(line.Finish(), "");
  s = ECR_TEST_GetIoStatistics();
  EXPECT_EQ(s.lostRespCount - before.lostRespCount, 3 + 2 + 1);
  EXPECT_EQ(GetOutFrameSeqNumber(), 2);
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
    Raised r = Catch([] { SendCommand(0xB3, HexBytes("01"), true); });
    EXPECT_EQ(r.code, c.code) << int(c.resultByte);
    EXPECT_EQ(r.message, c.message) << int(c.resultByte);
    EXPECT_EQ(r.commandFileAtFault, c.commandFileAtFault) << int(c.resultByte);
    ++seq;
    EXPECT_EQ(GetOutFrameSeqNumber(), seq)
        << "the number of a command that reached the register is not used again";
  }
  EXPECT_EQ(link.line.Finish(), "");
}

// An error in the status settles a command only when it is the command's
// own: the register reports an error of an earlier command (number 0) here,
// so the driver goes on trying, until its lost answers pass the limit.
TEST(EcrExchangeTest, AnErrorOfAnEarlierCommandDoesNotSettleTheCommand) {
  Link link;
  link.ExpectConnect();
  const Wire& w = link.wire;
  for (int i = 0; i < 4; ++i) {
    w.CommandAnswered(link.line, 0xB2, 1, HexBytes("41"), BUF());
    w.StatusRead(link.line, 0, StatusPayload(MODEL_4200T_V2, i == 0 ? 0x00 : 0x02));
  }
  link.Connect();
  Raised r = Catch([] { SendCommand(0xB2, HexBytes("41"), true); });
  EXPECT_EQ(r.code, 151);
  EXPECT_EQ(r.message, "Send error");
  EXPECT_EQ(link.line.Finish(), "");
  EXPECT_EQ(GetOutFrameSeqNumber(), 2) << "the register may have run number 1";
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
      {"the data frame never made it", 0, 0x00, 0, true},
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
    Raised r = Catch([] { SendCommand(0xB2, HexBytes("41"), true); });
    EXPECT_EQ(r.code, c.code) << c.name << ": " << r.message;
    EXPECT_EQ(link.line.Finish(), "") << c.name;
    EXPECT_EQ(GetOutFrameSeqNumber(), 2) << c.name;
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
         w.StatusRead(line, 0, StatusPayload(MODEL_4200T_V2));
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
      Raised r = Catch([] { SendCommand(0xB2, HexBytes("41"), true); });
      EXPECT_EQ(r.code, c.code) << name << ": " << r.message;
      Raised next = Catch([] { SendCommand(0xB1, BUF(), false); });
      EXPECT_EQ(next.code, 0) << name << ": " << next.message;
      EXPECT_EQ(link.line.Finish(), "") << name;
      EXPECT_EQ(GetOutFrameSeqNumber(), 3) << name;
    }
}

TEST(EcrExchangeTest, NumberingStartsAfterTheRegistersLastNumberAndWraps) {
  struct Case {
    WORD registerLast;
    WORD first;
    WORD second;
  } cases[] = {
      // The register executed command 1 in an earlier run: number 1 now would
      // be taken for a repeat and not printed.
      {1, 2, 3},
      {65533, 65534, 1},
      {65534, 1, 2},
  };
  for (const Case& c : cases) {
    Link link;
    link.ExpectConnect(c.registerLast);
    link.wire.Command(link.line, 0xB2, c.first, HexBytes("41"));
    link.wire.Command(link.line, 0xB2, c.second, HexBytes("41"));
    link.Connect();
    EXPECT_EQ(GetInFrameSeqNumber(), c.registerLast);
    SendCommand(0xB2, HexBytes("41"), true);
    SendCommand(0xB2, HexBytes("41"), true);
    EXPECT_EQ(link.line.Finish(), "") << c.registerLast;
  }
}

// ---- Status reads -----------------------------------------------------------

TEST(EcrStatusTest, DecodesTheFiscalStatusAndReadsItOnlyWhenStale) {
  Link link;
  const Wire& w = link.wire;
  w.StatusRead(link.line, 0, StatusPayload(MODEL_7400T_V2));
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
  const EcrSettings& settings = ECR_Settings();
  EXPECT_EQ(settings.ecrType, EcrType_ZKR7400T);
  EXPECT_EQ(settings.fiscalProtocolVersion, 2);
  EXPECT_EQ(settings.language, 0);
  EXPECT_EQ(settings.printerLength, 36);
  EXPECT_EQ(settings.roundingType, ROUNDING_HALF_UP);
  EXPECT_FALSE(settings.cashierSystemOn);

  for (const Case& c : cases) {
    SendCommand(CMD_PRINT_COMMENT, BUF(std::string("x")), true);
    // Two looks at the status after a command read the register once.
    const EcrStatus& status = ECR_Status();
    ECR_Status();
    const std::string name = HexOf(c.payload);
    EXPECT_EQ(status.lastCommandResultCode, c.result) << name;
    EXPECT_EQ(status.keylockPosition, c.keylock) << name;
    EXPECT_EQ(status.inFiscalMode, c.fiscal) << name;
    EXPECT_EQ(status.receiptInProgress, c.receipt) << name;
    EXPECT_EQ(status.receiptNumber.ToString(), c.receiptNumber) << name;
    EXPECT_EQ(status.subtotal.ToString(), c.subtotal) << name;
    // Settings are read once per connection: the cashier flag of the fourth
    // payload does not change them, and asking reads nothing.
    EXPECT_FALSE(ECR_Settings().cashierSystemOn) << name;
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
    link.wire.StatusRead(link.line, 0, StatusPayload(c.code));
    if (c.error) link.wire.StatusRead(link.line, 0, StatusPayload(c.code));
    Raised r = Catch([] { ConnectToEcr(); });
    EXPECT_EQ(link.line.Finish(), "") << int(c.code);
    EXPECT_EQ(r.code, c.error) << int(c.code) << " " << r.message;
    if (c.error) {
      EXPECT_EQ(r.message, "Unsupported ECR type");
      continue;
    }
    const EcrSettings& s = ECR_Settings();
    EXPECT_EQ(s.ecrType, c.type) << int(c.code);
    EXPECT_EQ(s.fiscalProtocolVersion, c.version) << int(c.code);
    EXPECT_EQ(s.printerLength, c.printerLength) << int(c.code);
    EXPECT_EQ(ECR_TEST_GetCmdTimeoutInMs(CmdType_Default), c.timeouts[0]) << int(c.code);
    EXPECT_EQ(ECR_TEST_GetCmdTimeoutInMs(CmdType_Tender), c.timeouts[1]) << int(c.code);
    EXPECT_EQ(ECR_TEST_GetCmdTimeoutInMs(CmdType_Report), c.timeouts[2]) << int(c.code);
    // The line waits the default time-out, flush time included, until a
    // command class asks for another.
    EXPECT_EQ(link.line.ReadTimeoutMs(), c.timeouts[0]) << int(c.code);
    SetCmdTimeout(CmdType_Report);
    EXPECT_EQ(link.line.ReadTimeoutMs(), c.timeouts[2]) << int(c.code);
    SetCmdTimeout(CmdType_Tender);
    EXPECT_EQ(link.line.ReadTimeoutMs(), c.timeouts[1]) << int(c.code);
    SetCmdTimeout(CmdType_Default);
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
    Raised r = Catch([] { ConnectToEcr(); });
    EXPECT_EQ(link.line.Finish(), "") << c.name;
    EXPECT_EQ(r.code, c.error) << c.name << ": " << r.message;
    if (c.silent) {
      EXPECT_EQ(r.message, "ECR is missing or in OFF state");
    }
    IoStatistics s = ECR_TEST_GetIoStatistics();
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
  const BUF status = Seq(0, StatusPayload(MODEL_4200T_V2));
  // NetworkID: its low 8 bits in every request.
  auto statusRead = [&] {
    line.Expect(w.ReadRequest(0xD1, 5)).Answer(w.Ack()).Answer(w.Data(status));
    line.Expect(w.Ack()).Answer(w.Eof(status)).Expect(w.Ack());
  };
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
  SetCmdTimeout(CmdType_Tender);
  EXPECT_EQ(line.ReadTimeoutMs(), 19);
  SetCmdTimeout(CmdType_Report);
  EXPECT_EQ(line.ReadTimeoutMs(), 23);
  SetCmdTimeout(CmdType_Default);

  ECR_TEST_UpdateEcrFiscalStatus();  // one lost answer is within the limit
  EXPECT_EQ(line.Clock().NowMs(), 17) << "the default time-out waited once";
  EXPECT_EQ(Catch([] { ECR_TEST_UpdateEcrFiscalStatus(); }).code, 150);
  EXPECT_EQ(Catch([] { SendCommand(0xB2, HexBytes("41"), true); }).code, 151);
  EXPECT_EQ(Catch([] { SendCommand(0xB2, HexBytes("41"), true); }).code, 151);
  EXPECT_EQ(Catch([] { ECR_TEST_UpdateEcrFiscalStatus(); }).code, 152);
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
  link.ExpectConnect(0, MODEL_7400T_V2);
  const BUF status = Seq(0, StatusPayload(MODEL_7400T_V2));
  for (int i = 0; i < 4; ++i) {
    w.CommandAnswered(line, 0xB2, 1, HexBytes("41"), i % 2 ? w.Nak() : w.Garbage());
    w.StatusRead(line, 0, StatusPayload(MODEL_7400T_V2));
  }
  w.Command(line, 0xB2, 1, HexBytes("41"));
  line.Expect(w.ReadRequest(0xD1)).Answer(w.Ack());
  for (int i = 0; i < 3; ++i) line.Answer(w.CorruptData(status)).Expect(w.Nak());
  line.Answer(w.Data(status)).Expect(w.Ack()).Answer(w.Eof(status)).Expect(w.Ack());
  for (int i = 0; i < 3; ++i) line.Expect(w.ReadRequest(0xD1));
  w.StatusRead(line, 1, StatusPayload(MODEL_7400T_V2));
  link.Connect();

  EXPECT_EQ(line.ReadTimeoutMs(), 10000);
  SetCmdTimeout(CmdType_Tender);
  EXPECT_EQ(line.ReadTimeoutMs(), 36000);
  SetCmdTimeout(CmdType_Report);
  EXPECT_EQ(line.ReadTimeoutMs(), 36000);
  SetCmdTimeout(CmdType_Default);

  SendCommand(0xB2, HexBytes("41"), true);  // two garbage and two NAK answers
  ECR_TEST_UpdateEcrFiscalStatus();         // three bad frames
  const INT64 before = line.Clock().NowMs();
  ECR_TEST_UpdateEcrFiscalStatus();  // three lost answers
  EXPECT_EQ(line.Clock().NowMs() - before, 3 * 10000);
  EXPECT_EQ(line.Finish(), "");
  EXPECT_EQ(line.Clock().Pauses(),
            (std::vector<DWORD>{2500, 200, 2500, 200, 2500, 2500, 2500}));
}

TEST(EcrLinkTest, StatisticsLine) {
  {
    // An IpAddress without UdpPort still means the serial port.
    Link link(ProtocolFormatting_7400, {"IpAddress=10.0.0.1"});
    link.ExpectConnect();
    link.Connect();
    DisconnectFromEcr();
    EXPECT_FALSE(link.line.IsOpen());
    const std::string line = "I/O statistics : OUT frames = 3, IN frames = 3";
    EXPECT_EQ(LastOf(link.driver.StdLines()), line);
    EXPECT_EQ(LastOf(link.driver.DbgLines()), line);
    EXPECT_EQ(ECR_TEST_GetIoStatistics().framesSend, 0) << "reset after logging";
  }
  Link link;
  link.ExpectConnect();
  const Wire& w = link.wire;
  const BUF data = HexBytes("41");
  link.line.Expect(w.SendRequest(0xB2)).Answer(w.Bsy());
  link.line.Expect(w.SendRequest(0xB2)).Answer(w.Garbage());
  link.line.Expect(w.Data(Seq(1, data))).Answer(w.Nak());
  w.StatusRead(link.line, 0, StatusPayload(MODEL_4200T_V2));
  w.Command(link.line, 0xB2, 1, data);
  link.line.Expect(w.ReadRequest(0xD1));  // lost once
  w.StatusRead(link.line, 1, StatusPayload(MODEL_4200T_V2));
  link.Connect();
  EXPECT_EQ(Catch([&] { SendCommand(0xB2, data, true); }).code, 101);
  SendCommand(0xB2, data, true);
  ECR_TEST_UpdateEcrFiscalStatus();
  EXPECT_EQ(link.line.Finish(), "");

  const std::string line =
      "I/O statistics : OUT frames = 16, IN frames = 15, BSY = 1, NAK = 1, LOST = 2, "
      "GARB = 1";
  DisconnectFromEcr();
  EXPECT_EQ(LastOf(link.driver.StdLines()), line);
}

TEST(EcrLinkTest, ConfigurationThatCannotBeServed) {
  struct Case {
    std::vector<std::string> keys;
    int code;
    std::string message;
  } cases[] = {
      {{"ProtocolFormatting=2"},
       3,
       "INI-file contains unknown ProtocolFormatting value : 2"},
      {{"IpAddress=10.0.0.1", "UdpPort=5000"}, 50, "Ethernet support not implemented"},
  };
  for (const Case& c : cases) {
    Link link(ProtocolFormatting_7400, c.keys);
    Raised r = Catch([] { ConnectToEcr(); });
    EXPECT_EQ(r.code, c.code) << c.keys[0];
    EXPECT_EQ(r.message, c.message) << c.keys[0];
    EXPECT_EQ(link.line.Opens(), 0) << "the serial line stays closed";
    EXPECT_EQ(link.line.Finish(), "");
  }
  EXPECT_EQ(CommChannel_TEST_GetType(), CommChannel_Ethernet);
}

// ---- After a signal ---------------------------------------------------------

TEST(EcrAfterSignalTest, OnlyLeavingFiscalModeStillGoesOut) {
  Link link;
  link.ExpectConnect();
  link.wire.Command(link.line, CMD_EXIT_FISCAL_MODE, 1, BUF());
  link.Connect();
  EcrDevice_Link ecr;
  SigtermArrived signal;
  for (BYTE cmd : {CMD_ENTER_FISCAL_MODE, CMD_PRINT_COMMENT, CMD_TENDER}) {
    Raised r =
        Catch([&] { SendCommand(cmd, HexBytes("01"), cmd != CMD_ENTER_FISCAL_MODE); });
    EXPECT_EQ(r.code, 50) << int(cmd);
    EXPECT_EQ(r.message, kInterrupted) << int(cmd);
  }
  EXPECT_FALSE(ecr.FiscalCommandSent()) << "nothing fiscal went out";
  SendCommand(CMD_EXIT_FISCAL_MODE, BUF(), false);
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
    w.StatusRead(link.line, 0, StatusPayload(MODEL_4200T_V2));
    link.Connect();
    SigtermArrived signal;
    Raised r = Catch([] { SendCommand(CMD_EXIT_FISCAL_MODE, BUF(), false); });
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
  const BUF body = Seq(0, StatusPayload(MODEL_4200T_V2));
  link.line.Expect(w.ReadRequest(0xD1)).Answer(w.Ack()).Answer(w.CorruptData(body));
  link.line.Expect(w.Nak());
  // A request without an answer is not repeated.
  link.line.Expect(w.ReadRequest(0xD1));
  link.Connect();
  SigtermArrived signal;
  for (int i = 0; i < 3; ++i) {
    Raised r = Catch([] { ECR_TEST_UpdateEcrFiscalStatus(); });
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
      link.ExpectConnect(6);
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
      SendCommand(0xB3, HexBytes("41"), true);
      EXPECT_EQ(link.line.Finish(), "");
      EXPECT_EQ(GetOutFrameSeqNumber(), 8);
      EXPECT_TRUE(link.DbgHas("Answers may belong to earlier frames"));
    }
    // A malformed answer to a request may be the late answer to the last
    // command's data frame: the request goes on, but the status is asked.
    // It shows a number older than the last command's: the register never
    // took that one in, and its numbering is not this driver's any more.
    // Nothing is sent again, and the next command is numbered after what
    // the register shows.
    {
      Link link(f);
      link.ExpectConnect(6);
      const Wire& w = link.wire;
      w.Command(link.line, 0xB3, 7, HexBytes("41"));
      const BUF body = Seq(8, HexBytes("42"));
      link.line.Expect(w.SendRequest(0xB3)).Answer(w.Garbage()).Expect(w.Data(body));
      link.line.Answer(w.Ack()).Expect(w.Eof(body)).Answer(w.Ack());
      w.StatusRead(link.line, 6, StatusPayload(MODEL_4200T_V2));
      link.Connect();
      SendCommand(0xB3, HexBytes("41"), true);
      Raised lost = Catch([] { SendCommand(0xB3, HexBytes("42"), true); });
      EXPECT_EQ(lost.code, 153);
      EXPECT_EQ(lost.message, "ECR lost its command numbering - check the register");
      EXPECT_EQ(link.line.Finish(), "") << "nothing may be sent after the status";
      EXPECT_EQ(GetOutFrameSeqNumber(), 7);
    }
  }
}

// The register may show any number it held before the command in doubt: the
// last command settled, and those that ended in an error after their data
// frame went out (their numbers are given up). Only another number means
// that it lost its numbering.
TEST(EcrStaleAnswerTest, NumbersGivenUpAfterErrorsAreStillTheRegisters) {
  Link link(ProtocolFormatting_7400, {"LostResponseRetryCount=0"});
  link.ExpectConnect(6);
  const Wire& w = link.wire;
  // Command 7: its data frame goes unanswered and the status shows 6; with
  // no lost answer tolerated it ends in "Send error" and 7 is given up.
  w.CommandAnswered(link.line, 0xB3, 7, HexBytes("41"), BUF());
  w.StatusRead(link.line, 6, StatusPayload(MODEL_4200T_V2));
  // Command 8, the same: the register still shows 6, which is its own.
  w.CommandAnswered(link.line, 0xB3, 8, HexBytes("42"), BUF());
  w.StatusRead(link.line, 6, StatusPayload(MODEL_4200T_V2));
  link.Connect();
  EXPECT_EQ(Catch([] { SendCommand(0xB3, HexBytes("41"), true); }).code, 151);
  EXPECT_EQ(Catch([] { SendCommand(0xB3, HexBytes("42"), true); }).code, 151);
  EXPECT_EQ(link.line.Finish(), "");
  EXPECT_EQ(GetOutFrameSeqNumber(), 9);
}
