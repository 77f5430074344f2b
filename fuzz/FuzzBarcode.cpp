// Renders the fuzzer's text as a barcode of a fuzzer-chosen type on each of
// the three printer widths.
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/DriverException.h"
#include "fiscal/BarcodeBitmap.h"

using namespace zkr;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const char* const types[] = {"",        "EAN",  "UPC",  "ISBN",   "CODE39",
                                      "CODE128", "128C", "128B", "ITF",    "128RAW",
                                      "CODABAR", "MSI",  "PLS",  "CODE93", "QR"};
  if (size < 1) return 0;
  // The first byte picks the type by remainder, so every byte is valid: 17 modulo 15 gives 2,
  // "UPC".
  std::string type = types[data[0] % (sizeof types / sizeof types[0])];
  std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  if (text.empty() || text.size() > 36) return 0;
  for (int width : {36, 32, 20}) {
    // Caught inside the loop, so a text refused at one width is still tried at the others. Other
    // exceptions escape and count as findings.
    try {
      BarcodeBitmap barcode(text, type);
      barcode.GetBitmapLine(width * 12, 20);
      barcode.GetDataString(width, 1);
    } catch (const DriverException&) {
    }
  }
  return 0;
}
