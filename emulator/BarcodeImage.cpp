/*
 * Turns one packed pixel line into a PBM picture. The module width measured on the line sets the
 * white border, then a single enlarged bar row is built and written again for every image row that
 * crosses the bars.
 */
#include "BarcodeImage.h"

#include <algorithm>
#include <fstream>
#include <vector>

namespace zkr::emu {

namespace {

// Blank border, in narrowest elements, that readers want around a barcode.
constexpr int quietZoneModules = 10;

bool IsBar(const BUF& line, int pixel) {
  return (line[DWORD(pixel / 8)] >> (pixel % 8)) & 1;
}

}  // namespace

int BarcodeModuleWidth(const BUF& line, int widthPixels) {
  int first = -1, last = -1;
  for (int p = 0; p < widthPixels; ++p)
    if (IsBar(line, p)) {
      if (first < 0) first = p;
      last = p;
    }
  if (first < 0) return 0;
  int narrowest = last - first + 1;
  int runStart = first;
  // Runs one pixel past the last bar so that the final run is measured too; p > last is tested
  // first, so that pixel is not read. Bars at 3, 4 and 7 give runs of 2, 2 and 1, hence 1.
  for (int p = first + 1; p <= last + 1; ++p)
    if (p > last || IsBar(line, p) != IsBar(line, runStart)) {
      narrowest = std::min(narrowest, p - runStart);
      runStart = p;
    }
  return narrowest;
}

bool WriteBarcodePbm(const std::string& path, const BUF& line, int widthPixels,
                     int height, int scale) {
  if (widthPixels < 1 || height < 1 || scale < 1 ||
      line.GetSize() < DWORD((widthPixels + 7) / 8))
    return false;

  // A line without bars has width 0 and still gets a border of ten pixels. With modules of 2
  // pixels the border is 20, so 100 pixels at scale 3 become (100 + 40) * 3 = 420, or 53 bytes a
  // row.
  const int quiet = quietZoneModules * std::max(1, BarcodeModuleWidth(line, widthPixels));
  const int imageWidth = (widthPixels + 2 * quiet) * scale;
  const int imageHeight = (height + 2 * quiet) * scale;
  const int rowBytes = (imageWidth + 7) / 8;

  // PBM rows are packed from the most significant bit, 1 = black.
  std::vector<char> barRow(rowBytes, 0);
  for (int p = 0; p < widthPixels; ++p) {
    if (!IsBar(line, p)) continue;
    for (int x = (quiet + p) * scale; x < (quiet + p + 1) * scale; ++x)
      barRow[x / 8] = char(barRow[x / 8] | (0x80 >> (x % 8)));
  }
  const std::vector<char> blankRow(rowBytes, 0);

  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return false;
  out << "P4\n" << imageWidth << ' ' << imageHeight << '\n';
  for (int y = 0; y < imageHeight; ++y) {
    const bool inBars = y >= quiet * scale && y < (quiet + height) * scale;
    out.write(inBars ? barRow.data() : blankRow.data(), rowBytes);
  }
  // Closing flushes the buffer, so a write that fails only now still makes the result false.
  out.close();
  return !out.fail();
}

}  // namespace zkr::emu
