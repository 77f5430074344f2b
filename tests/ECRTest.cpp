// The device link against a scripted register on a pseudo-terminal.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ComPort.h"
#include "CommChannel.h"
#include "Commands.h"
#include "DriverException.h"
#include "ECR.h"
#include "EcrDevice.h"
#include "Globals.h"
#include "ProtocolFormatting.h"
#include "ScriptedPeer.h"
#include "Signals.h"

namespace {

constexpr BYTE MODEL_7400T_V2 = 4;
constexpr BYTE MODEL_4200T_V2 = 5;  // no journal flush time: time-outs stay short

// The status payload of the worked example, with the model code, the result
// byte and the flags replaceable.
BUF StatusPayload(BYTE model, BYTE result = 0x00, BYTE flags = 0x70) {
  return BytesOf({model, 0x00, result, flags, 0x00, 0x00, 0x01, 0x23, 0x00, 0x00, 0x00,
                  0x00, 0x00, 0x45, 0x60});
}

BUF Seq(WORD seq, const BUF& data) {
  BUF body;
  body.AddWORD(seq);
  body.AddBUF(data);
  return body;
}

// Frames as the register sends them and as the driver must send them, in
// one formatting.
class Wire {
 public:
  explicit Wire(ProtocolFormatting f) : f_(f) {}

  BUF Ack() const { return Response(ACK); }
  BUF Nak() const { return Response(NAK); }
  BUF Bsy() const { return is7400() ? Response(BSY) : BytesOf({0x1B}); }
  // A well-formed frame of the right size with a code that means nothing.
  BUF Garbage() const { return is7400() ? HexBytes("D9 07 DE 42") : BytesOf({0x07}); }

  BUF ReadRequest(BYTE cmd) const {
    return is7400() ? ProtocolFormatter_7400::BuildRequestFrame(0xD9, 1, cmd)
                    : ProtocolFormatter_6100(false).BuildRequestFrame(cmd);
  }
  BUF SendRequest(BYTE cmd) const {
    return is7400() ? ProtocolFormatter_7400::BuildRequestFrame(0xD0, 1, cmd)
                    : ProtocolFormatter_6100(false).BuildRequestFrame(cmd);
  }
  BUF Data(const BUF& payload) const {
    if (is7400()) return ProtocolFormatter_7400(false).BuildDataFrame(payload);
    return ProtocolFormatter_6100(false).BuildDataFrame(payload);
  }
  // The EOF frame that follows the data frame `payload` (6100: its total).
  BUF Eof(const BUF& payload) const {
    if (is7400()) return ProtocolFormatter_7400(false).BuildEofFrame();
    ProtocolFormatter_6100 f(false);
    f.BuildDataFrame(payload);
    return f.BuildEofFrame();
  }

  // The register answers one fiscal status read.
  void StatusRead(ScriptedPeer& peer, WORD seq, const BUF& payload) const {
    const BUF body = Seq(seq, payload);
    peer.Expect(ReadRequest(0xD1)).Answer(Ack()).Answer(Data(body)).Expect(Ack());
    peer.Answer(Eof(body)).Expect(Ack());
  }
  // The register accepts one command.
  void Command(ScriptedPeer& peer, BYTE cmd, WORD seq, const BUF& data) const {
    const BUF body = Seq(seq, data);
    peer.Expect(SendRequest(cmd)).Answer(Ack()).Expect(Data(body)).Answer(Ack());
    peer.Expect(Eof(body)).Answer(Ack());
  }
  // The register accepts the request of a command and answers its data frame
  // with `answer` (nothing when empty).
  void CommandAnswered(ScriptedPeer& peer, BYTE cmd, WORD seq, const BUF& data,
                       const BUF& answer) const {
    peer.Expect(SendRequest(cmd)).Answer(Ack()).Expect(Data(Seq(seq, data)));
    if (answer.GetSize() > 0) peer.Answer(answer);
  }

 private:
  bool is7400() const { return f_ == ProtocolFormatting_7400; }
  BUF Response(BYTE code) const {
    if (is7400()) return ProtocolFormatter_7400(false).BuildResponseFrame(code);
    return BytesOf({code});
  }
  ProtocolFormatting f_;
};

// One connection's worth of test setup: a scripted register, the driver's
// configuration pointing at it with short time-outs, and the logs.
struct Link {
  explicit Link(ProtocolFormatting f = ProtocolFormatting_7400,
                const std::vector<std::string>& extraKeys = {})
      : wire(f), driver(Keys(f, extraKeys)) {}
  ~Link() {
    try {
      DisconnectFromEcr();
    } catch (const DriverException&) {
    }
  }

