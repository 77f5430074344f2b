#include "base/Decimal.h"

#include <limits>

#include "base/DriverException.h"
#include "base/Globals.h"

namespace zkr {

namespace {

// 10^18 is the largest power of ten an INT64 holds. A number with more
// places could never be brought to a common place count with a whole number
// (that needs a factor of 10^19 or more, which overflows every mantissa other
// than 0), so such a text is refused rather than carried along to fail later.
constexpr DWORD MAX_PARSED_DEC_COUNT = 18;

// BCD fields are built in a 32-byte work area; nothing asks for more.
constexpr WORD MAX_BCD_BYTE_COUNT = 32;

// A number that cannot be held exactly is a fault of the command file's
// content: the caller appends the command's location.
[[noreturn]] void ThrowWrongNumberFormat() {
  throw CommandFileError("Wrong number format", 1);
}

// The magnitude of a mantissa; defined for INT64's smallest value too.
UINT64 Magnitude(INT64 n) { return n < 0 ? UINT64(0) - UINT64(n) : UINT64(n); }

// Multiplies n by 10 per place, raising "Wrong number format" on overflow.
INT64 ScaleUp(INT64 n, DWORD places) {
  if (n == 0) return 0;
  for (DWORD i = 0; i < places; ++i)
    if (__builtin_mul_overflow(n, INT64(10), &n)) ThrowWrongNumberFormat();
  return n;
}

// Brings both operands to the larger place count (exact: places are only
// added) and combines the mantissas with `op`, which reports overflow.
template <typename Op>
Decimal AddAligned(Decimal a, Decimal b, Op op) {
  if (a.GetDecCount() < b.GetDecCount())
    a.SetDecCount(b.GetDecCount());
  else
    b.SetDecCount(a.GetDecCount());
  INT64 result;
  if (op(INT64(a), INT64(b), &result)) ThrowWrongNumberFormat();
  return Decimal(result, a.GetDecCount());
}

}  // namespace

Decimal::Decimal(INT64 n) : num(n) {}

Decimal::Decimal(INT64 n, DWORD dec) : num(n), dec(dec) {}

Decimal::Decimal(const std::string& str) { *this = str; }

Decimal& Decimal::operator=(INT64 n) {
  num = n;
  dec = 0;
  return *this;
}

Decimal& Decimal::operator=(const std::string& str) {
  if (str.empty()) THROW_INTERNAL_ERROR();
  bool negative = str[0] == '-';
  // The magnitude is gathered unsigned so that the smallest INT64 parses.
  const UINT64 limit = negative ? UINT64(std::numeric_limits<INT64>::max()) + 1
                                : UINT64(std::numeric_limits<INT64>::max());
  UINT64 magnitude = 0;
  UINT64 places = 0;
  bool seenPoint = false;
  bool seenDigit = false;
  for (size_t i = negative ? 1 : 0; i < str.size(); ++i) {
    char c = str[i];
    if (c >= '0' && c <= '9') {
      seenDigit = true;
      UINT64 digit = UINT64(c - '0');
      if (magnitude > (limit - digit) / 10) ThrowWrongNumberFormat();
      magnitude = magnitude * 10 + digit;
    } else if (c == '.' && !seenPoint) {
      // A second point ("1.2.3") is a mistyped number, not 12.3.
      seenPoint = true;
      places = str.size() - i - 1;
    } else {
      ThrowWrongNumberFormat();
    }
  }
  // "-", "." or "-." hold no number at all; taking them for 0 would let
  // AMOUNT=. pay the whole rest of a receipt.
  if (!seenDigit) ThrowWrongNumberFormat();
  if (places > std::numeric_limits<DWORD>::max()) ThrowWrongNumberFormat();
  Decimal parsed(negative ? INT64(-__int128(magnitude)) : INT64(magnitude),
                 DWORD(places));
  parsed.MakeConsistent();
  if (parsed.dec > MAX_PARSED_DEC_COUNT) ThrowWrongNumberFormat();
  *this = parsed;
  return *this;
}

Decimal::operator std::string() const {
  std::string digits = std::to_string(num);
  bool negative = digits[0] == '-';
  if (negative) digits.erase(0, 1);
  if (dec > 0) {
    if (digits.size() <= dec) digits.insert(0, dec + 1 - digits.size(), '0');
    digits.insert(digits.size() - dec, 1, '.');
  }
  return negative ? "-" + digits : digits;
}

bool Decimal::CheckBounds(INT64 lbound, INT64 ubound) const {
  return lbound <= num && num <= ubound;
}

void Decimal::SetDecCount(DWORD decCount) {
  if (decCount > dec) {
    num = ScaleUp(num, decCount - dec);
  } else {
    for (DWORD d = dec; d > decCount && num != 0; --d) num /= 10;
  }
  dec = decCount;
}

void Decimal::ShiftDecDotR(DWORD posCount) {
  DWORD fromPlaces = posCount < dec ? posCount : dec;
  num = ScaleUp(num, posCount - fromPlaces);
  dec -= fromPlaces;
}

void Decimal::ShiftDecDotL(DWORD posCount) {
  DWORD places;
  if (__builtin_add_overflow(dec, posCount, &places)) ThrowWrongNumberFormat();
  dec = places;
}

void Decimal::MakeConsistent() {
  if (num == 0) {
    dec = 0;
    return;
  }
  while (dec > 0 && num % 10 == 0) {
    num /= 10;
    --dec;
  }
}

Decimal& Decimal::operator+=(const Decimal& d) {
  *this = AddAligned(*this, d, [](INT64 a, INT64 b, INT64* r) {
    return __builtin_add_overflow(a, b, r);
  });
  return *this;
}

Decimal& Decimal::operator-=(const Decimal& d) {
  *this = AddAligned(*this, d, [](INT64 a, INT64 b, INT64* r) {
    return __builtin_sub_overflow(a, b, r);
  });
  return *this;
}

Decimal operator*(const Decimal& d1, const Decimal& d2) {
  // The full product of two 64-bit mantissas fits 128 bits. It is normalised
  // there, so a product whose normal form fits is never refused because of
  // trailing zeros on the way.
  __int128 product = __int128(d1.num) * d2.num;
  UINT64 places = UINT64(d1.dec) + d2.dec;
  if (product == 0) places = 0;
  while (places > 0 && product % 10 == 0) {
    product /= 10;
    --places;
  }
  if (product > std::numeric_limits<INT64>::max() ||
      product < std::numeric_limits<INT64>::min() ||
      places > std::numeric_limits<DWORD>::max())
    ThrowWrongNumberFormat();
  return Decimal(INT64(product), DWORD(places));
}

Decimal Round(const Decimal& decimal, WORD decCount, int roundingType) {
  Decimal r = decimal;
  bool removed = false;
  INT64 lastDigit = 0;
  while (r.dec > decCount) {
    if (r.num == 0) {  // every further digit is 0 as well
      lastDigit = 0;
      r.dec = decCount;
      break;
    }
    lastDigit = r.num % 10;
    r.num /= 10;
    --r.dec;
    removed = true;
  }
  // Half-up rounds the magnitude, so -1.25 gives -1.3 as 1.25 gives 1.3. At
  // least one digit is gone, so the mantissa is far from the INT64 limits.
  if (removed && roundingType != ROUNDING_HALF_DOWN) {
    if (lastDigit >= 5)
      ++r.num;
    else if (lastDigit <= -5)
      --r.num;
  }
  return r;
}

INT16 Compare(const Decimal& d1, const Decimal& d2) {
  // Scaled in 128 bits, which never overflows: beyond 19 places a mantissa
  // other than 0 is at least 10^19 and so larger in magnitude than any other
  // mantissa, and 2^63 * 10^19 is still below 2^127.
  auto scale = [](INT64 n, DWORD places) {
    __int128 v = n;
    for (DWORD i = 0; i < places && i < 19; ++i) v *= 10;
    return v;
  };
  __int128 a = d1.num;
  __int128 b = d2.num;
  if (d1.dec < d2.dec)
    a = scale(d1.num, d2.dec - d1.dec);
  else
    b = scale(d2.num, d1.dec - d2.dec);
  return INT16((a > b) - (a < b));
}

BYTE ByteToBCDByte(BYTE b) {
  if (b > 99) THROW_INTERNAL_ERROR();
  return BYTE(((b / 10) << 4) | (b % 10));
}

BYTE BCDByteToByte(BYTE b) {
  if (b > 0x99) THROW_INTERNAL_ERROR();
  return BYTE((b >> 4) * 10 + (b & 0x0F));
}

BUF Dec2BCD(const Decimal& d, WORD byteCount) {
  if (byteCount > MAX_BCD_BYTE_COUNT) THROW_INTERNAL_ERROR();
  INT64 num = d;
  UINT64 magnitude = Magnitude(num);
  BYTE bytes[MAX_BCD_BYTE_COUNT] = {0};
  for (int i = int(byteCount) - 1; i >= 0; --i) {
    bytes[i] = ByteToBCDByte(BYTE(magnitude % 100));
    magnitude /= 100;
  }
  if (num < 0 && byteCount > 0) bytes[0] = BYTE((bytes[0] & 0x0F) | 0x10);
  return BUF(bytes, byteCount);
}

Decimal BCD2Dec(const BUF& buf, WORD offset, WORD byteCount, bool isSigned) {
  if (byteCount == 0) return Decimal();
  INT64 num = BCDByteToByte(buf[offset]);
  bool negative = isSigned && num != 0;
  if (isSigned) num = 0;  // a sign byte carries no digits
  for (DWORD i = DWORD(offset) + 1; i < DWORD(offset) + byteCount; ++i) {
    // More digits than a mantissa holds means the caller asked for a field
    // wider than any the device sends.
    if (__builtin_mul_overflow(num, INT64(100), &num) ||
        __builtin_add_overflow(num, INT64(BCDByteToByte(buf[i])), &num))
      THROW_INTERNAL_ERROR();
  }
  return Decimal(negative ? -num : num);
}

}  // namespace zkr
