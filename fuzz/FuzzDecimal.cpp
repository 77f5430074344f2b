// Parses two numbers from the fuzzer's text and runs the arithmetic, the
// rounding and the BCD conversions on them. A finding is a crash, or a value
// whose text or BCD field does not read back as the same value.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/Decimal.h"
#include "base/DriverException.h"

using namespace zkr;

namespace {

[[noreturn]] void Finding(const char* what, const Decimal& d) {
  fprintf(stderr, "%s: %lld/%u\n", what, (long long)INT64(d), unsigned(d.GetDecCount()));
  abort();
}

// REQUIRES: nothing; values of more places than text may carry are skipped.
void CheckRoundTrips(const Decimal& d) {
  if (d.GetDecCount() > 18) return;
  const Decimal back(d.ToString());
  if (Compare(back, d) != 0) Finding("text read back as another value", d);
  if (back.ToString() != Decimal(back.ToString()).ToString())
    Finding("text of a value read from text is not stable", d);
  // The seven-byte field of the device: 14 digits.
  const INT64 m = INT64(d);
  if (m >= 0 && m < 100000000000000) {
    const BUF bcd = Dec2BCD(d, 7);
    if (INT64(BCD2Dec(bcd, 0, 7, false)) != m)
      Finding("BCD read back as another value", d);
    if (Dec2BCD(BCD2Dec(bcd, 0, 7, false), 7) != bcd)
      Finding("BCD written again differs", d);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  size_t split = text.find('|');
  std::string first = text.substr(0, split);
  std::string second = split == std::string::npos ? "1" : text.substr(split + 1);
  try {
    Decimal a(first), b(second);
    CheckRoundTrips(a);
    CheckRoundTrips(b);
    Compare(a, b);
    Round(a, 2, ROUNDING_HALF_UP);
    Round(a, 2, ROUNDING_HALF_DOWN);
    BUF bcd = Dec2BCD(a, 7);
    BCD2Dec(bcd, 0, 7, false);
    Decimal product = a * b;
    CheckRoundTrips(product);
    product.ShiftDecDotR(3);
    product.SetDecCount(2);
    a += b;
    a -= b;
  } catch (const DriverException&) {
  }
  return 0;
}