  std::vector<std::string> Keys(ProtocolFormatting f,
                                const std::vector<std::string>& extra) {
    std::vector<std::string> keys = {
        "ComDevice=" + peer.SlavePath(),
        "ProtocolFormatting=" + std::to_string(int(f)),
        "CmdTimeout_Default=200",
        "CmdTimeout_Tender=300",
        "CmdTimeout_Report=400",
        "ComRTTC=200",
        "ComByteTimeMult=1",
        "GarbageSleepTime=10",
        "NakSleepTime=10",
        "StandardLog=1",
        "DbgErrorLog=2",
    };
    keys.insert(keys.end(), extra.begin(), extra.end());  // later keys win
    return keys;
  }

  // Scripts the status read of the connection, the first thing the register
  // sees; `seq` is the number of the last command it received.
  void ExpectConnect(WORD seq = 0, BYTE model = MODEL_4200T_V2) {
    wire.StatusRead(peer, seq, StatusPayload(model));
  }
  // Starts the register's script and connects to it.
  void Connect() {
    peer.Start();
    ConnectToEcr();
  }

  bool DbgHas(const std::string& line) const {
    auto lines = driver.DbgLines();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }

  ScriptedPeer peer;
  Wire wire;
  InProcessDriver driver;
};

}  // namespace

TEST(EcrExchangeTest, CommandGoesOutAsThreeAcknowledgedFrames) {
  struct Case {
    ProtocolFormatting f;
    std::vector<std::string> written;  // every block the driver wrote
  } cases[] = {
      {ProtocolFormatting_7400,
       {"D9 01 D1 09 4C", "D9 06 DF 42", "D9 06 DF 42", "D0 01 B2 63 1A",
        "01 00 41 42 02 7A", "FF FF 00 02"}},
      {ProtocolFormatting_6100,
       {"02 D1 32 44 03", "06", "06", "02 B2 34 43 03",
        "30 31 30 30 34 31 34 32 37 34 0D", "37 34 1A"}},
  };
  for (const Case& c : cases) {
    Link link(c.f);
    const Wire& w = link.wire;
    const BUF status = Seq(0, StatusPayload(MODEL_7400T_V2));
    link.peer.Expect(HexBytes(c.written[0])).Answer(w.Ack()).Answer(w.Data(status));
    link.peer.Expect(HexBytes(c.written[1]))
        .Answer(w.Eof(status))
        .Expect(HexBytes(c.written[2]));
    for (size_t i = 3; i < 6; ++i)
      link.peer.Expect(HexBytes(c.written[i])).Answer(w.Ack());
    link.peer.Start();

    ConnectToEcr();
    EcrDevice_Link ecr;
    EXPECT_FALSE(ecr.FiscalCommandSent());
    SendCommand(0xB2, HexBytes("41 42"), true);
    EXPECT_EQ(link.peer.Finish(), "") << "formatting " << c.f;
    EXPECT_EQ(link.peer.Received(), c.written) << "formatting " << c.f;
    EXPECT_TRUE(ecr.FiscalCommandSent());
    EXPECT_EQ(GetOutFrameSeqNumber(), 2);
    IoStatistics s = GetIoStatistics();
    EXPECT_EQ(s.framesSend, 6);
    EXPECT_EQ(s.framesReceived, 6);
  }
}

