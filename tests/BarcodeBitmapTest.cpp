#include <gtest/gtest.h>

#include <functional>

#include "BarcodeImage.h"
#include "TestSupport.h"
#include "base/DriverException.h"
#include "base/Globals.h"
#include "fiscal/BarcodeBitmap.h"

using namespace zkr;
using namespace zkr::emu;

namespace {

bool IsBar(const BUF& line, int pixel) {
  return (line[DWORD(pixel / 8)] >> (pixel % 8)) & 1;
}

int FirstBar(const BUF& line) {
  for (int p = 0; p < int(line.GetSize()) * 8; ++p)
    if (IsBar(line, p)) return p;
  return -1;
}

int LastBar(const BUF& line) {
  for (int p = int(line.GetSize()) * 8 - 1; p >= 0; --p)
    if (IsBar(line, p)) return p;
  return -1;
}

// The exception that `action` raises; a failure when it raises none.
DriverException RaisedBy(const std::function<void()>& action) {
  try {
    action();
  } catch (const DriverException& e) {
    return e;
  }
  ADD_FAILURE() << "no DriverException";
  return DriverException("", 0);
}

void ExpectInternalError(const DriverException& e) {
  EXPECT_EQ(e.ErrorCode, 99);
  EXPECT_EQ(e.Message.rfind("Internal error (file: 'src/BarcodeBitmap' line: ", 0), 0u)
      << e.Message;
  EXPECT_FALSE(e.CommandFileAtFault);
}

// A pattern string of `modules` modules: no leading space, then alternating
// bars and spaces of at most 9 modules.
std::string PatternOf(int modules) {
  std::string partial = "0";
  for (; modules > 9; modules -= 9) partial += '9';
  return partial + char('0' + modules);
}

class BarcodeBitmapTest : public ::testing::Test {};

}  // namespace

TEST(BarcodeBitmapSwapByteTest, ReversesTheBitOrder) {
  const struct {
    unsigned char in;
    BYTE out;
  } cases[] = {{0x01, 0x80}, {0xA0, 0x05}, {0x00, 0x00}, {0xFF, 0xFF},
               {0x12, 0x48}, {0x0F, 0xF0}, {0x80, 0x01}};
  for (const auto& c : cases) EXPECT_EQ(SwapByte(c.in), c.out) << int(c.in);
  for (int b = 0; b < 256; ++b) EXPECT_EQ(SwapByte(SwapByte(BYTE(b))), b) << b;
}

TEST(BarcodeBitmapLayoutTest, PacksPixelsLeastSignificantBitFirst) {
  // A one-pixel bar at pixel 0, eight pixels of space, a bar at pixel 9.
  BUF line = RenderBarcodePattern("0181", BarcodeLayout{10, 1, 0}, 16);
  const BYTE expected[] = {0x01, 0x02};
  EXPECT_EQ(line, BUF(expected, 2));

  // '+' and '-' take no room and do not switch between bar and space;
  // letters are 1.. modules; scale and offset move and widen every element.
  line = RenderBarcodePattern("1+a-b1", BarcodeLayout{5, 2, 3}, 24);
  // Leading space 1 (2 px) from offset 3: bar 'a' at 5..6, space 'b' 7..10,
  // bar '1' at 11..12.
  const BYTE wide[] = {0x60, 0x18, 0x00};
  EXPECT_EQ(line, BUF(wide, 3));
}

