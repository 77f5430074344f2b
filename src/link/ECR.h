// The device link above the frames: the connection to one register, its
// settings and cached status, the exchange primitives with their retries and
// statistics, and SendCommand, the one way handlers talk to the device.
#pragma once

#include <memory>
#include <optional>

#include "base/Buf.h"
#include "base/Decimal.h"
#include "base/Types.h"
#include "config/Config.h"
#include "config/Defaults.h"
#include "link/Clock.h"
#include "link/CommChannel.h"
#include "link/ProtocolFormatting.h"
#include "log/Logger.h"

namespace zkr {

enum CommandType { CmdType_Default = 0, CmdType_Tender = 1, CmdType_Report = 2 };

enum EcrType {
  EcrType_ZKR7400T = 0,
  EcrType_ZKR7900T = 1,
  EcrType_ZKR4200T = 2,
  EcrType_ZKR4700T = 3,
  EcrType_ZKR6100T = 4,
};

struct EcrSettings {
  EcrType ecrType = EcrType_ZKR7400T;
  BYTE fiscalProtocolVersion = 0;
  BYTE language = 0;
  BYTE printerLength = 0;
  BYTE roundingType = 0;
  int journalFlushTimeInMs = 0;
  bool cashierSystemOn = false;
};

struct EcrStatus {
  BYTE lastCommandResultCode = 0;
  BYTE keylockPosition = 0;
  bool inFiscalMode = false;
  bool receiptInProgress = false;
  Decimal receiptNumber;
  Decimal subtotal;
};

struct IoStatistics {
  int framesSend = 0;
  int framesReceived = 0;
  int bsyCount = 0;
  int nakCount = 0;
  int lostRespCount = 0;
  int garbageCount = 0;
};

// The statistics line, to both logs (to the debug log alone in server mode).
void LogIoStatistics(const IoStatistics& stats, Logger* log);

// How a link exchanges frames: its retry limits, pauses, read time-outs, the
// register's network ID and the wire formatting.
struct EcrLinkSettings {
  int ecrNetworkId = defaultNetworkID;
  int nakRetryCount = defaultNakRetryCount;
  int nakSleepTime = defaultNakSleepTime;
  int garbageRetryCount = defaultGarbageRetryCount;
  int garbageSleepTime = defaultGarbageSleepTime;
  int lostRespRetryCount = defaultLostResponseRetryCount;
  int cmdTimeoutInMs_Default = defaultCmdTimeoutInMs_Default;
  int cmdTimeoutInMs_Tender = defaultCmdTimeoutInMs_Tender;
  int cmdTimeoutInMs_Report = defaultCmdTimeoutInMs_Report;
  ProtocolFormatting formatting = ProtocolFormatting_7400;
  Logger* log = nullptr;  // where the exchange's traces go; none: nowhere
};

// The exchange keys of the run's configuration. A `ProtocolFormatting` other
// than 0 or 1 is a configuration error (code 3), raised before any port is
// touched.
EcrLinkSettings EcrLinkSettings_FromConfig(const Config& config, Logger* log);

// The connection to one register: the transport and the clock it is given,
// the frame formatter, the sequence numbers, the counters and statistics,
// and the register's settings and status as last read. One object per
// register connection; nothing of it is shared with another.
class EcrLink {
 public:
  EcrLink(const EcrLinkSettings& settings, std::unique_ptr<ICommTransport> transport,
          IClock& clock);
  EcrLink(const EcrLink&) = delete;
  EcrLink& operator=(const EcrLink&) = delete;

  // Opens the transport, makes the formatter (check bytes compared unless
  // the transport says otherwise), checks that a device answers and reads
  // its fiscal status twice: a status frame may show the number the
  // register held before its last, so the later number of the two reads is
  // taken for its last. The first command is numbered two after it (one
  // skipped, which costs nothing).
  void Connect();
  // Closes the transport and logs the I/O statistics, which start again
  // from 0; harmless when not connected.
  void Disconnect();

  // Both read the fiscal status first when their cache is stale. A status
  // frame that cannot be the register's (all zero bytes, another model than
  // at the connection, stray bytes right behind it) is refused like a
  // garbled one.
  const EcrSettings& Settings();
  const EcrStatus& Status();

  // Selects the read time-out of the class for the frames read from now on.
  void SetCmdTimeout(CommandType type);