TEST(EcrStatusTest, DecodesTheFiscalStatusAndReadsItOnlyWhenStale) {
  Link link;
  const Wire& w = link.wire;
  w.StatusRead(link.peer, 0, StatusPayload(MODEL_7400T_V2));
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
    w.Command(link.peer, CMD_PRINT_COMMENT, seq, BUF(std::string("x")));
    w.StatusRead(link.peer, seq, c.payload);
    ++seq;
  }
  link.peer.Start();

  ConnectToEcr();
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
  }
  // Settings are read once per connection: the cashier flag of the fourth
  // payload did not change them, and asking again reads nothing.
  EXPECT_FALSE(ECR_Settings().cashierSystemOn);
  EXPECT_EQ(link.peer.Finish(), "");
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
    // The configured time-outs are left at their defaults here.
    Link link(ProtocolFormatting_7400,
              {"CmdTimeout_Default=4000", "CmdTimeout_Tender=30000",
               "CmdTimeout_Report=30000"});
    link.wire.StatusRead(link.peer, 0, StatusPayload(c.code));
    if (c.error) link.wire.StatusRead(link.peer, 0, StatusPayload(c.code));
    link.peer.Start();
    Raised r = Catch([] { ConnectToEcr(); });
    EXPECT_EQ(link.peer.Finish(), "") << int(c.code);
    EXPECT_EQ(r.code, c.error) << int(c.code) << " " << r.message;
    if (c.error) {
      EXPECT_EQ(r.message, "Unsupported ECR type");
      continue;
    }
    const EcrSettings& s = ECR_Settings();
    EXPECT_EQ(s.ecrType, c.type) << int(c.code);
    EXPECT_EQ(s.fiscalProtocolVersion, c.version) << int(c.code);
    EXPECT_EQ(s.printerLength, c.printerLength) << int(c.code);
    EXPECT_EQ(GetCmdTimeoutInMs(CmdType_Default), c.timeouts[0]) << int(c.code);
    EXPECT_EQ(GetCmdTimeoutInMs(CmdType_Tender), c.timeouts[1]) << int(c.code);
    EXPECT_EQ(GetCmdTimeoutInMs(CmdType_Report), c.timeouts[2]) << int(c.code);
    // The port waits the default time-out, flush time included, until a
    // command class asks for another.
    EXPECT_EQ(ComPort_GetReadTimeout(), DWORD(c.timeouts[0]));
    SetCmdTimeout(CmdType_Report);
    EXPECT_EQ(ComPort_GetReadTimeout(), DWORD(c.timeouts[2]));
    SetCmdTimeout(CmdType_Default);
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
      link.peer.Expect(link.wire.ReadRequest(0xD1));
      if (!c.silent) link.peer.Answer(link.wire.Nak());
    }
    link.peer.Start();
    Raised r = Catch([] { ConnectToEcr(); });
    EXPECT_EQ(link.peer.Finish(), "") << c.name;
    EXPECT_EQ(r.code, c.error) << c.name << ": " << r.message;
    IoStatistics s = GetIoStatistics();
    EXPECT_EQ(s.lostRespCount, c.silent ? 2 : 0) << c.name;
    EXPECT_EQ(s.nakCount, c.silent ? 0 : 2) << c.name;
  }
}

TEST(EcrExchangeTest, RequestLostFourTimesIsResponseLost) {
  Link link;
  link.ExpectConnect();
  for (int i = 0; i < 4; ++i) link.peer.Expect(link.wire.ReadRequest(0xD1));
  link.Connect();
  const IoStatistics before = GetIoStatistics();
  Raised r = Catch([] { UpdateEcrFiscalStatus(); });
  EXPECT_EQ(r.code, 150);
  EXPECT_EQ(r.message, "ECR response lost");
  EXPECT_EQ(link.peer.Finish(), "");
  const IoStatistics after = GetIoStatistics();
  EXPECT_EQ(after.framesSend - before.framesSend, 4);
  EXPECT_EQ(after.lostRespCount - before.lostRespCount, 8);  // transfer and exchange
  EXPECT_EQ(after.framesReceived, before.framesReceived);
}

