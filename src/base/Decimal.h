// Decimal: an exact fixed-point number (signed 64-bit mantissa and a count of
// decimal places) for prices, quantities and amounts, with the conversions to
// and from the packed BCD fields of the device.
//
// Nothing wraps: text, scaling or arithmetic whose result leaves the 64-bit
// mantissa raises "Wrong number format" (code 1, CommandFileAtFault set). Compare never
// raises.
#pragma once

#include <string>

#include "base/Buf.h"
#include "base/Types.h"

namespace zkr {

constexpr BYTE ROUNDING_HALF_UP = 0;
constexpr BYTE ROUNDING_HALF_DOWN = 1;

class Decimal {
 public:
  Decimal() = default;
  Decimal(INT64 n);  // NOLINT: implicit on purpose, like the number it holds
  Decimal(INT64 n, DWORD dec);
  // Digits with an optional '.' and a leading '-'; at most 18 places once
  // trailing zeros are dropped. The result is normalised.
  explicit Decimal(const std::string& str);
  Decimal& operator=(INT64 n);
  Decimal& operator=(const std::string& str);

  // The value as text: "12.5", "0.05", "-0.05", "1.500".
  operator std::string() const;
  std::string ToString() const { return std::string(*this); }
  // The mantissa itself, not the value.
  operator INT64() const { return num; }

  DWORD GetDecCount() const { return dec; }
  bool CheckBounds(INT64 lbound, INT64 ubound) const;

  void SetDecCount(DWORD decCount);
  void ShiftDecDotR(DWORD posCount);
  void ShiftDecDotL(DWORD posCount);
  void MakeConsistent();

  Decimal& operator+=(const Decimal& d);
  Decimal& operator-=(const Decimal& d);

  friend Decimal operator*(const Decimal& d1, const Decimal& d2);
  friend Decimal Round(const Decimal& decimal, WORD decCount, int roundingType);
  friend INT16 Compare(const Decimal& d1, const Decimal& d2);

 private:
  INT64 num = 0;
  DWORD dec = 0;
};

Decimal operator*(const Decimal& d1, const Decimal& d2);
Decimal Round(const Decimal& decimal, WORD decCount, int roundingType);
INT16 Compare(const Decimal& d1, const Decimal& d2);

BYTE ByteToBCDByte(BYTE b);
BYTE BCDByteToByte(BYTE b);
// Big-endian packed BCD of the mantissa in exactly byteCount bytes (<= 32);
// a negative mantissa puts the nibble 1 into the high half of the first byte.
BUF Dec2BCD(const Decimal& d, WORD byteCount);
// With isSigned, a first byte other than 0 is a sign byte meaning negative.
Decimal BCD2Dec(const BUF& buf, WORD offset, WORD byteCount, bool isSigned);

}  // namespace zkr
