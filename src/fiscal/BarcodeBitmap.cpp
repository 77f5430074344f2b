#include "fiscal/BarcodeBitmap.h"

#include <barcode.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/Common.h"
#include "base/DriverException.h"
#include "base/Globals.h"

namespace zkr {

namespace {

struct BarcodeTypeName {
  const char* name;
  int encoding;
};

const BarcodeTypeName barcodeTypes[] = {
    {"", BARCODE_ANY},          {"EAN", BARCODE_EAN},     {"UPC", BARCODE_UPC},
    {"ISBN", BARCODE_ISBN},     {"CODE39", BARCODE_39},   {"CODE128", BARCODE_128},
    {"128C", BARCODE_128C},     {"128B", BARCODE_128B},   {"ITF", BARCODE_I25},
    {"128RAW", BARCODE_128RAW}, {"CODABAR", BARCODE_CBR}, {"CBR", BARCODE_CBR},
    {"MSI", BARCODE_MSI},       {"PLS", BARCODE_PLS},     {"CODE93", BARCODE_93},
};

// Zero bytes kept after the text in the library item. The Code 128 encoder
// looks one byte past the terminating zero of a one-character text; with the
// padding it reads a defined zero instead of whatever follows the block.
constexpr size_t asciiPadding = 8;

// Width in modules of one pattern character: digits are themselves, 'a'..'z'
// are 1..26 (the library's taller guard bars), everything else is zero.
int ElementWidth(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 1;
  return 0;
}

bool IsEncodableText(const std::string& data) {
  for (char c : data)
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E)
      return false;
  return true;
}

bool IsPatternMarker(char c) { return c == '+' || c == '-'; }

bool IsRawSeparator(char c) { return c == ' '; }

// The library's raw Code 128 encoder sizes its output buffers from the length
// of the text and overruns them, corrupting the heap, when the values are
// written with one or two digits ("1 2 3"), or with a sign ("-0"). So raw data
// must be decimal values between blanks, and each is written with at
// least three digits ("001 002 003": the same code values) before encoding.
// Returns false for raw data of any other form.
bool WidenRawCodeValues(const std::string& data, std::string& wide) {
  wide.clear();
  size_t i = 0;
  while (i < data.size()) {
    if (IsRawSeparator(data[i])) {
      wide += data[i++];
      continue;
    }
    size_t end = i;
    while (end < data.size() && !IsRawSeparator(data[end])) ++end;
    std::string token = data.substr(i, end - i);
    if (token.find_first_not_of("0123456789") != std::string::npos) return false;
    if (token.size() < 3) token.insert(0, 3 - token.size(), '0');
    wide += token;
    i = end;
  }
  return true;
}

// Replaces the item's text with `text` followed by asciiPadding zero bytes,
// in a block the library's Barcode_Delete can free.
void SetItemText(Barcode_Item* item, const std::string& text) {
  char* copy = static_cast<char*>(std::calloc(text.size() + asciiPadding, 1));
  if (copy == nullptr)
    throw DriverException(GetSystemErrorMessage("Memory allocation error"), 50);
  // calloc zeroed the padding after the text, its end included.
  // NOLINTNEXTLINE(bugprone-not-null-terminated-result)
  std::memcpy(copy, text.data(), text.size());
  std::free(item->ascii);
  item->ascii = copy;
}

}  // namespace

void BarcodeBitmap::ItemDeleter::operator()(Barcode_Item* item) const {
  Barcode_Delete(item);
}

BarcodeBitmap::BarcodeBitmap(const std::string& data, const std::string& type) {
  if (data.empty()) THROW_INTERNAL_ERROR();

  int encoding = StringToBarcodeType(type);
  // Barcode data is printable ASCII. The library indexes its tables with the
  // raw bytes (a byte above 0x7F crashes the Code 93 encoder), takes C
  // strings (a NUL byte would silently cut the data), and with no TYPE may
  // hand digits between tabs to its raw Code 128 encoder, which overruns its
  // buffers on them.
  if (!IsEncodableText(data)) {
    throw CommandFileError("Bad barcode format: " + data, 1);
  }
  std::string text = data;
  if (encoding == BARCODE_128RAW && !WidenRawCodeValues(data, text)) {
    throw CommandFileError("Bad barcode format: " + data, 1);
  }

  std::vector<char> mutableText(text.begin(), text.end());
  mutableText.push_back('\0');
  barcode.reset(Barcode_Create(mutableText.data()));
  if (!barcode)
    throw DriverException(GetSystemErrorMessage("Memory allocation error"), 50);
  SetItemText(barcode.get(), text);

  if (Barcode_Encode(barcode.get(), encoding) < 0) {
    throw CommandFileError("Bad barcode format: " + data, 1);
  }
  // The widened raw values were only for the library; the text line shows the
  // values as they were written.
  if (text != data) SetItemText(barcode.get(), data);
}

