#include "link/ECR.h"

#include "base/Commands.h"
#include "base/Common.h"
#include "base/DriverException.h"
#include "base/EcrComm.h"
#include "base/Globals.h"
#include "config/Defaults.h"
#include "config/IniFile.h"
#include "link/Clock.h"
#include "link/CommChannel.h"
#include "link/ProtocolFormatting.h"
#include "log/AppController.h"
#include "posix/Signals.h"

namespace zkr {

namespace {

constexpr WORD ioBufferSize = 256;

// I/O statistics, from the start or the last reset until the disconnection.
IoStatistics stats;

// Exchange settings, read at every connection.
int ecrNetworkId = defaultNetworkID;
int nakRetryCount = defaultNakRetryCount;
int nakSleepTime = defaultNakSleepTime;
int garbageRetryCount = defaultGarbageRetryCount;
int garbageSleepTime = defaultGarbageSleepTime;
int lostRespRetryCount = defaultLostResponseRetryCount;

int cmdTimeoutInMs_Default = defaultCmdTimeoutInMs_Default;
int cmdTimeoutInMs_Tender = defaultCmdTimeoutInMs_Tender;
int cmdTimeoutInMs_Report = defaultCmdTimeoutInMs_Report;

// Every frame written or read passes through this one buffer.
BYTE ioBuffer[ioBufferSize];

// Sequence number of the register's last fiscal status data frame, and the
// number of the command being sent.
WORD inFrameSeqNumber = 0;
WORD outFrameSeqNumber = 1;
// The last number the register is known to hold: the one it showed at the
// connection, then that of every command that was acknowledged beyond doubt.
// Between it and outFrameSeqNumber lie the numbers of the commands that
// ended in an error once their data frame had gone out.
WORD settledSeqNumber = 0;
// Data-send requests of fiscal commands that the register accepted since the
// program started: from the first one on, a command may have reached it.
DWORD fiscalRequestsAccepted = 0;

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

// A request went unanswered after a signal: the register is not asked
// again, so that a silent register does not hold up the way out.
bool requestLostAfterInterrupt = false;

EcrSettings ecrSettings;
bool ecrSettingsValid = false;
EcrStatus ecrStatus;
bool ecrStatusValid = false;

void Trace(const std::string& message) {
  AppController::LogMessage(DBG_LOG, message, true);
}

// The number after `n`; 0 and 0xFFFF are never used.
WORD NextSeqNumber(WORD n) {
  WORD next = WORD(n + 1);
  return next == 0 || next == 0xFFFF ? 1 : next;
}

BYTE SendFrame(const BUF& frame) {
  if (frame.GetSize() > ioBufferSize) THROW_INTERNAL_ERROR();
  const WORD size = WORD(frame.CopyTo(ioBuffer, ioBufferSize));
  if (CommChannel_Write(ioBuffer, size)) {
    ++stats.framesSend;
    return ACK;
  }
  ++stats.lostRespCount;
  return LOST_RESP;
}

BYTE ReadFrame(BUF& frame, WORD frameSize) {
  if (frameSize > ioBufferSize) THROW_INTERNAL_ERROR();
  if (CommChannel_Read(ioBuffer, frameSize)) {
    ++stats.framesReceived;
    frame = BUF(ioBuffer, frameSize);
    return ACK;
  }
  ++stats.lostRespCount;
  return LOST_RESP;
}

BYTE ReadAndParseResponseFrame() {
  BUF frame;
  if (ReadFrame(frame, GetResponseFrameSize()) != ACK) return LOST_RESP;
  return ParseResponseFrame(frame);
}

BYTE SendFrameAndReadResponse(const BUF& frame) {
  const BYTE sent = SendFrame(frame);
  return sent == ACK ? ReadAndParseResponseFrame() : sent;
}

// How far the answer taken for a request can be trusted.
enum class RequestAnswer {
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
RequestAnswer SendRequest(const BUF& requestFrame, bool repeat = false) {
  if (requestLostAfterInterrupt) ThrowIfInterrupted();
  int lostCount = 0;
  for (;;) {
    switch (SendFrameAndReadResponse(requestFrame)) {
      case ACK:
        return lostCount == 0 ? RequestAnswer::Own : RequestAnswer::AfterLost;
      case BSY:
        ++stats.bsyCount;
        Trace("BSY received");
        throw DriverException("ECR is busy or has incorrect network ID", 101);
      case NAK:
        ++stats.nakCount;
        Trace("NAK received");
        throw DriverException("ECR refused the request (NAK received)", 102);
      case LOST_RESP:
        ++stats.lostRespCount;
        ++lostCount;
        Trace("ECR response lost");
        if (lostCount > lostRespRetryCount)
          throw DriverException("ECR response lost", 150);
        if (Interrupted()) {
          requestLostAfterInterrupt = true;  // one try after a signal
          ThrowIfInterrupted();
        }
        if (repeat) return RequestAnswer::Lost;
        break;  // the read time-out has been waited already
      default:
        // A malformed answer to a request is taken as acceptance.
        ++stats.garbageCount;
        Trace("Garbage received");
        return RequestAnswer::Malformed;
    }
  }
}

BYTE SendResponse(BYTE code) { return SendFrame(BuildResponseFrame(code)); }

void ProcessResultAndSendResponse(BYTE result) {
  if (result == LOST_RESP) throw DriverException("ECR response lost", 150);
  if (result == GARBAGE) {
    ++stats.garbageCount;
    Trace("Garbage recieved");
    Clock().Pause(DWORD(garbageSleepTime));
  }
  // An incomplete answer only counts as lost; the device repeats its frame.
  SendResponse(result == ACK ? ACK : NAK);
}

BYTE ReadAndParseDataFrame(BUF& data, WORD dataLength) {
  BUF frame;
  if (ReadFrame(frame, GetDataFrameSize(WORD(dataLength + 2))) != ACK) return LOST_RESP;
  return ParseDataFrame(frame, data);
}

BYTE ReadAndParseEofFrame() {
  BUF frame;
  if (ReadFrame(frame, GetEofFrameSize()) != ACK) return LOST_RESP;
  return ParseEofFrame(frame);
}

// Sends an EOF frame and reads its answer; an answer other than ACK, lost
// ones aside, is logged.
BYTE SendEofAndReadResponse() {
  const BYTE answer = SendFrameAndReadResponse(BuildEofFrame());
  if (answer != ACK && answer != LOST_RESP) Trace("Comunication error");
  return answer;
}

// Reads one frame from the device with `readAndParse` and answers it; a bad
// frame is refused (the device sends it again) until the limit is passed.
template <typename ReadAndParse>
void ReadAnswered(ReadAndParse readAndParse) {
  for (int badFrames = 0;;) {
    const BYTE result = readAndParse();
    ProcessResultAndSendResponse(result);
    if (result == ACK) return;
    if (++badFrames > garbageRetryCount)
      throw DriverException("ECR is sending garbage all the time", 152);
    ThrowIfInterrupted();  // no further try after a signal
  }
}

}  // namespace

// ---- Statistics and settings ----------------------------------------------

namespace {
void ResetIoStatistics() { stats = IoStatistics(); }
}  // namespace

void LogIoStatistics() {
  std::string line = Format("I/O statistics : OUT frames = %d, IN frames = %d",
                            stats.framesSend, stats.framesReceived);
  if (stats.bsyCount != 0) line += Format(", BSY = %d", stats.bsyCount);
  if (stats.nakCount != 0) line += Format(", NAK = %d", stats.nakCount);
  if (stats.lostRespCount != 0) line += Format(", LOST = %d", stats.lostRespCount);
  if (stats.garbageCount != 0) line += Format(", GARB = %d", stats.garbageCount);
  AppController::LogMessage(ALL_LOGS, line, true);
}

namespace {
void InitializeCommProtocol() {
  ecrNetworkId = IniFile::GetNumber("NetworkID", defaultNetworkID);
  nakRetryCount = IniFile::GetNumber("NakRetryCount", defaultNakRetryCount);
  nakSleepTime = IniFile::GetNumber("NakSleepTime", defaultNakSleepTime);
  garbageRetryCount = IniFile::GetNumber("GarbageRetryCount", defaultGarbageRetryCount);
  garbageSleepTime = IniFile::GetNumber("GarbageSleepTime", defaultGarbageSleepTime);
  lostRespRetryCount =
      IniFile::GetNumber("LostResponseRetryCount", defaultLostResponseRetryCount);
}

}  // namespace

void SetCmdTimeout(CommandType type) {
  switch (type) {
    case CmdType_Default:
      CommChannel_SetReadTimeout(cmdTimeoutInMs_Default);
      break;
    case CmdType_Tender:
      CommChannel_SetReadTimeout(cmdTimeoutInMs_Tender);
      break;
    case CmdType_Report:
      CommChannel_SetReadTimeout(cmdTimeoutInMs_Report);
      break;
  }
}

// ---- Exchange primitives --------------------------------------------------

namespace {

// Each returns when the device accepted, else raises.
void SendDataReadRequest(BYTE cmd) {
  SendRequest(BuildDataReadRequestFrame(BYTE(ecrNetworkId & 0xFF), cmd));
}

// Reads one data frame of 2 + dataLength payload bytes; returns its sequence
// number and leaves the dataLength bytes after it in `data`.
WORD ReadData(BUF& data, WORD dataLength) {
  ReadAnswered([&] { return ReadAndParseDataFrame(data, dataLength); });
  const WORD seqNumber = WORD(data[0] | (data[1] << 8));
  data.RemoveAt(0, 2);
  return seqNumber;
}

void ReadEof() { ReadAnswered(ReadAndParseEofFrame); }

// ---- Identification and status --------------------------------------------

struct FiscalProtocol {
  FiscalProtocol(EcrType ecrType, BYTE protocolVersion)
      : ecrType(ecrType), protocolVersion(protocolVersion) {}
  EcrType ecrType;
  BYTE protocolVersion;
};

// Decodes the model and protocol code of the fiscal status (103 above 8).
FiscalProtocol GetFiscalProtocol(BYTE code) {
  static const EcrType models[] = {EcrType_ZKR7400T, EcrType_ZKR4200T, EcrType_ZKR4700T,
                                   EcrType_ZKR7900T};
  if (code <= 3) return FiscalProtocol(models[code], 1);
  if (code <= 7) return FiscalProtocol(models[code - 4], 2);
  if (code == 8) return FiscalProtocol(EcrType_ZKR6100T, 2);
  throw DriverException("Unsupported ECR type", 103);
}

void UpdateEcrStatus(const BUF& fiscalStatus) {
  if (ecrStatusValid) return;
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
  ecrStatus = status;
  ecrStatusValid = true;
}

void UpdateEcrSettings(const BUF& fiscalStatus) {
  if (ecrSettingsValid) return;
  ecrSettings.cashierSystemOn = (fiscalStatus[3] & 0x01) != 0;
  ecrSettings.language = fiscalStatus[1];
  ecrSettings.roundingType = ROUNDING_HALF_UP;
  const FiscalProtocol protocol = GetFiscalProtocol(fiscalStatus[0]);
  ecrSettings.ecrType = protocol.ecrType;
  ecrSettings.fiscalProtocolVersion = protocol.protocolVersion;
  const ModelInfo& model = modelTable[protocol.ecrType];
  ecrSettings.printerLength = BYTE(model.printerLength);
  ecrSettings.journalFlushTimeInMs = model.journalFlushTimeInMs;
  ecrSettingsValid = true;
}

// One fiscal status read; each half of the payload is decoded only when its
// cache is stale.
void UpdateEcrFiscalStatus() {
  Trace("------ Reading ECR fiscal status ------");
  SendDataReadRequest(CMD_READ_FISCAL_STATUS);
  BUF payload;
  inFrameSeqNumber = ReadData(payload, ecrFiscalStatusLength);
  ReadEof();
  Trace("---------------------------------------");
  UpdateEcrStatus(payload);
  UpdateEcrSettings(payload);
}

}  // namespace

const EcrSettings& ECR_Settings() {
  if (!ecrSettingsValid) UpdateEcrFiscalStatus();
  return ecrSettings;
}

const EcrStatus& ECR_Status() {
  if (!ecrStatusValid) UpdateEcrFiscalStatus();
  return ecrStatus;
}

namespace {

// Whether a device answers: only a lost frame counts as absence.
bool EcrExists() {
  const int savedRetryCount = lostRespRetryCount;
  const int savedLostCount = stats.lostRespCount;
  // One try per request: only silence or a cut frame means absence; any
  // other failure shows again when the status is read with the full limits.
  lostRespRetryCount = 0;
  try {
    ECR_Status();
  } catch (const DriverException&) {
  }
  lostRespRetryCount = savedRetryCount;
  return stats.lostRespCount == savedLostCount;
}

}  // namespace

void ConnectToEcr() {
  // A formatting we cannot build frames in is refused before the port is
  // touched.
  const int formatting =
      IniFile::GetNumber("ProtocolFormatting", ProtocolFormatting_7400);
  if (formatting != ProtocolFormatting_7400 && formatting != ProtocolFormatting_6100)
    throw DriverException(
        Format("INI-file contains unknown ProtocolFormatting value : %d", formatting), 3);

  const bool ethernet =
      IniFile::ContainsKey("IpAddress") && IniFile::ContainsKey("UdpPort");
  CommChannel_Open(ethernet ? CommChannel_Ethernet : CommChannel_SerialPort);
  SelectFormatting(ProtocolFormatting(formatting), ethernet);

  ecrSettingsValid = false;
  ecrStatusValid = false;
  requestLostAfterInterrupt = false;
  InitializeCommProtocol();

  cmdTimeoutInMs_Default =
      IniFile::GetNumber("CmdTimeout_Default", defaultCmdTimeoutInMs_Default);
  cmdTimeoutInMs_Report =
      IniFile::GetNumber("CmdTimeout_Report", defaultCmdTimeoutInMs_Report);
  cmdTimeoutInMs_Tender =
      IniFile::GetNumber("CmdTimeout_Tender", defaultCmdTimeoutInMs_Tender);
  SetCmdTimeout(CmdType_Default);

  Trace("Checking for ECR");
  if (!EcrExists()) throw DriverException("ECR is missing or in OFF state", 100);

  const int flushTime = ECR_Settings().journalFlushTimeInMs;
  cmdTimeoutInMs_Default += flushTime;
  cmdTimeoutInMs_Report += flushTime;
  cmdTimeoutInMs_Tender += flushTime;
  SetCmdTimeout(CmdType_Default);

  // The register takes a command carrying the number of the last one it
  // executed for a repeat and does not execute it again. Number on from what
  // it received last, also across runs of the driver.
  settledSeqNumber = inFrameSeqNumber;
  outFrameSeqNumber = NextSeqNumber(inFrameSeqNumber);
}

void DisconnectFromEcr() {
  // The statistics are the run's whether or not the channel closes cleanly.
  try {
    CommChannel_Close();
  } catch (const DriverException&) {
    LogIoStatistics();
    ResetIoStatistics();
    throw;
  }
  LogIoStatistics();
  ResetIoStatistics();
}

// ---- Command exchange -----------------------------------------------------

namespace {

// The retry counts of one command.
struct AttemptCounts {
  int nak = 0;
  int garbage = 0;
  int lost = 0;
};

// Counts and logs the answer to a command's data frame, with its pause.
void CountDataFrameAnswer(BYTE answer, AttemptCounts& counts) {
  switch (answer) {
    case ACK:
      break;
    case LOST_RESP:
      ++stats.lostRespCount;
      ++counts.lost;
      Trace("ECR response lost");
      break;
    case NAK:
      ++stats.nakCount;
      ++counts.nak;
      Trace("NAK received");
      Clock().Pause(DWORD(nakSleepTime));
      break;
    default:  // malformed, and BSY too
      ++stats.garbageCount;
      ++counts.garbage;
      Trace("Garbage received");
      Clock().Pause(DWORD(garbageSleepTime));
      break;
  }
}

// One attempt of a command: request, data frame and, once the data frame is
// acknowledged, the EOF frame. True only when every answer was ACK and none
// can belong to an earlier frame; any doubt is counted in `counts`.
// `dataSent` is set as the data frame goes out.
bool AttemptCommand(BYTE cmd, const BUF& body, bool fiscalCommand, AttemptCounts& counts,
                    bool& dataSent) {
  const DWORD staleBefore = CommChannel_StaleBytesDiscarded();
  const RequestAnswer requestAnswer =
      SendRequest(BuildDataSendRequestFrame(BYTE(ecrNetworkId & 0xFF), cmd), dataSent);
  if (requestAnswer == RequestAnswer::Lost) {
    ++counts.lost;
    return false;
  }
  if (fiscalCommand) ++fiscalRequestsAccepted;
  dataSent = true;
  const BYTE answer = SendFrameAndReadResponse(BuildDataFrame(body));
  CountDataFrameAnswer(answer, counts);
  if (answer != ACK) return false;
  switch (SendEofAndReadResponse()) {
    case ACK:
      break;
    case LOST_RESP:
      ++counts.lost;
      return false;
    default:
      // After a late answer the answers run one frame behind: this may be
      // the data frame's own answer, the ACK before it an earlier frame's.
      ++counts.garbage;
      return false;
  }
  // Once the EOF frame is answered the register sends nothing more: bytes
  // that are there now, or that the writes of this attempt found waiting,
  // are answers out of turn (sent twice, or late). The ACKs taken for the
  // request, the data frame and the EOF frame may then be earlier frames'
  // answers, and so may an ACK taken after a late or a malformed answer to
  // the request: the command's own answers can still be on their way.
  CommChannel_DiscardStaleInput();
  const bool staleBytes = CommChannel_StaleBytesDiscarded() != staleBefore;
  if (!staleBytes && requestAnswer == RequestAnswer::Own) return true;
  Trace("Answers may belong to earlier frames");
  if (requestAnswer == RequestAnswer::AfterLost)
    ++counts.lost;
  else
    ++counts.garbage;
  return false;
}

// Whether the register may show `n` as its last number while the command
// numbered outFrameSeqNumber is in doubt: the command's own number, or one
// it held before (the last one settled, or that of a command which ended in
// an error after its data frame went out). Any other number means that the
// register lost its numbering, and a repeat might run a second time.
bool RegisterMayHold(WORD n) {
  WORD s = settledSeqNumber;
  for (int step = 0; step <= 0xFFFF; ++step, s = NextSeqNumber(s)) {
    if (s == n) return true;
    if (s == outFrameSeqNumber) break;
  }
  return false;
}

}  // namespace

void SendCommand(BYTE cmd, const BUF& cmdData, bool fiscalCommand) {
  // After a signal no command starts but the one that leaves fiscal mode on
  // the way out.
  if (cmd != CMD_EXIT_FISCAL_MODE) ThrowIfInterrupted();
  BUF body;
  body.AddWORD(outFrameSeqNumber);
  body.AddBUF(cmdData);

  // The register takes a frame with the number of the last command it ran
  // for a repeat and acknowledges it without running it. A command that
  // ends in doubt is therefore sent again with its own number: the register
  // runs it if it did not, and drops it if it did. And once a data frame of
  // this command may have reached the register, the number is never used
  // for another command, whatever happens: the next one would be dropped.
  AttemptCounts counts;
  bool dataSent = false;
  try {
    for (;;) {
      bool done = false;
      try {
        done = AttemptCommand(cmd, body, fiscalCommand, counts, dataSent);
      } catch (const DriverException&) {
        ecrStatusValid = false;  // the device may have seen part of the attempt
        throw;
      }
      ecrStatusValid = false;
      if (done) break;

      // Did the command reach the device and fail there? A number in the
      // status shows only that a frame with it arrived, not that it ran, so
      // without an error the command is sent again.
      const BYTE code = ECR_Status().lastCommandResultCode;
      if (code != CRC_NO_ERROR && inFrameSeqNumber == outFrameSeqNumber) {
        DriverException e(GetEcrErrorMessage(code), 200 + code);
        e.CommandFileAtFault = code == CRC_LAST_FISCAL_CMD_ERROR;
        throw e;
      }
      if (!RegisterMayHold(inFrameSeqNumber)) {
        // Nothing is sent again. The next command is numbered after what
        // the register shows now, so that it cannot be taken for a repeat.
        settledSeqNumber = inFrameSeqNumber;
        outFrameSeqNumber = inFrameSeqNumber;
        throw DriverException("ECR lost its command numbering - check the register", 153);
      }
      if (counts.garbage > garbageRetryCount || counts.nak > nakRetryCount ||
          counts.lost > lostRespRetryCount)
        throw DriverException("Send error", 151);
      ThrowIfInterrupted();  // no further attempt after a signal
    }
  } catch (const DriverException&) {
    if (dataSent) outFrameSeqNumber = NextSeqNumber(outFrameSeqNumber);
    throw;
  }
  settledSeqNumber = outFrameSeqNumber;
  outFrameSeqNumber = NextSeqNumber(outFrameSeqNumber);
}

// ---- Views for diagnostics and tests --------------------------------------

IoStatistics ECR_TEST_GetIoStatistics() { return stats; }

void ECR_TEST_UpdateEcrFiscalStatus() { UpdateEcrFiscalStatus(); }

int ECR_TEST_GetCmdTimeoutInMs(CommandType type) {
  switch (type) {
    case CmdType_Default:
      return cmdTimeoutInMs_Default;
    case CmdType_Tender:
      return cmdTimeoutInMs_Tender;
    case CmdType_Report:
      return cmdTimeoutInMs_Report;
  }
  return 0;
}

WORD GetOutFrameSeqNumber() { return outFrameSeqNumber; }
DWORD GetFiscalRequestsAccepted() { return fiscalRequestsAccepted; }
WORD GetInFrameSeqNumber() { return inFrameSeqNumber; }

}  // namespace zkr
