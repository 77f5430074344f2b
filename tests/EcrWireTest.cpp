// The device link on a real serial line: a scripted register on a
// pseudo-terminal, the driver's serial port and the real clock. What only the
// wire shows: the bytes as they go out, a time-out and a cut frame as the
// port reports them, and a pause that a signal cuts. The exchange rules
// themselves are in ECRTest.cpp, on a scripted line.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <memory>
#include <string>
#include <vector>

#include "ScriptedLine.h"
#include "ScriptedPeer.h"
#include "base/Commands.h"
#include "base/DriverException.h"
#include "fiscal/EcrDevice.h"
#include "link/ComPort.h"
#include "link/ECR.h"
#include "link/ProtocolFormatting.h"
#include "posix/Signals.h"

using namespace zkr;

namespace {

constexpr int kTimeoutMs = 1000;

// One connection to a register on a pseudo-terminal. Its time-out is short
// for a test and still long enough that a peer thread held up on a busy
// machine is not taken for a silent register.
struct WireLink {
  explicit WireLink(ProtocolFormatting f = ProtocolFormatting_7400,
                    const std::vector<std::string>& extraKeys = {})
      : wire(f), driver(Keys(f, extraKeys)) {}
  ~WireLink() {
    try {
      ecr.Disconnect();
    } catch (const DriverException&) {
    }
  }

  // The serial port of the configuration, watched through `port`.
  std::unique_ptr<ICommTransport> MakePort() {
    auto made = std::make_unique<ComPort>(
        ComPortSettings_FromConfig(driver.RunConfig(), driver.Log()));
    port = made.get();
    return made;
  }

  std::vector<std::string> Keys(ProtocolFormatting f,
                                const std::vector<std::string>& extra) {
    std::vector<std::string> keys = {
        "ComDevice=" + peer.SlavePath(),
        "ProtocolFormatting=" + std::to_string(int(f)),
        "CmdTimeout_Default=" + std::to_string(kTimeoutMs),
        "ComRTTC=200",
        "ComByteTimeMult=1",
        "StandardLog=1",
        "DbgErrorLog=2",
    };
    keys.insert(keys.end(), extra.begin(), extra.end());  // later keys win
    return keys;
  }

  ScriptedPeer peer;
  Wire wire;
  InProcessDriver driver;
  RealClock clock;
  ComPort* port = nullptr;
  EcrLink ecr{EcrLinkSettings_FromConfig(driver.RunConfig(), driver.Log()), MakePort(),
              clock};
};

int MsSince(std::chrono::steady_clock::time_point start) {
  return int(std::chrono::duration_cast<std::chrono::milliseconds>(
                 std::chrono::steady_clock::now() - start)
                 .count());
}

}  // namespace

TEST(EcrWireTest, CommandGoesOutAsThreeAcknowledgedFrames) {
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
    WireLink link(c.f);
    const Wire& w = link.wire;
    const BUF status = Seq(kBeforeFirst, StatusPayload(MODEL_7400T_V2));
    // The connection reads the status twice.
    for (int read = 0; read < 2; ++read) {
      link.peer.Expect(HexBytes(c.written[0])).Answer(w.Ack()).Answer(w.Data(status));
      link.peer.Expect(HexBytes(c.written[1]))
          .Answer(w.Eof(status))
          .Expect(HexBytes(c.written[2]));
    }
    for (size_t i = 3; i < 6; ++i)
      link.peer.Expect(HexBytes(c.written[i])).Answer(w.Ack());
    link.peer.Start();
    std::vector<std::string> written(c.written.begin(), c.written.begin() + 3);
    written.insert(written.end(), c.written.begin(), c.written.end());

    link.ecr.Connect();
    EcrDevice_Link ecr(link.ecr);
    EXPECT_FALSE(ecr.FiscalCommandSent());
    link.ecr.SendCommand(0xB2, HexBytes("41 42"), true);
    EXPECT_EQ(link.peer.Finish(), "") << "formatting " << c.f;
    EXPECT_EQ(link.peer.Received(), written) << "formatting " << c.f;
    EXPECT_TRUE(ecr.FiscalCommandSent());
    EXPECT_EQ(link.ecr.OutFrameSeqNumber(), 2);
    IoStatistics s = link.ecr.Statistics();
    EXPECT_EQ(s.framesSend, 9);
    EXPECT_EQ(s.framesReceived, 9);
    // The time-out classes reach the port, the model's flush time included.
    EXPECT_EQ(link.port->ReadTimeout(), DWORD(kTimeoutMs + 6000));
    link.ecr.SetCmdTimeout(CmdType_Report);
    EXPECT_EQ(link.port->ReadTimeout(), DWORD(30000 + 6000));
    link.ecr.SetCmdTimeout(CmdType_Default);
  }
}

// Silence and a frame cut short, as the serial port reports them: each is a
// lost answer, and the request goes out again.
TEST(EcrWireTest, SilenceAndACutAnswerAreLostAnswers) {
  WireLink link;
  const Wire& w = link.wire;
  for (int read = 0; read < 2; ++read)
    link.wire.StatusRead(link.peer, kBeforeFirst, StatusPayload(MODEL_4200T_V2));
  link.peer.Expect(w.ReadRequest(0xD1));  // silence
  // The request again once the driver's time-out has passed, answered cut.
  link.peer.Expect(w.ReadRequest(0xD1), 3 * kTimeoutMs).Answer(HexBytes("D9 06 DF"));
  link.wire.StatusRead(link.peer, kBeforeFirst, StatusPayload(MODEL_4200T_V2));
  link.peer.Start();
  link.ecr.Connect();
  const IoStatistics before = link.ecr.Statistics();
  const auto start = std::chrono::steady_clock::now();
  link.ecr.TEST_UpdateEcrFiscalStatus();
  EXPECT_GE(MsSince(start), kTimeoutMs) << "the first-byte time-out was waited";
  EXPECT_EQ(link.peer.Finish(), "");
  EXPECT_EQ(link.ecr.Statistics().lostRespCount - before.lostRespCount, 4);
  EXPECT_EQ(link.ecr.Statistics().framesSend - before.framesSend, 5);
}

// Leaving fiscal mode on the way out gets one attempt, and the pause after a
// refused or malformed answer is cut by the signal.
TEST(EcrWireTest, APauseAfterASignalIsCut) {
  for (bool nak : {true, false}) {
    WireLink link(ProtocolFormatting_7400,
                  {"NakSleepTime=5000", "GarbageSleepTime=5000"});
    const Wire& w = link.wire;
    for (int read = 0; read < 2; ++read)
      w.StatusRead(link.peer, kBeforeFirst, StatusPayload(MODEL_4200T_V2));
    w.CommandAnswered(link.peer, CMD_EXIT_FISCAL_MODE, 1, BUF(),
                      nak ? w.Nak() : w.Garbage());
    w.StatusRead(link.peer, kBeforeFirst, StatusPayload(MODEL_4200T_V2));
    link.peer.Start();
    link.ecr.Connect();
    Signals_Install();
    raise(SIGTERM);
    const auto start = std::chrono::steady_clock::now();
    Raised r = Catch([&] { link.ecr.SendCommand(CMD_EXIT_FISCAL_MODE, BUF(), false); });
    const int took = MsSince(start);
    Signals_TEST_Reset();
    EXPECT_EQ(r.code, 50) << nak;
    EXPECT_EQ(r.message, "Interrupted by signal SIGTERM") << nak;
    EXPECT_LT(took, 2500) << (nak ? "NAK" : "garbage") << ": the 5 s pause was waited";
    EXPECT_EQ(link.peer.Finish(), "") << nak;
  }
}