TEST_F(BarcodeBitmapTest, ScalesAndCentresThePattern) {
  const struct {
    int modules, width, margin, scale, offset;
  } cases[] = {
      {95, 432, 20, 4, 26},   // 392 / 95 = 4, the pattern takes 380 pixels
      {392, 432, 20, 1, 20},  // the widest pattern that fits
      {391, 432, 20, 1, 20},  // the odd pixel goes to the right side
      {104, 240, 20, 1, 68}, {35, 384, 20, 9, 34},
  };
  for (const auto& c : cases) {
    BarcodeLayout layout = LayoutBarcodePattern(PatternOf(c.modules), c.width, c.margin);
    EXPECT_EQ(layout.modules, c.modules);
    EXPECT_EQ(layout.scale, c.scale) << c.modules << " on " << c.width;
    EXPECT_EQ(layout.offset, c.offset) << c.modules << " on " << c.width;
  }

  DriverException e = RaisedBy([] { LayoutBarcodePattern(PatternOf(393), 432, 20); });
  EXPECT_EQ(e.Message, "Barcode bitmap does not fit in specified width");
  EXPECT_EQ(e.ErrorCode, 1);
  EXPECT_TRUE(e.CommandFileAtFault);
}

TEST_F(BarcodeBitmapTest, RendersLibraryPatternsOnThePrinterWidths) {
  // Code 39 "ABC" with its check character is 95 modules, no leading space.
  BarcodeBitmap code39("ABC", "CODE39");
  BUF line = code39.GetBitmapLine(432, 20);
  ASSERT_EQ(line.GetSize(), 54u);
  EXPECT_EQ(FirstBar(line), 26);
  EXPECT_EQ(LastBar(line), 26 + 380 - 1);
  EXPECT_EQ(BarcodeModuleWidth(line, 432), 4);

  // The library's EAN-13 pattern starts with a 9-module space: 104 modules,
  // scale 3, offset 60, so the first bar is at 60 + 27.
  BarcodeBitmap ean("4006381333931", "");
  line = ean.GetBitmapLine(432, 20);
  ASSERT_EQ(line.GetSize(), 54u);
  EXPECT_EQ(FirstBar(line), 87);
  EXPECT_EQ(LastBar(line), 60 + 312 - 1);
  EXPECT_EQ(BarcodeModuleWidth(line, 432), 3);

  // 22 characters of Code 39 take (22 + 3) * 16 - 1 = 399 modules.
  BarcodeBitmap tooLong("ABCDEFGHIJKLMNOPQRSTUV", "CODE39");
  DriverException e = RaisedBy([&] { tooLong.GetBitmapLine(432, 20); });
  EXPECT_EQ(e.Message, "Barcode bitmap does not fit in specified width");
  EXPECT_EQ(e.ErrorCode, 1);
  EXPECT_TRUE(e.CommandFileAtFault);
}

TEST_F(BarcodeBitmapTest, MapsTypeNamesToLibraryEncodings) {
  const struct {
    const char* type;
    int encoding;
  } cases[] = {
      {"", 0},       {"EAN", 1},    {"ean", 1},     {"UPC", 2},      {"ISBN", 3},
      {"CODE39", 4}, {"Code39", 4}, {"CODE128", 5}, {"128C", 6},     {"128c", 6},
      {"128B", 7},   {"ITF", 8},    {"128RAW", 9},  {"CODABAR", 10}, {"CBR", 10},
      {"cbr", 10},   {"MSI", 11},   {"PLS", 12},    {"CODE93", 13},
  };
  for (const auto& c : cases)
    EXPECT_EQ(StringToBarcodeType(c.type), c.encoding) << c.type;

  for (const char* type : {"Qr", "EAN13", " EAN", "CODE11"}) {
    DriverException e = RaisedBy([&] { BarcodeBitmap b("123456", type); });
    EXPECT_EQ(e.Message, std::string("Unsupported barcode type: ") + type);
    EXPECT_EQ(e.ErrorCode, 1);
    EXPECT_TRUE(e.CommandFileAtFault) << type;
  }
}