TEST(EcrExchangeTest, RefusedOrBusyRequestRaisesAtOnceAndGarbageIsAcceptance) {
  Link link;
  link.ExpectConnect();
  const Wire& w = link.wire;
  link.peer.Expect(w.SendRequest(0xB2)).Answer(w.Bsy());
  link.peer.Expect(w.SendRequest(0xB2)).Answer(w.Nak());
  // A malformed answer to the request: the data frame follows at once.
  link.peer.Expect(w.SendRequest(0xB2)).Answer(w.Garbage());
  link.peer.Expect(w.Data(Seq(1, HexBytes("41")))).Answer(w.Ack());
  // A refused EOF frame is logged; the status shows no error, so the
  // command is sent again under its number.
  link.peer.Expect(w.Eof(Seq(1, HexBytes("41")))).Answer(w.Nak());
  w.StatusRead(link.peer, 1, StatusPayload(MODEL_4200T_V2));
  w.Command(link.peer, 0xB2, 1, HexBytes("41"));
  link.Connect();
  EcrDevice_Link ecr;

  Raised busy = Catch([] { SendCommand(0xB2, HexBytes("41"), true); });
  EXPECT_EQ(busy.code, 101);
  EXPECT_EQ(busy.message, "ECR is busy or has incorrect network ID");
  EXPECT_FALSE(ecr.FiscalCommandSent()) << "a refused request sent nothing fiscal";
  Raised refused = Catch([] { SendCommand(0xB2, HexBytes("41"), true); });
  EXPECT_EQ(refused.code, 102);
  SendCommand(0xB2, HexBytes("41"), true);
  EXPECT_EQ(link.peer.Finish(), "");
  IoStatistics s = GetIoStatistics();
  EXPECT_EQ(s.bsyCount, 1);
  EXPECT_EQ(s.nakCount, 1);
  EXPECT_EQ(s.garbageCount, 1);
  EXPECT_EQ(GetOutFrameSeqNumber(), 2);
  EXPECT_TRUE(link.DbgHas("BSY received"));
  EXPECT_TRUE(link.DbgHas("Garbage received"));
  EXPECT_TRUE(link.DbgHas("Comunication error"));
}

TEST(EcrExchangeTest, BadFramesFromTheRegisterAreRefusedUntilTheLimit) {
  Link link;
  const Wire& w = link.wire;
  link.ExpectConnect();
  const BUF body = Seq(7, StatusPayload(MODEL_4200T_V2, 0x03));
  BUF corrupt = w.Data(body);
  corrupt[corrupt.GetSize() - 1] ^= 0x01;
  // Three corrupt data frames, each refused, then a good one.
  link.peer.Expect(w.ReadRequest(0xD1)).Answer(w.Ack());
  for (int i = 0; i < 3; ++i) link.peer.Answer(corrupt).Expect(w.Nak());
  link.peer.Answer(w.Data(body)).Expect(w.Ack()).Answer(w.Eof(body)).Expect(w.Ack());
  // A good data frame, then four bad EOF frames.
  link.peer.Expect(w.ReadRequest(0xD1))
      .Answer(w.Ack())
      .Answer(w.Data(body))
      .Expect(w.Ack());
  for (int i = 0; i < 4; ++i) link.peer.Answer(HexBytes("FF FF 00 03")).Expect(w.Nak());
  // The register goes quiet after accepting the request.
  link.peer.Expect(w.ReadRequest(0xD1)).Answer(w.Ack());
  link.Connect();

  const IoStatistics before = GetIoStatistics();
  UpdateEcrFiscalStatus();
  EXPECT_EQ(GetInFrameSeqNumber(), 7);
  EXPECT_EQ(GetIoStatistics().garbageCount - before.garbageCount, 3);
  EXPECT_TRUE(link.DbgHas("Garbage recieved"));

  Raised garbage = Catch([] { UpdateEcrFiscalStatus(); });
  EXPECT_EQ(garbage.code, 152);
  EXPECT_EQ(garbage.message, "ECR is sending garbage all the time");

  const int lostBefore = GetIoStatistics().lostRespCount;
  Raised lost = Catch([] { UpdateEcrFiscalStatus(); });
  EXPECT_EQ(lost.code, 150);
  EXPECT_EQ(GetIoStatistics().lostRespCount - lostBefore, 1)
      << "a lost data frame counts once";
  EXPECT_EQ(link.peer.Finish(), "");
}

TEST(EcrExchangeTest, DataFrameRefusedTwiceThenAccepted) {
  Link link;
  link.ExpectConnect();
  const Wire& w = link.wire;
  const BUF data = HexBytes("41 42");
  for (int i = 0; i < 2; ++i) {
    w.CommandAnswered(link.peer, 0xB0, 1, data, w.Nak());
    w.StatusRead(link.peer, 0, StatusPayload(MODEL_4200T_V2));
  }
  w.Command(link.peer, 0xB0, 1, data);
  link.Connect();
  EcrDevice_Link ecr;

  SendCommand(0xB0, data, false);
  EXPECT_EQ(link.peer.Finish(), "");
  EXPECT_FALSE(ecr.FiscalCommandSent()) << "entering fiscal mode is not a fiscal command";
  EXPECT_EQ(GetOutFrameSeqNumber(), 2);
  EXPECT_EQ(GetIoStatistics().nakCount, 2);
  // The same numbered data frame went out three times.
  const std::string frame = HexOf(w.Data(Seq(1, data)));
  EXPECT_EQ(std::count(link.peer.Received().begin(), link.peer.Received().end(), frame),
            3);
}

