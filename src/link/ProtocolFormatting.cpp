#include "link/ProtocolFormatting.h"

#include "base/DriverException.h"

namespace zkr {

namespace {

constexpr BYTE REQ_DATA_SEND = 0xD0;
constexpr BYTE REQ_DATA_READ = 0xD9;
constexpr BYTE RESP_FRAME_TYPE = 0xD9;
constexpr BYTE EOF_BYTE = 0xFF;

constexpr BYTE STX = 0x02;
constexpr BYTE ETX = 0x03;
constexpr BYTE CR = 0x0D;
constexpr BYTE SUB = 0x1A;
constexpr BYTE ESC = 0x1B;

}  // namespace

// ---- 7400 formatting ------------------------------------------------------

void ProtocolFormatter_7400::CalcCRC(const BUF& buf, WORD len, BYTE& xorbyte,
                                     BYTE& sumbyte) {
  if (len > buf.GetSize()) THROW_INTERNAL_ERROR();
  BYTE x = 0;
  BYTE s = 0;
  for (WORD i = 0; i < len; ++i) {
    x ^= buf[i];
    s = BYTE(s + buf[i]);
  }
  xorbyte = x;
  sumbyte = BYTE(0 - (x + s));
}

void ProtocolFormatter_7400::AddCRC(BUF& buf) {
  BYTE xorbyte = 0;
  BYTE sumbyte = 0;
  CalcCRC(buf, WORD(buf.GetSize()), xorbyte, sumbyte);
  buf.AddBYTE(xorbyte);
  buf.AddBYTE(sumbyte);
}

bool ProtocolFormatter_7400::CheckCRC(const BUF& buf, WORD len) {
  if (len < 2 || len > buf.GetSize()) THROW_INTERNAL_ERROR();
  BYTE xorbyte = 0;
  BYTE sumbyte = 0;
  CalcCRC(buf, WORD(len - 2), xorbyte, sumbyte);
  return xorbyte == buf[len - 2] && sumbyte == buf[len - 1];
}

BYTE ProtocolFormatter_7400::CheckFrame(const BUF& frame, WORD frameSize) const {
  if (frame.GetSize() != frameSize) return GARBAGE;
  if (skipCrcCheck) return ACK;
  return CheckCRC(frame, frameSize) ? ACK : GARBAGE;
}

BUF ProtocolFormatter_7400::BuildRequestFrame(BYTE reqType, BYTE ecrNetworkID, BYTE cmd) {
  BUF frame;
  frame.AddBYTE(reqType);
  frame.AddBYTE(ecrNetworkID);
  frame.AddBYTE(cmd);
  AddCRC(frame);
  return frame;
}

BUF ProtocolFormatter_7400::BuildDataSendRequestFrame(BYTE ecrNetworkID, BYTE cmd) {
  return BuildRequestFrame(REQ_DATA_SEND, ecrNetworkID, cmd);
}

BUF ProtocolFormatter_7400::BuildDataReadRequestFrame(BYTE ecrNetworkID, BYTE cmd) {
  return BuildRequestFrame(REQ_DATA_READ, ecrNetworkID, cmd);
}

WORD ProtocolFormatter_7400::GetResponseFrameSize() { return 4; }

BUF ProtocolFormatter_7400::BuildResponseFrame(BYTE respCode) {
  BUF frame;
  frame.AddBYTE(RESP_FRAME_TYPE);
  frame.AddBYTE(respCode);
  AddCRC(frame);
  return frame;
}

BYTE ProtocolFormatter_7400::ParseResponseFrame(const BUF& frame) {
  if (CheckFrame(frame, 4) == GARBAGE) return GARBAGE;
  switch (frame[1]) {
    case ACK:
      return ACK;
    case BSY:
      return BSY;
    case NAK:
      return NAK;
    default:
      return GARBAGE;
  }
}

WORD ProtocolFormatter_7400::GetDataFrameSize(WORD dataSize) {
  return WORD(dataSize + 2);
}

BUF ProtocolFormatter_7400::BuildDataFrame(const BUF& data) {
  BUF frame(data);
  AddCRC(frame);
  return frame;
}

BYTE ProtocolFormatter_7400::ParseDataFrame(const BUF& frame, BUF& data) {
  // A frame without room for its check bytes cannot come from the link,
  // which always reads at least the two of them.
  if (frame.GetSize() < 2) THROW_INTERNAL_ERROR();
  if (CheckFrame(frame, WORD(frame.GetSize())) != ACK) return GARBAGE;
  data = frame;
  data.RemoveAt(frame.GetSize() - 2, 2);
  return ACK;
}

WORD ProtocolFormatter_7400::GetEofFrameSize() { return 4; }

BUF ProtocolFormatter_7400::BuildEofFrame() {
  BUF frame;
  frame.AddBYTE(EOF_BYTE, 2);
  AddCRC(frame);
  return frame;
}

BYTE ProtocolFormatter_7400::ParseEofFrame(const BUF& frame) {
  if (CheckFrame(frame, 4) != ACK) return GARBAGE;
  return frame[0] == EOF_BYTE && frame[1] == EOF_BYTE ? ACK : GARBAGE;
}

// ---- 6100 formatting ------------------------------------------------------

BYTE ProtocolFormatter_6100::HexDigitToLetter(BYTE hexDigit) {
  if (hexDigit > 15) THROW_INTERNAL_ERROR();
  return BYTE("0123456789ABCDEF"[hexDigit]);
}

BYTE ProtocolFormatter_6100::LetterToHexDigit(BYTE letter) {
  if (letter >= '0' && letter <= '9') return BYTE(letter - '0');
  if (letter >= 'A' && letter <= 'F') return BYTE(letter - 'A' + 10);
  if (letter >= 'a' && letter <= 'f') return BYTE(letter - 'a' + 10);
  return 0;
}

void ProtocolFormatter_6100::AddTotalCRC(BUF& buf) const {
  buf.AddBYTE(HexDigitToLetter(totalCRC >> 4));
  buf.AddBYTE(HexDigitToLetter(totalCRC & 0x0F));
}

void ProtocolFormatter_6100::CalcCRC(const BUF& buf, WORD len, BYTE& ss1, BYTE& ss2,
                                     bool addToTotalCRC) {
  if (len > buf.GetSize()) THROW_INTERNAL_ERROR();
  BYTE sum = 0;
  for (WORD i = 0; i < len; ++i) sum = BYTE(sum + buf[i]);
  const BYTE check = BYTE(0 - sum);
  if (addToTotalCRC) totalCRC = BYTE(totalCRC + check);
  ss1 = HexDigitToLetter(check >> 4);
  ss2 = HexDigitToLetter(check & 0x0F);
}

void ProtocolFormatter_6100::AddCRC(BUF& buf, bool addToTotalCRC) {
  BYTE ss1 = 0;
  BYTE ss2 = 0;
  CalcCRC(buf, WORD(buf.GetSize()), ss1, ss2, addToTotalCRC);
  buf.AddBYTE(ss1);
  buf.AddBYTE(ss2);
  if (!addToTotalCRC) totalCRC = 0;
}

bool ProtocolFormatter_6100::CheckCRC(const BUF& buf, WORD len) {
  if (len < 3 || len > buf.GetSize()) THROW_INTERNAL_ERROR();
  BYTE ss1 = 0;
  BYTE ss2 = 0;
  CalcCRC(buf, WORD(len - 3), ss1, ss2, false);
  return ss1 == buf[len - 3] && ss2 == buf[len - 2];
}

BUF ProtocolFormatter_6100::BuildRequestFrame(BYTE cmd) {
  BUF frame;
  frame.AddBYTE(STX);
  frame.AddBYTE(cmd);
  AddCRC(frame, false);
  frame.AddBYTE(ETX);
  return frame;
}

// The network ID is not transmitted in this formatting; both requests look
// the same on the wire.
BUF ProtocolFormatter_6100::BuildDataSendRequestFrame(BYTE, BYTE cmd) {
  return BuildRequestFrame(cmd);
}

BUF ProtocolFormatter_6100::BuildDataReadRequestFrame(BYTE, BYTE cmd) {
  return BuildRequestFrame(cmd);
}

WORD ProtocolFormatter_6100::GetResponseFrameSize() { return 1; }

BUF ProtocolFormatter_6100::BuildResponseFrame(BYTE respCode) {
  BUF frame;
  frame.AddBYTE(respCode);
  return frame;
}

BYTE ProtocolFormatter_6100::ParseResponseFrame(const BUF& frame) {
  if (frame.GetSize() != 1) return GARBAGE;
  switch (frame[0]) {
    case ACK:
      return ACK;
    case NAK:
      return NAK;
    case ESC:
      return BSY;
    default:
      return GARBAGE;
  }
}

WORD ProtocolFormatter_6100::GetDataFrameSize(WORD dataSize) {
  return WORD(2 * dataSize + 3);
}

BUF ProtocolFormatter_6100::BuildDataFrame(const BUF& data) {
  BUF frame;
  for (DWORD i = 0; i < data.GetSize(); ++i) {
    frame.AddBYTE(HexDigitToLetter(data[i] >> 4));
    frame.AddBYTE(HexDigitToLetter(data[i] & 0x0F));
  }
  AddCRC(frame, true);
  frame.AddBYTE(CR);
  return frame;
}

BYTE ProtocolFormatter_6100::ParseDataFrame(const BUF& frame, BUF& data) {
  const DWORD size = frame.GetSize();
  if (size < 3) THROW_INTERNAL_ERROR();
  const DWORD letters = size - 3;
  if (letters % 2 != 0) return GARBAGE;
  if (!skipCrcCheck && !CheckCRC(frame, WORD(size))) return GARBAGE;
  data.RemoveAll();
  for (DWORD i = 0; i < letters; i += 2)
    data.AddBYTE(BYTE(LetterToHexDigit(frame[i]) * 16 + LetterToHexDigit(frame[i + 1])));
  return ACK;
}

WORD ProtocolFormatter_6100::GetEofFrameSize() { return 3; }

BUF ProtocolFormatter_6100::BuildEofFrame() {
  BUF frame;
  AddTotalCRC(frame);
  frame.AddBYTE(SUB);
  return frame;
}

BYTE ProtocolFormatter_6100::ParseEofFrame(const BUF& frame) {
  return frame.GetSize() == 3 && frame[2] == SUB ? ACK : GARBAGE;
}

// ---- making one ----------------------------------------------------------

std::unique_ptr<IProtocolFormatter> MakeFormatter(ProtocolFormatting formatting,
                                                  bool skipCrcCheck) {
  switch (formatting) {
    case ProtocolFormatting_7400:
      return std::make_unique<ProtocolFormatter_7400>(skipCrcCheck);
    case ProtocolFormatting_6100:
      return std::make_unique<ProtocolFormatter_6100>(skipCrcCheck);
  }
  return nullptr;
}

}  // namespace zkr
