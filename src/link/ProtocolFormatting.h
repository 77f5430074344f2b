// Frame formats of the device link: the two wire formattings (raw bytes with
// XOR/sum check bytes, and ASCII hex with a negated sum) behind one formatter
// interface; a connection makes the formatter it builds and parses every
// frame with.
#pragma once

#include <memory>

#include "base/Buf.h"
#include "base/EcrComm.h"
#include "base/Types.h"

namespace zkr {

enum ProtocolFormatting : int {
  ProtocolFormatting_7400 = 0,
  ProtocolFormatting_6100 = 1
};

// Parse operations answer ACK, BSY, NAK (response frames only) or GARBAGE;
// a malformed incoming frame is never an error.
class IProtocolFormatter {
 public:
  virtual ~IProtocolFormatter() = default;

  virtual BUF BuildDataSendRequestFrame(BYTE ecrNetworkID, BYTE cmd) = 0;
  virtual BUF BuildDataReadRequestFrame(BYTE ecrNetworkID, BYTE cmd) = 0;
  virtual WORD GetResponseFrameSize() = 0;
  virtual BUF BuildResponseFrame(BYTE respCode) = 0;
  virtual BYTE ParseResponseFrame(const BUF& frame) = 0;
  virtual WORD GetDataFrameSize(WORD dataSize) = 0;
  virtual BUF BuildDataFrame(const BUF& data) = 0;
  // On ACK `data` holds the payload; on GARBAGE it is left untouched.
  virtual BYTE ParseDataFrame(const BUF& frame, BUF& data) = 0;
  virtual WORD GetEofFrameSize() = 0;
  virtual BUF BuildEofFrame() = 0;
  virtual BYTE ParseEofFrame(const BUF& frame) = 0;
};

// Raw bytes, each frame closed by an XOR byte and a byte that makes the sum
// of the whole frame 0 modulo 256.
class ProtocolFormatter_7400 : public IProtocolFormatter {
 public:
  explicit ProtocolFormatter_7400(bool skipCrcCheck) : skipCrcCheck(skipCrcCheck) {}

  BUF BuildDataSendRequestFrame(BYTE ecrNetworkID, BYTE cmd) override;
  BUF BuildDataReadRequestFrame(BYTE ecrNetworkID, BYTE cmd) override;
  WORD GetResponseFrameSize() override;
  BUF BuildResponseFrame(BYTE respCode) override;
  BYTE ParseResponseFrame(const BUF& frame) override;
  WORD GetDataFrameSize(WORD dataSize) override;
  BUF BuildDataFrame(const BUF& data) override;
  BYTE ParseDataFrame(const BUF& frame, BUF& data) override;
  WORD GetEofFrameSize() override;
  BUF BuildEofFrame() override;
  BYTE ParseEofFrame(const BUF& frame) override;

  // REQUIRES: len <= buf.GetSize().
  static void CalcCRC(const BUF& buf, WORD len, BYTE& xorbyte, BYTE& sumbyte);
  static void AddCRC(BUF& buf);
  // Checks the two bytes at len-2 and len-1 against the bytes before them;
  // len below 2 is an internal error.
  static bool CheckCRC(const BUF& buf, WORD len);
  BYTE CheckFrame(const BUF& frame, WORD frameSize) const;
  static BUF BuildRequestFrame(BYTE reqType, BYTE ecrNetworkID, BYTE cmd);

 private:
  bool skipCrcCheck;
};

// Payload as upper-case hex letters framed by control characters, a negated
// sum as two letters, and a running total of the data frames' check values
// carried by the EOF frame.
class ProtocolFormatter_6100 : public IProtocolFormatter {
 public:
  explicit ProtocolFormatter_6100(bool skipCrcCheck) : skipCrcCheck(skipCrcCheck) {}

  BUF BuildDataSendRequestFrame(BYTE ecrNetworkID, BYTE cmd) override;
  BUF BuildDataReadRequestFrame(BYTE ecrNetworkID, BYTE cmd) override;
  WORD GetResponseFrameSize() override;
  BUF BuildResponseFrame(BYTE respCode) override;
  BYTE ParseResponseFrame(const BUF& frame) override;
  WORD GetDataFrameSize(WORD dataSize) override;
  BUF BuildDataFrame(const BUF& data) override;
  BYTE ParseDataFrame(const BUF& frame, BUF& data) override;
  WORD GetEofFrameSize() override;
  BUF BuildEofFrame() override;
  BYTE ParseEofFrame(const BUF& frame) override;

  void AddTotalCRC(BUF& buf) const;
  // REQUIRES: len <= buf.GetSize().
  void CalcCRC(const BUF& buf, WORD len, BYTE& ss1, BYTE& ss2, bool addToTotalCRC);
  // Appends the check letters; without addToTotalCRC it restarts the total.
  void AddCRC(BUF& buf, bool addToTotalCRC);
  // Checks the letters at len-3 and len-2; len below 3 is an internal error.
  bool CheckCRC(const BUF& buf, WORD len);
  BUF BuildRequestFrame(BYTE cmd);
  static BYTE HexDigitToLetter(BYTE hexDigit);
  static BYTE LetterToHexDigit(BYTE letter);

  BYTE GetTotalCRC() const { return totalCRC; }

 private:
  bool skipCrcCheck;
  BYTE totalCRC = 0;
};

// A formatter for `formatting`, which each connection makes for itself;
// nullptr for a value that names none.
std::unique_ptr<IProtocolFormatter> MakeFormatter(ProtocolFormatting formatting,
                                                  bool skipCrcCheck);

}  // namespace zkr