TEST(EcrExchangeTest, BusyAnswerToDataFrameCountsAsGarbage) {
  for (ProtocolFormatting f : {ProtocolFormatting_7400, ProtocolFormatting_6100}) {
    Link link(f);
    link.ExpectConnect();
    const Wire& w = link.wire;
    w.CommandAnswered(link.peer, 0xB2, 1, HexBytes("41"), w.Bsy());
    w.StatusRead(link.peer, 0, StatusPayload(MODEL_4200T_V2));
    w.Command(link.peer, 0xB2, 1, HexBytes("41"));
    link.Connect();
    SendCommand(0xB2, HexBytes("41"), true);
    EXPECT_EQ(link.peer.Finish(), "") << f;
    IoStatistics s = GetIoStatistics();
    EXPECT_EQ(s.garbageCount, 1) << f;
    EXPECT_EQ(s.bsyCount, 0) << f;
    EXPECT_TRUE(link.DbgHas("Garbage received")) << f;
  }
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
    w.CommandAnswered(link.peer, 0xB3, seq, HexBytes("01"), BUF());
    w.StatusRead(link.peer, seq, StatusPayload(MODEL_4200T_V2, c.resultByte));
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
  EXPECT_EQ(link.peer.Finish(), "");
  EXPECT_TRUE(link.DbgHas("ECR response lost"));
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
    link.peer.Expect(w.SendRequest(0xB2)).Answer(w.Ack()).Expect(w.Data(body));
    link.peer.Answer(w.Ack()).Expect(w.Eof(body)).Answer(w.Nak());
    w.StatusRead(link.peer, c.statusSeq, StatusPayload(MODEL_4200T_V2, c.resultByte));
    if (c.sentAgain) w.Command(link.peer, 0xB2, 1, HexBytes("41"));
    link.Connect();
    Raised r = Catch([] { SendCommand(0xB2, HexBytes("41"), true); });
    EXPECT_EQ(r.code, c.code) << c.name << ": " << r.message;
    EXPECT_EQ(link.peer.Finish(), "") << c.name;
    EXPECT_EQ(GetOutFrameSeqNumber(), 2) << c.name;
  }
}