  // Sends one device command; returns when the device accepted it. The
  // device's result code is then in Status(), which reads it afresh. A
  // command is in doubt when an answer was lost or malformed, or when bytes
  // nobody waited for turn up during its exchange (an answer sent twice or
  // late: the ACKs taken may be earlier frames'). It is then sent again under
  // its own number, which the device never runs twice, unless the status
  // shows a last number the device cannot hold (neither the command's nor
  // one it held before): the device lost its numbering, a repeat might run
  // again, and nothing is sent again (code 153). Once its data frame went
  // out, a command's number is not used for another command, whether it
  // returns or raises.
  //
  // What else settles a command in doubt, or puts one in doubt:
  // - A malformed answer to a command's request may be the late answer to
  //   the command before it, counted done already: before this command's
  //   data frame goes out, that one is settled under its own number.
  // - What the status shows of the command's effect: fiscal mode entered or
  //   left, and the receipt's subtotal for a command announced with
  //   ExpectSubtotal. Shown done, it is not sent again whatever number the
  //   register shows; shown not done, it is sent again.
  // - A number 0 is never evidence that nothing arrived: the register shows
  //   it when it restarted and lost its numbering.
  // - A lost answer to a frame that went out whole, with the register
  //   showing a number it held before, may be a register that ran the
  //   command and restarted back at that number: where the status shows
  //   nothing of the command's effect, it is not sent again (code 153).
  // - After code 153 numbering goes on above both the link's and the
  //   register's number, and nothing in doubt is sent again.
  // REQUIRES: cmdData holds at most 252 bytes (124 in the 6100 formatting).
  void SendCommand(BYTE cmd, const BUF& cmdData, bool fiscalCommand);
  // The receipt's subtotal before and after the next command sent, as the
  // command file fixes them; applies to that command only.
  void ExpectSubtotal(const Decimal& before, const Decimal& after);
  // The next command changes the receipt's subtotal by an amount, or from a
  // subtotal, that the file may leave open. A subtotal before not given is
  // the one the register shows (one status read unless the status is
  // current). In doubt, the command counts as run when the subtotal shown
  // is the one after it, or, with the amount open, when the subtotal
  // changed at all; applies to that command only.
  void ExpectSubtotalChange(const std::optional<Decimal>& before,
                            const std::optional<Decimal>& amount);

  // The pauses of the link and of the register's user (PAUSE).
  IClock& Clock() { return clock_; }

  // Read-only views of the link state, for the request records, diagnostics
  // and tests.
  const IoStatistics& Statistics() const { return stats_; }
  void LogIoStatistics() const { zkr::LogIoStatistics(stats_, settings_.log); }
  int CmdTimeoutInMs(CommandType type) const;
  // The number the next command goes out under.
  WORD OutFrameSeqNumber() const { return outFrameSeqNumber_; }
  // The number in the register's last fiscal status data frame.
  WORD InFrameSeqNumber() const { return inFrameSeqNumber_; }
  // Data-send requests of fiscal commands that the register accepted, every
  // attempt counted, since the link was made; it grows before the data
  // frame goes out. EcrDevice_Link tells from it whether a fiscal command
  // may have reached the register.
  DWORD FiscalRequestsAccepted() const { return fiscalRequestsAccepted_; }
  // After SendCommand raised: whether a data frame of that command went out
  // (it may have run), and whether the command before it, counted done, was
  // put in doubt again by answers out of turn and is still unsettled.
  bool FailedCommandMayHaveRun() const { return failedMayHaveRun_; }
  bool PreviousCommandInDoubt() const { return previousInDoubt_; }

  // One fiscal status read whatever the caches hold; each half of the
  // payload is decoded only when its cache is stale.
  void TEST_UpdateEcrFiscalStatus() { UpdateEcrFiscalStatus(); }

 private:
  enum class RequestAnswer;
  enum class Attempt;
  struct AttemptCounts;
  // A command as it goes out, kept while it may still be put in doubt.
  struct Command {
    BYTE cmd = 0;
    BUF body;  // its number, then its data
    bool fiscal = false;
    WORD number = 0;
    // The last number the register held before this command went out.
    WORD heldBefore = 0;
    bool subtotalKnown = false;  // the subtotal before it
    bool amountKnown = false;    // and the one after it
    // The subtotal before was read from the register, not taken from the
    // file: an earlier command settled again afterwards may have changed it.
    bool subtotalRead = false;
    Decimal subtotalBefore;
    Decimal subtotalAfter;
  };
  enum class Effect { Unknown, Ran, NotRun };

