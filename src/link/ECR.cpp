#include "link/ECR.h"

#include <algorithm>

#include "base/Commands.h"
#include "base/Common.h"
#include "base/DriverException.h"
#include "base/EcrComm.h"
#include "base/Globals.h"
#include "posix/Signals.h"

namespace zkr {

namespace {

// Line width and journal flush time, indexed by EcrType.
struct ModelInfo {
  int printerLength;
  int journalFlushTimeInMs;
};
constexpr ModelInfo modelTable[] = {
    {ecr7400_PRLN, ecr7400_JournalFlushTimeInMs},  // EcrType_ZKR7400T
    {ecr7900_PRLN, ecr7900_JournalFlushTimeInMs},  // EcrType_ZKR7900T
    {ecr4200_PRLN, ecr4200_JournalFlushTimeInMs},  // EcrType_ZKR4200T
    {ecr4700_PRLN, ecr4700_JournalFlushTimeInMs},  // EcrType_ZKR4700T
    {ecr6100_PRLN, ecr6100_JournalFlushTimeInMs},  // EcrType_ZKR6100T
};

void Trace(Logger* log, const std::string& message) {
  LogTo(log, DBG_LOG, message, true);
}

// The number after `n`; 0 and 0xFFFF are never used.
WORD NextSeqNumber(WORD n) {
  WORD next = WORD(n + 1);
  return next == 0 || next == 0xFFFF ? 1 : next;
}

// The later of two numbers the register showed, on the circle of numbers
// 1 to 0xFFFE: the one less than half the circle ahead of the other. A 0
// (no numbering) loses to any number.
WORD LaterSeqNumber(WORD a, WORD b) {
  if (a == 0 || b == 0) return WORD(a | b);
  constexpr int circle = 0xFFFE;
  const int ahead = ((int(b) - int(a)) % circle + circle) % circle;
  return ahead < circle / 2 ? b : a;
}

struct FiscalProtocol {
  FiscalProtocol(EcrType ecrType, BYTE protocolVersion)
      : ecrType(ecrType), protocolVersion(protocolVersion) {}
  EcrType ecrType;
  BYTE protocolVersion;
};

// Decodes the model and protocol code of the fiscal status (103 above 8).
FiscalProtocol GetFiscalProtocol(BYTE code) {
  constexpr EcrType models[] = {EcrType_ZKR7400T, EcrType_ZKR4200T, EcrType_ZKR4700T,
                                EcrType_ZKR7900T};
  if (code <= 3) return FiscalProtocol(models[code], 1);
  if (code <= 7) return FiscalProtocol(models[code - 4], 2);
  if (code == 8) return FiscalProtocol(EcrType_ZKR6100T, 2);
  throw DriverException("Unsupported ECR type", 103);
}

}  // namespace

// ---- Statistics and settings ----------------------------------------------

void LogIoStatistics(const IoStatistics& stats, Logger* log) {
  std::string line = Format("I/O statistics : OUT frames = %d, IN frames = %d",
                            stats.framesSend, stats.framesReceived);
  if (stats.bsyCount != 0) line += Format(", BSY = %d", stats.bsyCount);
  if (stats.nakCount != 0) line += Format(", NAK = %d", stats.nakCount);
  if (stats.lostRespCount != 0) line += Format(", LOST = %d", stats.lostRespCount);
  if (stats.garbageCount != 0) line += Format(", GARB = %d", stats.garbageCount);
  LogTo(log, ALL_LOGS, line, true);
}

EcrLinkSettings EcrLinkSettings_FromConfig(const Config& config, Logger* log) {
  EcrLinkSettings s;
  s.log = log;
  const int formatting = config.protocolFormatting;
  if (formatting != ProtocolFormatting_7400 && formatting != ProtocolFormatting_6100)
    throw DriverException(
        Format("INI-file contains unknown ProtocolFormatting value : %d", formatting), 3);
  s.formatting = ProtocolFormatting(formatting);
  s.ecrNetworkId = config.networkID;
  s.nakRetryCount = config.nakRetryCount;
  s.nakSleepTime = config.nakSleepTime;
  s.garbageRetryCount = config.garbageRetryCount;
  s.garbageSleepTime = config.garbageSleepTime;
  s.lostRespRetryCount = config.lostResponseRetryCount;
  s.cmdTimeoutInMs_Default = config.cmdTimeoutDefault;
  s.cmdTimeoutInMs_Report = config.cmdTimeoutReport;
  s.cmdTimeoutInMs_Tender = config.cmdTimeoutTender;
  return s;
}

EcrLink::EcrLink(const EcrLinkSettings& settings,
                 std::unique_ptr<ICommTransport> transport, IClock& clock)
    : settings_(settings),
      transport_(std::move(transport)),
      clock_(clock),
      cmdTimeoutInMs_Default_(settings.cmdTimeoutInMs_Default),
      cmdTimeoutInMs_Tender_(settings.cmdTimeoutInMs_Tender),
      cmdTimeoutInMs_Report_(settings.cmdTimeoutInMs_Report) {
  if (!transport_) THROW_INTERNAL_ERROR();
}

void EcrLink::SetCmdTimeout(CommandType type) {
  transport_->SetReadTimeout(CmdTimeoutInMs(type));
}

int EcrLink::CmdTimeoutInMs(CommandType type) const {
  switch (type) {
    case CmdType_Default:
      return cmdTimeoutInMs_Default_;
    case CmdType_Tender:
      return cmdTimeoutInMs_Tender_;
    case CmdType_Report:
      return cmdTimeoutInMs_Report_;
  }
  return 0;
}

// ---- Frame transfer ---------------------------------------------------------

BYTE EcrLink::SendFrame(const BUF& frame) {
  if (frame.GetSize() > ioBufferSize) THROW_INTERNAL_ERROR();
  const WORD size = WORD(frame.CopyTo(ioBuffer_, ioBufferSize));
  if (transport_->Write(ioBuffer_, size)) {
    ++stats_.framesSend;
    return ACK;
  }
  ++stats_.lostRespCount;
  return LOST_RESP;
}

BYTE EcrLink::ReadFrame(BUF& frame, WORD frameSize) {
  if (frameSize > ioBufferSize) THROW_INTERNAL_ERROR();
  if (transport_->Read(ioBuffer_, frameSize)) {
    ++stats_.framesReceived;
    frame = BUF(ioBuffer_, frameSize);
    return ACK;
  }
  ++stats_.lostRespCount;
  return LOST_RESP;
}

BYTE EcrLink::ReadAndParseResponseFrame() {
  BUF frame;
  if (ReadFrame(frame, formatter_->GetResponseFrameSize()) != ACK) return LOST_RESP;
  return formatter_->ParseResponseFrame(frame);
}

BYTE EcrLink::SendFrameAndReadResponse(const BUF& frame) {
  const BYTE sent = SendFrame(frame);
  return sent == ACK ? ReadAndParseResponseFrame() : sent;
}

// How far the answer taken for a request can be trusted.
enum class EcrLink::RequestAnswer {
  Own,        // an ACK, the first answer to the first sending
  AfterLost,  // an ACK after a lost answer, which may only have been late and
              // can still come, after the answer taken for the request
  Malformed,  // taken as acceptance; it may be the damaged answer to an
              // earlier frame, and the request's own answer still to come
  Lost,       // no answer to the request of a repeat (see SendRequest)
};

// Sends a request until it is accepted. The request of a repeat, of a
// command the register may already have run, is not sent again once its
// answer is lost: the register may have restarted meanwhile and forgotten
// that it ran the command, and only its status, read before anything else
// is sent, can tell.
EcrLink::RequestAnswer EcrLink::SendRequest(const BUF& requestFrame, bool repeat) {
  if (requestLostAfterInterrupt_) ThrowIfInterrupted();
  int lostCount = 0;
  for (;;) {
    switch (SendFrameAndReadResponse(requestFrame)) {
      case ACK:
        return lostCount == 0 ? RequestAnswer::Own : RequestAnswer::AfterLost;
      case BSY:
        ++stats_.bsyCount;
        Trace(settings_.log, "BSY received");
        throw DriverException("ECR is busy or has incorrect network ID", 101);
      case NAK:
        ++stats_.nakCount;
        Trace(settings_.log, "NAK received");
        throw DriverException("ECR refused the request (NAK received)", 102);
      case LOST_RESP:
        ++stats_.lostRespCount;
        ++lostCount;
        Trace(settings_.log, "ECR response lost");
        if (lostCount > settings_.lostRespRetryCount)
          throw DriverException("ECR response lost", 150);
        if (Interrupted()) {
          requestLostAfterInterrupt_ = true;  // one try after a signal
          ThrowIfInterrupted();
        }
        if (repeat) return RequestAnswer::Lost;
        break;  // the read time-out has been waited already
      default:
        // A malformed answer to a request is taken as acceptance.
        ++stats_.garbageCount;
        Trace(settings_.log, "Garbage received");
        return RequestAnswer::Malformed;
    }
  }
}

void EcrLink::ProcessResultAndSendResponse(BYTE result) {
  if (result == LOST_RESP) throw DriverException("ECR response lost", 150);
  if (result == GARBAGE) {
    ++stats_.garbageCount;
    Trace(settings_.log, "Garbage recieved");
    clock_.Pause(DWORD(settings_.garbageSleepTime));
  }
  // An incomplete answer only counts as lost; the device repeats its frame.
  SendFrame(formatter_->BuildResponseFrame(result == ACK ? ACK : NAK));
}

BYTE EcrLink::ReadAndParseEofFrame() {
  BUF frame;
  if (ReadFrame(frame, formatter_->GetEofFrameSize()) != ACK) return LOST_RESP;
  return formatter_->ParseEofFrame(frame);
}

// Sends an EOF frame and reads its answer; an answer other than ACK, lost
// ones aside, is logged.
BYTE EcrLink::SendEofAndReadResponse() {
  const BYTE answer = SendFrameAndReadResponse(formatter_->BuildEofFrame());
  if (answer != ACK && answer != LOST_RESP) Trace(settings_.log, "Comunication error");
  return answer;
}

// Reads one frame from the device with `readAndParse` and answers it; a bad
// frame is refused (the device sends it again) until the limit is passed.
template <typename ReadAndParse>
void EcrLink::ReadAnswered(ReadAndParse readAndParse) {
  for (int badFrames = 0;;) {
    const BYTE result = readAndParse();
    ProcessResultAndSendResponse(result);
    if (result == ACK) return;
    if (++badFrames > settings_.garbageRetryCount)
      throw DriverException("ECR is sending garbage all the time", 152);
    ThrowIfInterrupted();  // no further try after a signal
  }
}

// ---- Exchange primitives --------------------------------------------------

// Returns when the device accepted, else raises.
void EcrLink::SendDataReadRequest(BYTE cmd) {
  SendRequest(formatter_->BuildDataReadRequestFrame(NetworkId(), cmd));
}

void EcrLink::ReadEof() {
  ReadAnswered([&] { return ReadAndParseEofFrame(); });
}

// ---- Identification and status --------------------------------------------

void EcrLink::UpdateEcrStatus(const BUF& fiscalStatus) {
  if (ecrStatusValid_) return;
  EcrStatus status;
  status.lastCommandResultCode = fiscalStatus[2] == 0xFF
                                     ? CRC_LAST_FISCAL_CMD_ERROR
                                     : BYTE(INT64(BCD2Dec(fiscalStatus, 2, 1, false)));
  const BYTE flags = fiscalStatus[3];
  status.keylockPosition = BYTE((flags >> 3) & 0x03);
  status.inFiscalMode = (flags & 0x20) != 0;
  status.receiptInProgress = (flags & 0x40) != 0;
  status.receiptNumber = BCD2Dec(fiscalStatus, 4, 4, false);
  status.subtotal = BCD2Dec(fiscalStatus, 8, 7, true);
  status.subtotal.ShiftDecDotL(2);
  ecrStatus_ = status;
  ecrStatusValid_ = true;
}

void EcrLink::UpdateEcrSettings(const BUF& fiscalStatus) {
  if (ecrSettingsValid_) return;
  ecrSettings_.cashierSystemOn = (fiscalStatus[3] & 0x01) != 0;
  ecrSettings_.language = fiscalStatus[1];
  ecrSettings_.roundingType = ROUNDING_HALF_UP;
  const FiscalProtocol protocol = GetFiscalProtocol(fiscalStatus[0]);
  connectionModelCode_ = fiscalStatus[0];
  ecrSettings_.ecrType = protocol.ecrType;
  ecrSettings_.fiscalProtocolVersion = protocol.protocolVersion;
  const ModelInfo& model = modelTable[protocol.ecrType];
  ecrSettings_.printerLength = BYTE(model.printerLength);
  ecrSettings_.journalFlushTimeInMs = model.journalFlushTimeInMs;
  ecrSettingsValid_ = true;
}

// A frame that passes its checks is still refused as garbled when it cannot
// be the register's status: all zero bytes (what a line break or another
// baud rate reads as, and its check bytes add up), another model than the
// one connected, or bytes right behind it, which the register never sends
// before the frame is answered.
bool EcrLink::StatusFrameRefused(const BUF& frame, const BUF& payload) {
  bool zeros = true;
  for (DWORD i = 0; i < frame.GetSize(); ++i) zeros = zeros && frame[i] == 0;
  const char* why = nullptr;
  if (zeros) {
    why = "Status frame of zero bytes refused";
  } else if (connectionModelCode_ >= 0 && payload[2] != connectionModelCode_) {
    why = "Status frame of another model refused";
  } else {
    const DWORD before = transport_->StaleBytesDiscarded();
    transport_->DiscardStaleInput(false);
    if (transport_->StaleBytesDiscarded() != before)
      why = "Status frame followed by stray bytes refused";
  }
  if (why != nullptr) Trace(settings_.log, why);
  return why != nullptr;
}

void EcrLink::UpdateEcrFiscalStatus() {
  Trace(settings_.log, "------ Reading ECR fiscal status ------");
  SendDataReadRequest(CMD_READ_FISCAL_STATUS);
  BUF payload;
  ReadAnswered([&] {
    BUF frame;
    const WORD size = formatter_->GetDataFrameSize(WORD(ecrFiscalStatusLength + 2));
    if (ReadFrame(frame, size) != ACK) return LOST_RESP;
    BUF parsed;
    BYTE result = formatter_->ParseDataFrame(frame, parsed);
    if (result == ACK && StatusFrameRefused(frame, parsed)) result = GARBAGE;
    if (result == ACK) payload = parsed;
    return result;
  });
  inFrameSeqNumber_ = WORD(payload[0] | (payload[1] << 8));
  payload.RemoveAt(0, 2);
  ReadEof();
  Trace(settings_.log, "---------------------------------------");
  UpdateEcrStatus(payload);
  UpdateEcrSettings(payload);
}

const EcrSettings& EcrLink::Settings() {
  if (!ecrSettingsValid_) UpdateEcrFiscalStatus();
  return ecrSettings_;
}

const EcrStatus& EcrLink::Status() {
  if (!ecrStatusValid_) UpdateEcrFiscalStatus();
  return ecrStatus_;
}

// Whether a device answers: only a lost frame counts as absence.
bool EcrLink::EcrExists() {
  const int savedRetryCount = settings_.lostRespRetryCount;
  const int savedLostCount = stats_.lostRespCount;
  // One try per request: only silence or a cut frame means absence; any
  // other failure shows again when the status is read with the full limits.
  settings_.lostRespRetryCount = 0;
  try {
    Status();
  } catch (const DriverException&) {
  }
  settings_.lostRespRetryCount = savedRetryCount;
  return stats_.lostRespCount == savedLostCount;
}

void EcrLink::Connect() {
  transport_->Open();
  formatter_ = MakeFormatter(settings_.formatting, transport_->SkipsCrcCheck());
  if (!formatter_) THROW_INTERNAL_ERROR();

  ecrSettingsValid_ = false;
  ecrStatusValid_ = false;
  requestLostAfterInterrupt_ = false;
  connectionModelCode_ = -1;
  numberingLost_ = false;
  hasLastDone_ = false;
  subtotalPending_ = false;
  cmdTimeoutInMs_Default_ = settings_.cmdTimeoutInMs_Default;
  cmdTimeoutInMs_Tender_ = settings_.cmdTimeoutInMs_Tender;
  cmdTimeoutInMs_Report_ = settings_.cmdTimeoutInMs_Report;
  SetCmdTimeout(CmdType_Default);

  Trace(settings_.log, "Checking for ECR");
  if (!EcrExists()) throw DriverException("ECR is missing or in OFF state", 100);

  const int flushTime = Settings().journalFlushTimeInMs;
  cmdTimeoutInMs_Default_ += flushTime;
  cmdTimeoutInMs_Report_ += flushTime;
  cmdTimeoutInMs_Tender_ += flushTime;
  SetCmdTimeout(CmdType_Default);

  // The register takes a command carrying the number of the last one it
  // executed for a repeat and does not execute it again. Number on from what
  // it received last, also across runs of the driver. A status frame may
  // show the number the register held before its last one, and the gap
  // between them is whatever the last run left (its first number skipped
  // one): a second read settles which is the last, the later of the two.
  // One number is still skipped, which costs nothing.
  const WORD firstRead = inFrameSeqNumber_;
  ecrStatusValid_ = false;
  Status();
  inFrameSeqNumber_ = LaterSeqNumber(firstRead, inFrameSeqNumber_);
  settledSeqNumber_ = inFrameSeqNumber_;
  outFrameSeqNumber_ = NextSeqNumber(NextSeqNumber(inFrameSeqNumber_));
}

void EcrLink::Disconnect() {
  // The statistics are the connection's whether or not the transport closes
  // cleanly.
  try {
    transport_->Close();
  } catch (const DriverException&) {
    LogIoStatistics();
    stats_ = IoStatistics();
    throw;
  }
  LogIoStatistics();
  stats_ = IoStatistics();
}

// ---- Command exchange -----------------------------------------------------

// The retry counts of one command.
struct EcrLink::AttemptCounts {
  int nak = 0;
  int garbage = 0;
  int lost = 0;
  // An answer was lost once a data frame of the command had gone out: the
  // register may have run it and restarted instead of answering.
  bool unanswered = false;
};

// Counts and logs the answer to a command's data frame, with its pause.
void EcrLink::CountDataFrameAnswer(BYTE answer, AttemptCounts& counts) {
  switch (answer) {
    case ACK:
      break;
    case LOST_RESP:
      ++stats_.lostRespCount;
      ++counts.lost;
      Trace(settings_.log, "ECR response lost");
      break;
    case NAK:
      ++stats_.nakCount;
      ++counts.nak;
      Trace(settings_.log, "NAK received");
      clock_.Pause(DWORD(settings_.nakSleepTime));
      break;
    default:  // malformed, and BSY too
      ++stats_.garbageCount;
      ++counts.garbage;
      Trace(settings_.log, "Garbage received");
      clock_.Pause(DWORD(settings_.garbageSleepTime));
      break;
  }
}

// How an attempt ended.
enum class EcrLink::Attempt {
  Done,             // every answer ACK, and none can be an earlier frame's
  InDoubt,          // counted in the attempt counts
  PreviousInDoubt,  // the request's answer may be the last command's
};

// One attempt of a command: request, data frame and, once the data frame is
// acknowledged, the EOF frame. `dataSent` is set as the data frame goes out.
EcrLink::Attempt EcrLink::AttemptCommand(const Command& c, AttemptCounts& counts,
                                         bool& dataSent, bool previousMayBeInDoubt) {
  const DWORD staleBefore = transport_->StaleBytesDiscarded();
  const RequestAnswer requestAnswer =
      SendRequest(formatter_->BuildDataSendRequestFrame(NetworkId(), c.cmd), dataSent);
  if (requestAnswer == RequestAnswer::Lost) {
    ++counts.lost;
    counts.unanswered = true;  // only a repeat's request goes unanswered
    return Attempt::InDoubt;
  }
  if (c.fiscal) ++fiscalRequestsAccepted_;
  // A malformed answer to the request may be the late, damaged answer to
  // the last command's data frame, and so may bytes out of turn dropped as
  // the request went out or waiting now (the answers to the last command
  // came later than the wait for them): that command may not have run
  // although it was counted done. It is settled before this data frame goes
  // out.
  transport_->DiscardStaleInput(false);
  const bool outOfTurn = requestAnswer == RequestAnswer::Malformed ||
                         transport_->StaleBytesDiscarded() != staleBefore;
  if (outOfTurn && previousMayBeInDoubt && !dataSent) {
    Trace(settings_.log, "The last command may not have run");
    return Attempt::PreviousInDoubt;
  }
  dataSent = true;
  const BYTE sent = SendFrame(formatter_->BuildDataFrame(c.body));
  const BYTE answer = sent == ACK ? ReadAndParseResponseFrame() : sent;
  CountDataFrameAnswer(answer, counts);
  // A frame that did not go out whole cannot have been run.
  if (sent == ACK && answer == LOST_RESP) counts.unanswered = true;
  if (answer != ACK) return Attempt::InDoubt;
  switch (SendEofAndReadResponse()) {
    case ACK:
      break;
    case LOST_RESP:
      ++counts.lost;
      counts.unanswered = true;
      return Attempt::InDoubt;
    default:
      // After a late answer the answers run one frame behind: this may be
      // the data frame's own answer, the ACK before it an earlier frame's.
      ++counts.garbage;
      return Attempt::InDoubt;
  }
  // Once the EOF frame is answered the register sends nothing more: bytes
  // that come now (given the moment a late answer needs), or that the
  // writes of this attempt found waiting, are answers out of turn (sent
  // twice, or late). The ACKs taken for the request, the data frame and the
  // EOF frame may then be earlier frames' answers, and so may an ACK taken
  // after a late or a malformed answer to the request: the command's own
  // answers can still be on their way.
  transport_->DiscardStaleInput(true);
  const bool staleBytes = transport_->StaleBytesDiscarded() != staleBefore;
  if (!staleBytes && requestAnswer == RequestAnswer::Own) return Attempt::Done;
  Trace(settings_.log, "Answers may belong to earlier frames");
  if (requestAnswer == RequestAnswer::AfterLost)
    ++counts.lost;
  else
    ++counts.garbage;
  return Attempt::InDoubt;
}

// Whether the register may show `n` as its last number while `c` is in
// doubt: the command's own number, or one it held before (the last one
// settled before it, or that of a command which ended in an error after its
// data frame went out). Any other number means that the register lost its
// numbering, and a repeat might run a second time; so does 0, which a
// register shows after a restart as well as before its first command.
bool EcrLink::RegisterMayHold(WORD n, const Command& c) const {
  if (n == 0) return false;
  WORD s = c.heldBefore;
  for (int step = 0; step <= 0xFFFF; ++step, s = NextSeqNumber(s)) {
    if (s == n) return true;
    if (s == c.number) break;
  }
  return false;
}

// What the status shows of the command's effect, where it shows one.
EcrLink::Effect EcrLink::EffectShown(const Command& c, const EcrStatus& status) const {
  switch (c.cmd) {
    case CMD_ENTER_FISCAL_MODE:
      return status.inFiscalMode ? Effect::Ran : Effect::NotRun;
    case CMD_EXIT_FISCAL_MODE:
      return status.inFiscalMode ? Effect::NotRun : Effect::Ran;
    default:
      break;
  }
  if (!c.subtotalKnown) return Effect::Unknown;
  // A receipt line opens the receipt: with none open before it (nothing on
  // it yet) and none open now, it did not run.
  if (!status.receiptInProgress)
    return Compare(c.subtotalBefore, Decimal(0)) == 0 ? Effect::NotRun : Effect::Unknown;
  // With the amount open, only a change shows anything: the command may
  // have left the subtotal as it was (an article priced at 0).
  if (!c.amountKnown)
    return Compare(status.subtotal, c.subtotalBefore) != 0 ? Effect::Ran
                                                           : Effect::Unknown;
  if (Compare(c.subtotalBefore, c.subtotalAfter) == 0) return Effect::Unknown;
  if (Compare(status.subtotal, c.subtotalAfter) == 0) return Effect::Ran;
  if (Compare(status.subtotal, c.subtotalBefore) == 0) return Effect::NotRun;
  return Effect::Unknown;
}

// Nothing is sent again. Numbering goes on from above both the link's
// number and the one the register shows, skipping one as at the connection,
// so that the next command cannot be taken for a repeat.
void EcrLink::NumberingLost() {
  numberingLost_ = true;
  const WORD above = std::max(outFrameSeqNumber_, inFrameSeqNumber_);
  settledSeqNumber_ = inFrameSeqNumber_;
  outFrameSeqNumber_ = NextSeqNumber(NextSeqNumber(above));
  throw DriverException("ECR lost its command numbering - check the register", 153);
}

// After an attempt in doubt: true when the status shows the command done;
// raises when it shows the command failed on the register, when the
// command cannot safely go again, or past the retry limits; false when it
// is to be sent again.
bool EcrLink::SettledByStatus(const Command& c, const AttemptCounts& counts) {
  // Answers still on their way would be taken for the status read's.
  transport_->DiscardStaleInput(true);
  ecrStatusValid_ = false;
  const EcrStatus& status = Status();
  // Did the command reach the device and fail there? A number in the
  // status shows only that a frame with it arrived, not that it ran, so
  // without an error the command is sent again.
  const BYTE code = status.lastCommandResultCode;
  if (code != CRC_NO_ERROR && inFrameSeqNumber_ == c.number) {
    DriverException e(GetEcrErrorMessage(code), 200 + code);
    e.CommandFileAtFault = code == CRC_LAST_FISCAL_CMD_ERROR;
    throw e;
  }
  const Effect effect = EffectShown(c, status);
  if (effect == Effect::Ran) {
    Trace(settings_.log, "The status shows the command done");
    return true;
  }
  if (numberingLost_) NumberingLost();  // after that, nothing goes again
  if (effect != Effect::NotRun && !RegisterMayHold(inFrameSeqNumber_, c)) NumberingLost();
  // A register that shows a number it held before may have run the command
  // and restarted back at that number instead of answering: where nothing
  // in the status shows whether it ran, it is not sent again. Shown its own
  // number, the register drops a repeat.
  if (effect == Effect::Unknown && counts.unanswered && inFrameSeqNumber_ != c.number)
    NumberingLost();
  if (counts.garbage > settings_.garbageRetryCount ||
      counts.nak > settings_.nakRetryCount || counts.lost > settings_.lostRespRetryCount)
    throw DriverException("Send error", 151);
  return false;
}

// Sends `c` until it is settled; `inDoubt`: it went out before and is to be
// settled first. `previous`, when given, is the command before, which a
// malformed answer to this one's request puts in doubt once.
void EcrLink::Deliver(Command c, const Command* previous, bool inDoubt, bool& dataSent) {
  AttemptCounts counts;
  for (;;) {
    if (!inDoubt) {
      Attempt attempt = Attempt::InDoubt;
      try {
        attempt = AttemptCommand(c, counts, dataSent, previous != nullptr);
      } catch (const DriverException&) {
        ecrStatusValid_ = false;  // the device may have seen part of the attempt
        throw;
      }
      ecrStatusValid_ = false;
      if (attempt == Attempt::Done) return;
      if (attempt == Attempt::PreviousInDoubt) {
        const Command earlier = *previous;
        previous = nullptr;
        bool earlierSent = true;
        previousInDoubt_ = true;
        Deliver(earlier, nullptr, true, earlierSent);
        previousInDoubt_ = false;
        // A subtotal read before this command may lack the earlier one,
        // which has run only now: it shows nothing of this one any more.
        if (c.subtotalRead) c.subtotalKnown = false;
        ++counts.garbage;  // this request's answer was out of turn
        continue;
      }
    }
    inDoubt = false;
    if (SettledByStatus(c, counts)) return;
    ThrowIfInterrupted();  // no further attempt after a signal
  }
}

void EcrLink::ExpectSubtotal(const Decimal& before, const Decimal& after) {
  Decimal amount = after;
  amount -= before;
  ExpectSubtotalChange(before, amount);
}

void EcrLink::ExpectSubtotalChange(const std::optional<Decimal>& before,
                                   const std::optional<Decimal>& amount) {
  subtotalPending_ = true;
  pendingBefore_ = before;
  pendingAmount_ = amount;
}

void EcrLink::SendCommand(BYTE cmd, const BUF& cmdData, bool fiscalCommand) {
  Command c;
  failedMayHaveRun_ = false;
  previousInDoubt_ = false;
  const bool subtotalPending = subtotalPending_;
  subtotalPending_ = false;
  // After a signal no command starts but the one that leaves fiscal mode on
  // the way out.
  if (cmd != CMD_EXIT_FISCAL_MODE) ThrowIfInterrupted();
  if (subtotalPending) {
    c.subtotalKnown = true;
    c.subtotalRead = !pendingBefore_.has_value();
    if (pendingBefore_) {
      c.subtotalBefore = *pendingBefore_;
    } else {
      const EcrStatus& status = Status();
      c.subtotalBefore = status.receiptInProgress ? status.subtotal : Decimal(0);
    }
    c.amountKnown = pendingAmount_.has_value();
    c.subtotalAfter = c.subtotalBefore;
    if (pendingAmount_) c.subtotalAfter += *pendingAmount_;
  }
  c.cmd = cmd;
  c.fiscal = fiscalCommand;
  c.number = outFrameSeqNumber_;
  c.heldBefore = settledSeqNumber_;
  c.body.AddWORD(c.number);
  c.body.AddBUF(cmdData);

  // The register takes a frame with the number of the last command it ran
  // for a repeat and acknowledges it without running it. A command that
  // ends in doubt is therefore sent again with its own number: the register
  // runs it if it did not, and drops it if it did. And once a data frame of
  // this command may have reached the register, the number is never used
  // for another command, whatever happens: the next one would be dropped.
  // The last command is in doubt only until this one is settled.
  const bool previousKnown = hasLastDone_ && settledSeqNumber_ == lastDone_.number;
  const Command previous = lastDone_;
  hasLastDone_ = false;
  bool dataSent = false;
  try {
    Deliver(c, previousKnown ? &previous : nullptr, false, dataSent);
  } catch (const DriverException&) {
    failedMayHaveRun_ = dataSent;
    // A renumbering after code 153 has moved the number on already.
    if (dataSent && outFrameSeqNumber_ == c.number)
      outFrameSeqNumber_ = NextSeqNumber(outFrameSeqNumber_);
    throw;
  }
  settledSeqNumber_ = c.number;
  outFrameSeqNumber_ = NextSeqNumber(c.number);
  lastDone_ = c;
  hasLastDone_ = true;
}

}  // namespace zkr