TEST_F(BarcodeBitmapTest, RefusesDataTheSymbologyCannotEncode) {
  const struct {
    const char* type;
    std::string data;
  } cases[] = {
      {"EAN", "40063813339A"},   // a letter
      {"EAN", "4006381333932"},  // a wrong check digit
      {"EAN", "ABC"},
      {"128C", "12345"},  // code set C needs pairs of digits
      {"ITF", "12A4"},
      {"128RAW", "1 2 x"},
      // Only printable ASCII reaches the library, and raw values are plain
      // decimal numbers between blanks: the library's encoders crash or
      // overrun their buffers on the rest.
      {"", std::string("12\0"
                       "34",
                       5)},  // a NUL byte would cut the data
      {"CODE93", "caf\xC3\xA9"},
      {"", "31\t1 2 3"},  // would reach the raw encoder
      {"128RAW", "-0 12"},
      {"128RAW", "1\t2"},
  };
  for (const auto& c : cases) {
    DriverException e = RaisedBy([&] { BarcodeBitmap b(c.data, c.type); });
    EXPECT_EQ(e.Message, std::string("Bad barcode format: ") + c.data);
    EXPECT_EQ(e.ErrorCode, 1);
    EXPECT_TRUE(e.CommandFileAtFault) << c.type << " " << c.data;
  }
}

TEST_F(BarcodeBitmapTest, MisuseIsAnInternalError) {
  ExpectInternalError(RaisedBy([] { BarcodeBitmap b("", "EAN"); }));

  BarcodeBitmap ean("4006381333931", "EAN");
  ExpectInternalError(RaisedBy([&] { ean.GetDataString(36, 1); }));  // no pixel line yet
  ExpectInternalError(RaisedBy([&] { ean.GetBitmapLine(436, 20); }));
  ean.GetBitmapLine(432, 20);
  ExpectInternalError(RaisedBy([&] { ean.GetDataString(35, 1); }));
}

TEST_F(BarcodeBitmapTest, SpreadsTheTextUnderTheBars) {
  const struct {
    const char* what;
    const char* type;
    const char* data;
    int chars;
    const char* text;
  } cases[] = {
      // Bars from pixel 87, column 7: the text starts in column 6 with a step
      // of (36 - 6) / 13 = 2.
      {"EAN-13 on 36", "EAN", "4006381333931", 36,
       "      4 0 0 6 3 8 1 3 3 3 9 3 1     "},
      // The check digit the library adds is in the bars, not in the text.
      {"EAN-13 on 32", "EAN", "400638133393", 32, "    4 0 0 6 3 8 1 3 3 3 9 3     "},
      // 104 modules at scale 1 from offset 68, bars from column 6: step 1.
      {"EAN-13 on 20", "EAN", "4006381333931", 20, "     4006381333931  "},
      {"Code 39 on 36", "CODE39", "HELLO", 36, " H      E      L      L      O      "},
      // 17 pairs of digits are 222 modules at scale 1 from offset 105: the text
      // would start in column 7 and not fit even without gaps, so it moves
      // left and keeps one blank at the end.
      {"moved left", "128C", "1234567890123456789012345678901234", 36,
       " 1234567890123456789012345678901234 "},
      // 15 pairs: 200 modules from offset 92, bars from column 7; 6 + 30 > 32.
      {"moved left on 32", "128C", "123456789012345678901234567890", 32,
       " 123456789012345678901234567890 "},
  };
  for (const auto& c : cases) {
    BarcodeBitmap barcode(c.data, c.type);
    barcode.GetBitmapLine(c.chars * 12, 20);
    std::string text = barcode.GetDataString(c.chars, 1);
    EXPECT_EQ(text, c.text) << c.what;
    EXPECT_EQ(text.size(), size_t(c.chars)) << c.what;
  }
}