BarcodeBitmap::~BarcodeBitmap() = default;

BarcodeLayout LayoutBarcodePattern(const std::string& partial, int bitmapWidth,
                                   int minMarginWidth) {
  if (minMarginWidth < 0) THROW_INTERNAL_ERROR();
  BarcodeLayout layout{0, 0, 0};
  for (char c : partial) layout.modules += ElementWidth(c);
  if (layout.modules <= 0) THROW_INTERNAL_ERROR();

  if (2 * minMarginWidth + layout.modules > bitmapWidth) {
    throw CommandFileError("Barcode bitmap does not fit in specified width", 1);
  }
  layout.scale = (bitmapWidth - 2 * minMarginWidth) / layout.modules;
  layout.offset = (bitmapWidth - layout.scale * layout.modules) / 2;
  return layout;
}

BUF RenderBarcodePattern(const std::string& partial, const BarcodeLayout& layout,
                         int bitmapWidth) {
  if (bitmapWidth < 0 || bitmapWidth % 8 != 0) THROW_INTERNAL_ERROR();
  std::vector<BYTE> bytes(bitmapWidth / 8, 0);
  int position = layout.offset;
  bool bar = false;  // the first element is the leading space
  for (char c : partial) {
    if (IsPatternMarker(c)) continue;
    int pixels = layout.scale * ElementWidth(c);
    if (bar) {
      if (position < 0 || position + pixels > bitmapWidth) THROW_INTERNAL_ERROR();
      for (int p = position; p < position + pixels; ++p)
        bytes[p / 8] |= BYTE(1u << (p % 8));
    }
    position += pixels;
    bar = !bar;
  }
  BUF line;
  for (BYTE b : bytes) line.AddBYTE(b);
  return line;
}

BUF BarcodeBitmap::GetBitmapLine(int bitmapWidth, int minMarginWidth) {
  if (bitmapWidth % 8 != 0) THROW_INTERNAL_ERROR();
  Barcode_Item* item = barcode.get();
  item->width = bitmapWidth;
  item->height = 1;
  const std::string partial = item->partial != nullptr ? item->partial : "";
  BarcodeLayout layout = LayoutBarcodePattern(partial, bitmapWidth, minMarginWidth);
  item->scalef = layout.scale;
  item->margin = layout.offset;
  return RenderBarcodePattern(partial, layout, bitmapWidth);
}

// The text starts in the character column just before the one under the first
// bar and its characters are spread evenly over the rest of the line. When the
// bars start so far right that the text would run past the line even with no
// gaps, the text moves left instead: it is written without gaps and ends
// `minMarginWidth` characters before the end of the line, so the line keeps its
// width and every character shows.
std::string BarcodeBitmap::GetDataString(int dataStringWidth, int minMarginWidth) {
  const Barcode_Item* item = barcode.get();
  if (dataStringWidth <= 0 || minMarginWidth < 0 || item->width <= 0 ||
      item->width % dataStringWidth != 0)
    THROW_INTERNAL_ERROR();

  const std::string ascii = item->ascii != nullptr ? item->ascii : "";
  const int n = int(ascii.size());
  if (2 * minMarginWidth + n > dataStringWidth) {
    throw CommandFileError("Barcode data string does not fit in specified width", 1);
  }
  std::string text(dataStringWidth, ' ');
  if (n == 0) return text;

  const int charSizeInPixels = item->width / dataStringWidth;
  const int leadingSpace = item->partial != nullptr ? ElementWidth(item->partial[0]) : 0;
  int leftMargin =
      (int(item->scalef) * leadingSpace + item->margin) / charSizeInPixels - 1;
  if (leftMargin < 0) leftMargin = 0;
  int step = (dataStringWidth - leftMargin) / n;
  if (step < 1) {
    leftMargin = dataStringWidth - minMarginWidth - n;
    step = 1;
  }
  for (int i = 0; i < n; ++i) text[leftMargin + i * step] = ascii[i];
  return text;
}

int StringToBarcodeType(const std::string& type) {
  const std::string upper = ToUpper(type);
  for (const BarcodeTypeName& t : barcodeTypes)
    if (upper == t.name) return t.encoding;
  throw CommandFileError("Unsupported barcode type: " + type, 1);
}

BYTE SwapByte(unsigned char b) {
  BYTE swapped = 0;
  for (int bit = 0; bit < 8; ++bit)
    if (b & (1u << bit)) swapped |= BYTE(1u << (7 - bit));
  return swapped;
}

}  // namespace zkr