// A command whose outcome is in doubt is never counted as done: it is sent
// again under its own number. And a command that ends in an error once its
// data frame went out gives up its number, so that the next command (the
// error path's leaving fiscal mode) is not taken for its repeat.
namespace {

void SendDoubtfulCommands(ProtocolFormatting f) {
  struct Case {
    const char* name;
    std::function<void(const Wire&, ScriptedPeer&, const BUF&)> firstAttempt;
    int code;  // raised by the command, or 0
  } cases[] = {
      {"the answer to the EOF frame lost",
       [](const Wire& w, ScriptedPeer& peer, const BUF& body) {
         peer.Expect(w.SendRequest(0xB2)).Answer(w.Ack()).Expect(w.Data(body));
         peer.Answer(w.Ack()).Expect(w.Eof(body));
         w.StatusRead(peer, 1, StatusPayload(MODEL_4200T_V2));
         w.Command(peer, 0xB2, 1, HexBytes("41"));
       },
       0},
      // The ACK taken for the request may have been the late answer to its
      // first copy, and so on down the exchange.
      {"the answer to the request lost once, then every answer ACK",
       [](const Wire& w, ScriptedPeer& peer, const BUF&) {
         peer.Expect(w.SendRequest(0xB2));
         w.Command(peer, 0xB2, 1, HexBytes("41"));
         w.StatusRead(peer, 1, StatusPayload(MODEL_4200T_V2));
         w.Command(peer, 0xB2, 1, HexBytes("41"));
       },
       0},
      // As a register that answered the request late was seen to do: the
      // answer to the repeated request is taken for the data frame's, the
      // data frame's own (busy: not run) for the EOF frame's, and the
      // status shows the command's number all the same.
      {"a late answer to the request, the answers one frame behind",
       [](const Wire& w, ScriptedPeer& peer, const BUF& body) {
         peer.Expect(w.SendRequest(0xB2));
         peer.Expect(w.SendRequest(0xB2)).Answer(w.Ack()).Expect(w.Data(body));
         peer.Answer(w.Ack()).Expect(w.Eof(body)).Answer(w.Bsy());
         w.StatusRead(peer, 1, StatusPayload(MODEL_4200T_V2));
         w.Command(peer, 0xB2, 1, HexBytes("41"));
       },
       0},
      {"the answer to the data frame lost, then the status",
       [](const Wire& w, ScriptedPeer& peer, const BUF&) {
         w.CommandAnswered(peer, 0xB2, 1, HexBytes("41"), BUF());
         for (int i = 0; i < 4; ++i) peer.Expect(w.ReadRequest(0xD1));
       },
       150},
      {"the answer to the EOF frame lost, then the status",
       [](const Wire& w, ScriptedPeer& peer, const BUF& body) {
         peer.Expect(w.SendRequest(0xB2)).Answer(w.Ack()).Expect(w.Data(body));
         peer.Answer(w.Ack()).Expect(w.Eof(body));
         for (int i = 0; i < 4; ++i) peer.Expect(w.ReadRequest(0xD1));
       },
       150},
      {"the second attempt's request lost for good",
       [](const Wire& w, ScriptedPeer& peer, const BUF&) {
         w.CommandAnswered(peer, 0xB2, 1, HexBytes("41"), w.Nak());
         w.StatusRead(peer, 0, StatusPayload(MODEL_4200T_V2));
         for (int i = 0; i < 4; ++i) peer.Expect(w.SendRequest(0xB2));
       },
       150},
  };
  for (const Case& c : cases) {
    // The answers that are lost are waited for 400 ms, so that a register
    // thread held up on a busy machine is not taken for a lost answer.
    Link link(f, {"CmdTimeout_Default=400"});
    link.ExpectConnect();
    c.firstAttempt(link.wire, link.peer, Seq(1, HexBytes("41")));
    // The next command, under the next number whatever happened.
    link.wire.Command(link.peer, 0xB1, 2, BUF());
    link.Connect();
    Raised r = Catch([] { SendCommand(0xB2, HexBytes("41"), true); });
    EXPECT_EQ(r.code, c.code) << f << " " << c.name << ": " << r.message;
    Raised next = Catch([] { SendCommand(0xB1, BUF(), false); });
    EXPECT_EQ(next.code, 0) << f << " " << c.name << ": " << next.message;
    EXPECT_EQ(link.peer.Finish(), "") << f << " " << c.name;
    EXPECT_EQ(GetOutFrameSeqNumber(), 3) << f << " " << c.name;
  }
}

}  // namespace

TEST(EcrExchangeTest, DoubtfulAttemptsAreSentAgainAndTheirNumberIsNeverReused7400) {
  SendDoubtfulCommands(ProtocolFormatting_7400);
}

TEST(EcrExchangeTest, DoubtfulAttemptsAreSentAgainAndTheirNumberIsNeverReused6100) {
  SendDoubtfulCommands(ProtocolFormatting_6100);
}

TEST(EcrExchangeTest, FourthLostAnswerIsSendError) {
  Link link(ProtocolFormatting_7400, {"CmdTimeout_Default=100"});
  link.ExpectConnect();
  const Wire& w = link.wire;
  // The register reports an error, but of an earlier command (number 0), so
  // it says nothing about this one: the driver tries again.
  for (int i = 0; i < 4; ++i) {
    w.CommandAnswered(link.peer, 0xB2, 1, HexBytes("41"), BUF());
    w.StatusRead(link.peer, 0, StatusPayload(MODEL_4200T_V2, i == 0 ? 0x00 : 0x02));
  }
  link.Connect();
  const IoStatistics before = GetIoStatistics();
  Raised r = Catch([] { SendCommand(0xB2, HexBytes("41"), true); });
  EXPECT_EQ(r.code, 151);
  EXPECT_EQ(r.message, "Send error");
  EXPECT_EQ(link.peer.Finish(), "");
  EXPECT_EQ(GetIoStatistics().lostRespCount - before.lostRespCount, 8);
  EXPECT_EQ(GetOutFrameSeqNumber(), 2) << "the register may have run number 1";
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
  };
  for (const Case& c : cases) {
    Link link;
    link.ExpectConnect(c.registerLast);
    link.wire.Command(link.peer, 0xB2, c.first, HexBytes("41"));
    link.wire.Command(link.peer, 0xB2, c.second, HexBytes("41"));
    link.Connect();
    EXPECT_EQ(GetInFrameSeqNumber(), c.registerLast);
    SendCommand(0xB2, HexBytes("41"), true);
    SendCommand(0xB2, HexBytes("41"), true);
    EXPECT_EQ(link.peer.Finish(), "") << c.registerLast;
  }
}

