// Parses two numbers from the fuzzer's text and runs the arithmetic, the
// rounding and the BCD conversions on them.
#include <cstddef>
#include <cstdint>
#include <string>

#include "Decimal.h"
#include "DriverException.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  size_t split = text.find('|');
  std::string first = text.substr(0, split);
  std::string second = split == std::string::npos ? "1" : text.substr(split + 1);
  try {
    Decimal a(first), b(second);
    a.ToString();
    Compare(a, b);
    Round(a, 2, ROUNDING_HALF_UP);
    Round(a, 2, ROUNDING_HALF_DOWN);
    BUF bcd = Dec2BCD(a, 7);
    BCD2Dec(bcd, 0, 7, false);
    Decimal product = a * b;
    product.ShiftDecDotR(3);
    product.SetDecCount(2);
    a += b;
    a -= b;
  } catch (const DriverException&) {
  }
  return 0;
}