  BYTE SendFrame(const BUF& frame);
  BYTE ReadFrame(BUF& frame, WORD frameSize);
  BYTE ReadAndParseResponseFrame();
  BYTE SendFrameAndReadResponse(const BUF& frame);
  RequestAnswer SendRequest(const BUF& requestFrame, bool repeat = false);
  void ProcessResultAndSendResponse(BYTE result);
  BYTE ReadAndParseEofFrame();
  BYTE SendEofAndReadResponse();
  template <typename ReadAndParse>
  void ReadAnswered(ReadAndParse readAndParse);
  void SendDataReadRequest(BYTE cmd);
  void ReadEof();
  void UpdateEcrStatus(const BUF& fiscalStatus);
  void UpdateEcrSettings(const BUF& fiscalStatus);
  void UpdateEcrFiscalStatus();
  bool EcrExists();
  void CountDataFrameAnswer(BYTE answer, AttemptCounts& counts);
  Attempt AttemptCommand(const Command& c, AttemptCounts& counts, bool& dataSent,
                         bool previousMayBeInDoubt);
  void Deliver(Command c, const Command* previous, bool inDoubt, bool& dataSent);
  bool SettledByStatus(const Command& c, const AttemptCounts& counts);
  Effect EffectShown(const Command& c, const EcrStatus& status) const;
  [[noreturn]] void NumberingLost();
  bool RegisterMayHold(WORD n, const Command& c) const;
  bool StatusFrameRefused(const BUF& frame, const BUF& payload);
  BYTE NetworkId() const { return BYTE(settings_.ecrNetworkId & 0xFF); }

  static constexpr WORD ioBufferSize = 256;

  EcrLinkSettings settings_;
  const std::unique_ptr<ICommTransport> transport_;
  IClock& clock_;
  std::unique_ptr<IProtocolFormatter> formatter_;

  // I/O statistics, from the start or the last disconnection.
  IoStatistics stats_;
  // The read time-outs, with the model's journal flush time once connected.
  int cmdTimeoutInMs_Default_;
  int cmdTimeoutInMs_Tender_;
  int cmdTimeoutInMs_Report_;

  // Every frame written or read passes through this one buffer.
  BYTE ioBuffer_[ioBufferSize] = {};

  // Sequence number of the register's last fiscal status data frame, and the
  // number of the command being sent.
  WORD inFrameSeqNumber_ = 0;
  WORD outFrameSeqNumber_ = 1;
  // The last number the register is known to hold: the one it showed at the
  // connection, then that of every command that was acknowledged beyond
  // doubt. Between it and outFrameSeqNumber_ lie the numbers of the commands
  // that ended in an error once their data frame had gone out.
  WORD settledSeqNumber_ = 0;
  // Data-send requests of fiscal commands that the register accepted: from
  // the first one on, a command may have reached it.
  DWORD fiscalRequestsAccepted_ = 0;

  // The last command counted done, until the next one settles it or it is
  // settled again (see SendCommand).
  bool hasLastDone_ = false;
  Command lastDone_;
  // ExpectSubtotal's and ExpectSubtotalChange's figures for the next
  // command.
  bool subtotalPending_ = false;
  std::optional<Decimal> pendingBefore_;
  std::optional<Decimal> pendingAmount_;
  // Set once the register was found to have lost its numbering (code 153).
  bool numberingLost_ = false;
  // What the last SendCommand left in doubt when it raised.
  bool failedMayHaveRun_ = false;
  bool previousInDoubt_ = false;
  // The model code of the status read at the connection; a status frame
  // with another one is not the register's.
  int connectionModelCode_ = -1;

  // A request went unanswered after a signal: the register is not asked
  // again, so that a silent register does not hold up the way out.
  bool requestLostAfterInterrupt_ = false;

  EcrSettings ecrSettings_;
  bool ecrSettingsValid_ = false;
  EcrStatus ecrStatus_;
  bool ecrStatusValid_ = false;
};

}  // namespace zkr