TEST(EcrLinkTest, StatisticsLine) {
  {
    // An IpAddress without UdpPort still means the serial port.
    Link link(ProtocolFormatting_7400, {"IpAddress=10.0.0.1"});
    link.ExpectConnect();
    link.Connect();
    DisconnectFromEcr();
    const std::string line = "I/O statistics : OUT frames = 3, IN frames = 3";
    EXPECT_EQ(LastOf(link.driver.StdLines()), line);
    EXPECT_EQ(LastOf(link.driver.DbgLines()), line);
    EXPECT_EQ(GetIoStatistics().framesSend, 0) << "reset after logging";
  }
  Link link;
  link.ExpectConnect();
  const Wire& w = link.wire;
  const BUF data = HexBytes("41");
  link.peer.Expect(w.SendRequest(0xB2)).Answer(w.Bsy());
  link.peer.Expect(w.SendRequest(0xB2)).Answer(w.Garbage());
  link.peer.Expect(w.Data(Seq(1, data))).Answer(w.Nak());
  w.StatusRead(link.peer, 0, StatusPayload(MODEL_4200T_V2));
  w.Command(link.peer, 0xB2, 1, data);
  link.peer.Expect(w.ReadRequest(0xD1));  // lost once
  w.StatusRead(link.peer, 1, StatusPayload(MODEL_4200T_V2));
  link.Connect();
  EXPECT_EQ(Catch([&] { SendCommand(0xB2, data, true); }).code, 101);
  SendCommand(0xB2, data, true);
  UpdateEcrFiscalStatus();
  EXPECT_EQ(link.peer.Finish(), "");

  const std::string line =
      "I/O statistics : OUT frames = 16, IN frames = 15, BSY = 1, NAK = 1, LOST = 2, "
      "GARB = 1";
  serverMode = true;  // in server mode the line goes to the debug log alone
  LogIoStatistics();
  EXPECT_EQ(LastOf(link.driver.DbgLines()), line);
  EXPECT_NE(LastOf(link.driver.StdLines()), line);
  serverMode = false;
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
    EXPECT_EQ(ComPort_GetHandle(), -1) << "the serial port stays closed";
    EXPECT_EQ(link.peer.Finish(), "");
  }
  EXPECT_EQ(CommChannel_GetType(), CommChannel_Ethernet);
}

// ---- After a signal ---------------------------------------------------------

namespace {

// A SIGTERM taken by the driver's handlers, for the length of a test.
class SigtermArrived {
 public:
  SigtermArrived() {
    Signals_Install();
    raise(SIGTERM);
  }
  ~SigtermArrived() { Signals_Reset(); }
  SigtermArrived(const SigtermArrived&) = delete;
  SigtermArrived& operator=(const SigtermArrived&) = delete;
};

const char kInterrupted[] = "Interrupted by signal SIGTERM";

int MsSince(std::chrono::steady_clock::time_point start) {
  return int(std::chrono::duration_cast<std::chrono::milliseconds>(
                 std::chrono::steady_clock::now() - start)
                 .count());
}

}  // namespace

TEST(EcrAfterSignalTest, OnlyLeavingFiscalModeStillGoesOut) {
  Link link;
  link.ExpectConnect();
  link.wire.Command(link.peer, CMD_EXIT_FISCAL_MODE, 1, BUF());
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
  EXPECT_EQ(link.peer.Finish(), "") << "nothing but the one command arrived";
}

