#include <gtest/gtest.h>

#include "BarcodeImage.h"
#include "TestSupport.h"

using namespace zkr;
using namespace zkr::emu;

namespace {

// Bit x of a P4 row (most significant bit first).
bool Black(const std::string& row, int x) {
  return (BYTE(row[x / 8]) >> (7 - x % 8)) & 1;
}

}  // namespace

TEST(BarcodeImageTest, WritesTheLineAsEnlargedRowsInsideAQuietZone) {
  TempDir dir;
  // Bars at pixels 0, 9 and 10..11: the narrowest element is 1 pixel, so the
  // quiet zone is 10 pixels, 20 at scale 2.
  const BYTE raw[] = {0x01, 0x0E};
  ASSERT_TRUE(WriteBarcodePbm(dir.File("b.pbm"), BUF(raw, 2), 16, 3, 2));

  const std::string image = dir.Read("b.pbm");
  const std::string header = "P4\n72 46\n";  // (16 + 20) * 2 by (3 + 20) * 2
  ASSERT_EQ(image.substr(0, header.size()), header);
  const size_t rowBytes = 9;
  ASSERT_EQ(image.size(), header.size() + 46 * rowBytes);

  const std::string blank(rowBytes, '\0');
  for (int y = 0; y < 46; ++y) {
    const std::string row = image.substr(header.size() + size_t(y) * rowBytes, rowBytes);
    if (y < 20 || y >= 26) {
      EXPECT_EQ(row, blank) << "row " << y;
      continue;
    }
    for (int x = 0; x < 72; ++x) {
      const int pixel = x / 2 - 10;
      const bool bar = pixel == 0 || (pixel >= 9 && pixel <= 11);
      EXPECT_EQ(Black(row, x), bar) << "row " << y << " x " << x;
    }
  }
}

TEST(BarcodeImageTest, MeasuresTheModuleWidth) {
  const struct {
    std::vector<BYTE> line;
    int width, module;
  } cases[] = {
      {{0x00, 0x00}, 16, 0}, {{0x0F, 0x00}, 16, 4},  // a single bar
      {{0x33, 0x0F}, 16, 2},  // bars 0..1, 4..5, 8..11: spaces of 2
      {{0x06, 0x00}, 16, 2},  // the blank pixel 0 before the bar does not count
      {{0x07, 0x38}, 16, 3},
  };
  for (const auto& c : cases)
    EXPECT_EQ(BarcodeModuleWidth(BUF(c.line.data(), DWORD(c.line.size())), c.width),
              c.module)
        << int(c.line[0]) << " " << int(c.line[1]);
}

TEST(BarcodeImageTest, RefusesWhatItCannotWrite) {
  TempDir dir;
  const BYTE raw[] = {0x01, 0x02};
  const BUF line(raw, 2);
  EXPECT_FALSE(WriteBarcodePbm(dir.File("missing/b.pbm"), line, 16, 10, 1));
  EXPECT_FALSE(WriteBarcodePbm(dir.File("b.pbm"), line, 24, 10, 1));  // line too short
  EXPECT_FALSE(WriteBarcodePbm(dir.File("b.pbm"), line, 16, 0, 1));
  EXPECT_FALSE(WriteBarcodePbm(dir.File("b.pbm"), line, 16, 10, 0));
  EXPECT_FALSE(PathExists(dir.File("b.pbm")));
}
