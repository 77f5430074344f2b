// BarcodeBitmap: a barcode as the register prints it, one line of pixels that
// the device repeats downward and a line of text under it. The GNU barcode
// library encodes the symbology; this module scales, centres and packs it.
#pragma once

#include <memory>
#include <string>

#include "base/Buf.h"
#include "base/Types.h"

// The GNU barcode library's item, opaque here.
struct Barcode_Item;

namespace zkr {

// Where a bar pattern lands on a pixel line: its width in modules, the
// whole-number scale (pixels per module) and the left offset in pixels.
struct BarcodeLayout {
  int modules;
  int scale;
  int offset;
};

// Lays out a library pattern (first character: the width of the leading
// space; then digits, or 'a'.. for 1.., as alternating space/bar widths;
// '+' and '-' carry no width) on `bitmapWidth` pixels with at least
// `minMarginWidth` blank pixels on each side, centred, any odd pixel going
// right. Raises "Barcode bitmap does not fit in specified width" (code 1)
// when it does not fit at scale 1.
BarcodeLayout LayoutBarcodePattern(const std::string& partial, int bitmapWidth,
                                   int minMarginWidth);

// The pixel line of a laid-out pattern: bitmapWidth / 8 bytes, pixel i in bit
// (i mod 8) of byte i / 8 counted from the least significant bit, 1 = bar.
// REQUIRES: layout comes from LayoutBarcodePattern(partial, bitmapWidth, ...).
BUF RenderBarcodePattern(const std::string& partial, const BarcodeLayout& layout,
                         int bitmapWidth);

class BarcodeBitmap {
 public:
  // Encodes `data` with the symbology named by `type` (empty: the library
  // picks the first encoding that accepts the data).
  BarcodeBitmap(const std::string& data, const std::string& type);
  ~BarcodeBitmap();
  BarcodeBitmap(const BarcodeBitmap&) = delete;
  BarcodeBitmap& operator=(const BarcodeBitmap&) = delete;

  // The pixel line, `bitmapWidth` pixels (a multiple of 8) wide with at least
  // `minMarginWidth` blank pixels on each side. Remembers width, scale and
  // offset in the library item for GetDataString.
  BUF GetBitmapLine(int bitmapWidth, int minMarginWidth);

  // The text line: exactly `dataStringWidth` characters, the barcode's text
  // spread under the bars between blanks.
  // REQUIRES: GetBitmapLine was called, with a width that is a multiple of
  // `dataStringWidth`.
  std::string GetDataString(int dataStringWidth, int minMarginWidth);

 private:
  struct ItemDeleter {
    void operator()(Barcode_Item* item) const;
  };
  std::unique_ptr<Barcode_Item, ItemDeleter> barcode;
};

// The library's encoding number for a TYPE name (any letter case; "" is the
// automatic choice). Raises "Unsupported barcode type: " + type (code 1).
int StringToBarcodeType(const std::string& type);

// Reverses the bit order of a byte: bit 0 becomes bit 7, bit 1 bit 6, ...
BYTE SwapByte(unsigned char b);

}  // namespace zkr