// Leaving fiscal mode on the way out gets one attempt: whatever went wrong
// with it, the pause after it is cut, the status says whether it arrived,
// and it is not sent again.
TEST(EcrAfterSignalTest, AnAttemptThatFailsIsNotRepeatedAndItsPauseIsCut) {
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
    Link link(ProtocolFormatting_7400, {"NakSleepTime=5000", "GarbageSleepTime=5000"});
    link.ExpectConnect();
    const Wire& w = link.wire;
    const BUF answer = !c.answered ? BUF() : c.nak ? w.Nak() : w.Garbage();
    w.CommandAnswered(link.peer, CMD_EXIT_FISCAL_MODE, 1, BUF(), answer);
    w.StatusRead(link.peer, 0, StatusPayload(MODEL_4200T_V2));
    link.Connect();
    SigtermArrived signal;
    const auto start = std::chrono::steady_clock::now();
    Raised r = Catch([] { SendCommand(CMD_EXIT_FISCAL_MODE, BUF(), false); });
    EXPECT_EQ(r.code, 50) << c.name;
    EXPECT_EQ(r.message, kInterrupted) << c.name;
    EXPECT_LT(MsSince(start), 2500) << c.name << ": the 5 s pause was waited";
    EXPECT_EQ(link.peer.Finish(), "") << c.name;
  }
}

TEST(EcrAfterSignalTest, AStatusReadGetsOneTryAndASilentRegisterNoMore) {
  Link link;
  link.ExpectConnect();
  const Wire& w = link.wire;
  // A damaged status frame is refused once, and not read again.
  const BUF body = Seq(0, StatusPayload(MODEL_4200T_V2));
  BUF corrupt = w.Data(body);
  corrupt[corrupt.GetSize() - 1] ^= 0x01;
  link.peer.Expect(w.ReadRequest(0xD1)).Answer(w.Ack()).Answer(corrupt).Expect(w.Nak());
  // A request without an answer is not repeated.
  link.peer.Expect(w.ReadRequest(0xD1));
  link.Connect();
  SigtermArrived signal;
  for (int i = 0; i < 3; ++i) {
    Raised r = Catch([] { UpdateEcrFiscalStatus(); });
    EXPECT_EQ(r.code, 50) << "read " << i;
    EXPECT_EQ(r.message, kInterrupted) << "read " << i;
  }
  // The third read found the register silent after the signal and did not
  // ask it at all.
  EXPECT_EQ(link.peer.Finish(), "");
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
      link.peer.Expect(w.SendRequest(0xB3)).Answer(w.Ack()).Expect(w.Data(body));
      link.peer.Answer(w.Ack()).Expect(w.Eof(body)).Answer(ackThenGarbage);
      // The status request comes once the line has been quiet for the drain.
      const BUF status = Seq(6, StatusPayload(MODEL_4200T_V2));
      link.peer.Expect(w.ReadRequest(0xD1), 5000).Answer(w.Ack()).Answer(w.Data(status));
      link.peer.Expect(w.Ack()).Answer(w.Eof(status)).Expect(w.Ack());
      w.Command(link.peer, 0xB3, 7, HexBytes("41"));
      link.Connect();
      SendCommand(0xB3, HexBytes("41"), true);
      EXPECT_EQ(link.peer.Finish(), "");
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
      w.Command(link.peer, 0xB3, 7, HexBytes("41"));
      const BUF body = Seq(8, HexBytes("42"));
      link.peer.Expect(w.SendRequest(0xB3)).Answer(w.Garbage()).Expect(w.Data(body));
      link.peer.Answer(w.Ack()).Expect(w.Eof(body)).Answer(w.Ack());
      w.StatusRead(link.peer, 6, StatusPayload(MODEL_4200T_V2));
      link.Connect();
      SendCommand(0xB3, HexBytes("41"), true);
      Raised lost = Catch([] { SendCommand(0xB3, HexBytes("42"), true); });
      EXPECT_EQ(lost.code, 153);
      EXPECT_EQ(lost.message, "ECR lost its command numbering - check the register");
      EXPECT_EQ(link.peer.Finish(), "") << "nothing may be sent after the status";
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
  w.CommandAnswered(link.peer, 0xB3, 7, HexBytes("41"), BUF());
  w.StatusRead(link.peer, 6, StatusPayload(MODEL_4200T_V2));
  // Command 8, the same: the register still shows 6, which is its own.
  w.CommandAnswered(link.peer, 0xB3, 8, HexBytes("42"), BUF());
  w.StatusRead(link.peer, 6, StatusPayload(MODEL_4200T_V2));
  link.Connect();
  EXPECT_EQ(Catch([] { SendCommand(0xB3, HexBytes("41"), true); }).code, 151);
  EXPECT_EQ(Catch([] { SendCommand(0xB3, HexBytes("42"), true); }).code, 151);
  EXPECT_EQ(link.peer.Finish(), "");
  EXPECT_EQ(GetOutFrameSeqNumber(), 9);
}