TEST_F(BarcodeBitmapTest, RefusesTextWiderThanTheLineLessItsMargins) {
  // 18 pairs of digits fit as bars (233 modules) but 36 characters of text
  // leave no blank on either side of a 36-character line.
  BarcodeBitmap barcode("123456789012345678901234567890123456", "128C");
  barcode.GetBitmapLine(432, 20);
  DriverException e = RaisedBy([&] { barcode.GetDataString(36, 1); });
  EXPECT_EQ(e.Message, "Barcode data string does not fit in specified width");
  EXPECT_EQ(e.ErrorCode, 1);
  EXPECT_TRUE(e.CommandFileAtFault);

  BarcodeBitmap shorter("1234567890123456789012345678901234", "128C");
  shorter.GetBitmapLine(432, 20);
  EXPECT_EQ(shorter.GetDataString(36, 1).size(), 36u);
}

// Raw Code 128 values written with one digit overrun the library's buffers;
// they must encode exactly as the same values written with three digits, and
// the text line must keep them as written.
TEST_F(BarcodeBitmapTest, RawCode128ValuesOfAnyWidthEncodeAlike) {
  BarcodeBitmap narrow("105 1 2 3", "128RAW");
  BarcodeBitmap padded("105 001 002 003", "128RAW");
  BUF line = narrow.GetBitmapLine(432, 20);
  EXPECT_EQ(line, padded.GetBitmapLine(432, 20));
  EXPECT_NE(FirstBar(line), -1);
  // 68 modules at scale 5 from offset 46: column 2 on, a step of 34 / 9 = 3.
  EXPECT_EQ(narrow.GetDataString(36, 1), "  1  0  5     1     2     3         ");
}

// Every symbology that zbar reads, rendered as the register prints it (the
// pixel line repeated 100 rows down) and decoded. Check characters the library
// adds are part of what zbar reports, except where the symbology hides them
// (Code 128 and Code 93 check symbols; the UPC-A and ISBN numbers come back
// in their EAN-13 form). MSI and Plessey are left out: zbar does not read them.
TEST(BarcodeScanTest, ZbarReadsEverySymbologyOnEveryPrinterWidth) {
  const struct {
    const char* type;
    const char* data;
    const char* decoded;
  } cases[] = {
      {"EAN", "400638133393", "4006381333931"},
      {"", "4006381333931", "4006381333931"},
      {"EAN", "1234567", "12345670"},
      {"UPC", "03600029145", "0036000291452"},
      {"ISBN", "0-14-300723-8", "9780143007234"},
      {"CODE39", "HELLO", "HELLOB"},
      {"CODE39", "ab1", "AB1M"},
      {"CODE128", "Hello123", "Hello123"},
      {"CODE128", "1234AB", "1234AB"},
      {"CODE128", "1", "1"},
      {"128B", "Hello World", "Hello World"},
      {"128B", "Zk", "Zk"},
      {"128C", "123456", "123456"},
      {"128RAW", "105 1 2 3", "010203"},
      {"ITF", "12345", "123457"},
      {"ITF", "123456", "01234565"},
      {"CODABAR", "A1234B", "A12345B"},
      {"CBR", "1234", "A12342A"},
      {"CODE93", "HELLO", "HELLO"},
  };
  TempDir dir;
  for (int chars : {36, 32, 20}) {
    const int width = chars * 12;
    for (const auto& c : cases) {
      BarcodeBitmap barcode(c.data, c.type);
      BUF line = barcode.GetBitmapLine(width, 20);
      const int scale = BarcodeModuleWidth(line, width);
      ASSERT_GE(scale, 1) << c.type << " " << c.data;
      // One-pixel modules are printed, but not reliably scanned.
      if (chars == 20 && scale < 2) continue;

      const std::string image = dir.File("barcode.pbm");
      ASSERT_TRUE(WriteBarcodePbm(image, line, width, 100, 1));
      RunResult r = RunProgram("/usr/bin/zbarimg", {"--nodbus", "--raw", "-q", image},
                               dir.Path(), {}, 30);
      EXPECT_EQ(r.exitCode, 0) << c.type << " " << c.data << " on " << chars << ": "
                               << r.err;
      EXPECT_EQ(r.out, std::string(c.decoded) + "\n")
          << c.type << " " << c.data << " on " << chars;
    }
  }
}
