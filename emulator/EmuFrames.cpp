#include "EmuFrames.h"

#include "base/EcrComm.h"

namespace zkr::emu {

namespace {

// 7400 check bytes: the XOR of the bytes, and the byte that brings the sum
// of the whole frame to 0 modulo 256.
void Checks7400(const BYTE* bytes, DWORD n, BYTE& xorByte, BYTE& sumByte) {
  BYTE x = 0, s = 0;
  for (DWORD i = 0; i < n; ++i) {
    x ^= bytes[i];
    s = BYTE(s + bytes[i]);
  }
  xorByte = x;
  // The XOR byte is part of the sum: bytes 01 02 give XOR 03 and sum byte FA, and 01 + 02 + 03 +
  // FA = 0x100.
  sumByte = BYTE(0 - (x + s));
}

bool ChecksOk7400(const BUF& frame) {
  DWORD n = frame.GetSize();
  // Needed before n - 2, which would wrap around in an unsigned DWORD.
  if (n < 2) return false;
  BYTE x, s;
  Checks7400(frame.Data(), n - 2, x, s);
  return frame[n - 2] == x && frame[n - 1] == s;
}

void Append7400Checks(BUF& frame) {
  BYTE x, s;
  // Both values are worked out before either is appended, so the checks do not cover themselves.
  Checks7400(frame.Data(), frame.GetSize(), x, s);
  frame.AddBYTE(x);
  frame.AddBYTE(s);
}

// 6100 check value: the byte that brings the sum to 0 modulo 256.
BYTE Check6100(const BYTE* bytes, DWORD n) {
  BYTE s = 0;
  for (DWORD i = 0; i < n; ++i) s = BYTE(s + bytes[i]);
  return BYTE(0 - s);
}

// Upper case only. Received check letters are compared with these, so lower-case ones fail,
// whereas HexValue takes data letters in either case.
BYTE HexLetter(BYTE digit) { return BYTE("0123456789ABCDEF"[digit & 0x0F]); }

int HexValue(BYTE letter) {
  if (letter >= '0' && letter <= '9') return letter - '0';
  if (letter >= 'A' && letter <= 'F') return letter - 'A' + 10;
  if (letter >= 'a' && letter <= 'f') return letter - 'a' + 10;
  return -1;
}

void AppendHex(BUF& frame, BYTE b) {
  frame.AddBYTE(HexLetter(b >> 4));
  frame.AddBYTE(HexLetter(b & 0x0F));
}

}  // namespace

BUF BuildAnswerFrame(Formatting f, BYTE answer) {
  BUF frame;
  if (f == Formatting::F6100) {
    // BSY travels as ESC in this formatting; ParseAnswerFrame turns it back.
    frame.AddBYTE(answer == BSY ? ESC : answer);
    return frame;
  }
  // The same value as REQUEST_DATA_READ; length tells the two apart, 4 bytes here against 5 for a
  // request.
  frame.AddBYTE(RESPONSE_LEAD);
  frame.AddBYTE(answer);
  Append7400Checks(frame);
  return frame;
}

BUF BuildDataFrame(Formatting f, const BUF& payload) {
  BUF frame;
  if (f == Formatting::F7400) {
    frame.AddBUF(payload);
    Append7400Checks(frame);
    return frame;
  }
  for (DWORD i = 0; i < payload.GetSize(); ++i) AppendHex(frame, payload[i]);
  // The check covers the letters sent, not the payload bytes: payload 01 becomes "01", 0x30 + 0x31
  // = 0x61, and the check is "9F".
  AppendHex(frame, Check6100(frame.Data(), frame.GetSize()));
  frame.AddBYTE(CR);
  return frame;
}

BUF BuildEofFrame(Formatting f, const BUF& dataFrame) {
  BUF frame;
  if (f == Formatting::F7400) {
    frame.AddBYTE(0xFF, 2);
    Append7400Checks(frame);
    return frame;
  }
  DWORD n = dataFrame.GetSize();
  // A 6100 data frame ends in two check letters and CR, so the letters sit at n - 3 and n - 2. A
  // shorter frame has none to repeat, and "00" stands in.
  if (n >= 3) {
    frame.AddBYTE(dataFrame[n - 3]);
    frame.AddBYTE(dataFrame[n - 2]);
  } else {
    frame.AddBYTE('0', 2);
  }
  frame.AddBYTE(SUB);
  return frame;
}

RequestParse ParseRequestFrame(Formatting f, const BUF& chunk, Request& request) {
  if (chunk.GetSize() != 5) return RequestParse::NotRequest;
  if (f == Formatting::F7400) {
    if (chunk[0] != REQUEST_DATA_SEND && chunk[0] != REQUEST_DATA_READ)
      return RequestParse::NotRequest;
    // Filled in before the checks are judged, so the caller has the fields on BadChecks too.
    request.type = chunk[0];
    request.networkId = chunk[1];
    request.code = chunk[2];
    return ChecksOk7400(chunk) ? RequestParse::Ok : RequestParse::BadChecks;
  }
  if (chunk[0] != STX || chunk[4] != ETX) return RequestParse::NotRequest;
  request.type = 0;
  request.networkId = 0;
  request.code = chunk[1];
  // Covers STX and the code, which is a raw byte here: code 41 gives 02 + 41 = 43 and the letters
  // "BD".
  BYTE c = Check6100(chunk.Data(), 2);
  bool ok = chunk[2] == HexLetter(c >> 4) && chunk[3] == HexLetter(c & 0x0F);
  return ok ? RequestParse::Ok : RequestParse::BadChecks;
}

BYTE ParseAnswerFrame(Formatting f, const BUF& chunk) {
  if (f == Formatting::F6100) {
    if (chunk.GetSize() != 1) return GARBAGE;
    if (chunk[0] == ACK || chunk[0] == NAK) return chunk[0];
    if (chunk[0] == ESC) return BSY;
    return GARBAGE;
  }
  if (chunk.GetSize() != 4 || !ChecksOk7400(chunk)) return GARBAGE;
  BYTE code = chunk[1];
  return code == ACK || code == NAK || code == BSY ? code : GARBAGE;
}

BYTE ParseDataFrame(Formatting f, const BUF& chunk, BUF& payload) {
  DWORD n = chunk.GetSize();
  if (f == Formatting::F7400) {
    if (n < 2 || !ChecksOk7400(chunk)) return GARBAGE;
    payload = BUF(chunk.Data(), n - 2);
    return ACK;
  }
  // The size test comes first because n - 3 would wrap. An empty payload is still a frame: "00"
  // and CR.
  if (n < 3 || chunk[n - 1] != CR || (n - 3) % 2 != 0) return GARBAGE;
  BYTE c = Check6100(chunk.Data(), n - 3);
  if (chunk[n - 3] != HexLetter(c >> 4) || chunk[n - 2] != HexLetter(c & 0x0F))
    return GARBAGE;
  // Collected apart, so payload is left untouched when a bad letter turns up halfway.
  BUF bytes;
  for (DWORD i = 0; i + 3 < n; i += 2) {
    int hi = HexValue(chunk[i]), lo = HexValue(chunk[i + 1]);
    if (hi < 0 || lo < 0) return GARBAGE;
    bytes.AddBYTE(BYTE(hi * 16 + lo));
  }
  payload = bytes;
  return ACK;
}

BYTE ParseEofFrame(Formatting f, const BUF& chunk) {
  if (f == Formatting::F7400) {
    bool ok = chunk.GetSize() == 4 && chunk[0] == 0xFF && chunk[1] == 0xFF &&
              ChecksOk7400(chunk);
    return ok ? ACK : GARBAGE;
  }
  if (chunk.GetSize() != 3 || chunk[2] != SUB) return GARBAGE;
  // The letters only have to be hexadecimal; they are not compared with the data frame, which is
  // not at hand here.
  return HexValue(chunk[0]) >= 0 && HexValue(chunk[1]) >= 0 ? ACK : GARBAGE;
}

bool ChunkComplete(Formatting f, const BUF& chunk, Expect expect, int dataSize) {
  DWORD n = chunk.GetSize();
  if (n == 0) return false;
  // This formatting has no end mark, so the expected kind gives the length. Without a known
  // dataSize a data frame is not reported complete here.
  if (f == Formatting::F7400) {
    switch (expect) {
      case Expect::Request:
        return n >= 5;
      case Expect::Answer:
        return n >= 4;
      case Expect::Eof:
        return n >= 4;
      case Expect::Data:
        return dataSize > 0 && n >= DWORD(dataSize);
    }
    return false;
  }
  BYTE last = chunk[n - 1];
  // Taken whatever is being waited for, so a driver that starts over is noticed.
  if (last == ETX && n >= 5 && chunk[n - 5] == STX) return true;  // a request
  switch (expect) {
    case Expect::Request:
      return false;
    case Expect::Answer:
      return n == 1;
    case Expect::Eof:
      return last == SUB;
    case Expect::Data:
      return last == CR;
  }
  return false;
}

DWORD CorruptIndex(Formatting f, const BUF& frame, bool isDataFrame) {
  DWORD n = frame.GetSize();
  if (n == 0) return 0;
  // Picks the second check letter, not the CR: without its CR the frame would not be seen to end.
  // In "019F" and CR that is index 3. An empty frame gives 0, which is no valid index.
  if (f == Formatting::F6100 && isDataFrame && n >= 3) return n - 2;
  return n - 1;
}

}  // namespace zkr::emu
