#include "EmuJournal.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>

#include "BarcodeImage.h"
#include "EmuPaper.h"
#include "Scoped.h"

namespace {

std::string journalPath;
int paperWidth = 36;
std::string fixedClock;

// The 22 Latvian letters: device byte and Unicode code point.
const struct {
  unsigned char device;
  unsigned code;
} latvian[] = {
    {0xC2, 0x0100}, {0xC8, 0x010C}, {0xC7, 0x0112}, {0xCC, 0x0122}, {0xCE, 0x012A},
    {0xCD, 0x0136}, {0xCF, 0x013B}, {0xD2, 0x0145}, {0xD0, 0x0160}, {0xDB, 0x016A},
    {0xDE, 0x017D}, {0xE2, 0x0101}, {0xE8, 0x010D}, {0xE7, 0x0113}, {0xEC, 0x0123},
    {0xEE, 0x012B}, {0xED, 0x0137}, {0xEF, 0x013C}, {0xF2, 0x0146}, {0xF0, 0x0161},
    {0xFB, 0x016B}, {0xFE, 0x017E},
};
constexpr unsigned euroSign = 0x20AC;  // byte 0x80 of the code page

void AppendUtf8(std::string& out, unsigned code) {
  if (code < 0x80) {
    out += char(code);
  } else if (code < 0x800) {
    out += char(0xC0 | (code >> 6));
    out += char(0x80 | (code & 0x3F));
  } else {
    out += char(0xE0 | (code >> 12));
    out += char(0x80 | ((code >> 6) & 0x3F));
    out += char(0x80 | (code & 0x3F));
  }
}

using File = ScopedFile;

bool Exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

}  // namespace

bool Journal_Open(const std::string& path, int width, const std::string& clock,
                  std::string& error) {
  journalPath = path;
  paperWidth = width;
  fixedClock = clock;
  if (path.empty()) return true;
  File file(fopen(path.c_str(), "ab"));
  if (!file) {
    error = "cannot write the journal " + path + ": " + strerror(errno);
    return false;
  }
  return true;
}

int Journal_Width() { return paperWidth; }

void Journal_Print(const std::string& deviceText, bool note) {
  if (journalPath.empty()) return;
  File file(fopen(journalPath.c_str(), "ab"));
  size_t width = note ? deviceText.size() + 1 : size_t(paperWidth);
  size_t at = 0;
  do {
    std::string piece = deviceText.substr(at, width);
    std::string line = DeviceToUtf8(piece);
    while (!line.empty() && line.back() == ' ') line.pop_back();
    if (file) fprintf(file.get(), "%s\n", line.c_str());
    if (!note) Paper_Text(line);
    at += width;
  } while (at < deviceText.size());
}

void Journal_EndDocument(const std::string& what) {
  File file(fopen(journalPath.c_str(), "ab"));
  if (file) fputs("\n", file.get());
  Paper_EndDocument(what);
}

std::vector<std::string> Journal_Columns(const std::string& left,
                                         const std::string& right) {
  size_t width = size_t(paperWidth);
  if (left.size() + 1 + right.size() <= width)
    return {left + std::string(width - left.size() - right.size(), ' ') + right};
  std::string second =
      right.size() < width ? std::string(width - right.size(), ' ') + right : right;
  return {left, second};
}

std::string Journal_Time() {
  if (!fixedClock.empty()) return fixedClock;
  time_t now = time(nullptr);
  tm local;
  localtime_r(&now, &local);
  char text[32];
  strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  return text;
}

std::string Journal_WriteBarcode(const BUF& pixelLine, int widthPixels, int height) {
  if (journalPath.empty()) return "";
  std::string dir = ".", base = journalPath;
  size_t slash = journalPath.rfind('/');
  if (slash != std::string::npos) {
    dir = journalPath.substr(0, slash);
    base = journalPath.substr(slash + 1);
  }
  size_t dot = base.rfind('.');
  if (dot != std::string::npos && dot > 0) base = base.substr(0, dot);
  std::string name;
  for (int n = 1;; ++n) {
    char suffix[32];
    snprintf(suffix, sizeof suffix, "-barcode-%d.pbm", n);
    name = base + suffix;
    if (!Exists(dir + "/" + name)) break;
  }
  Paper_Bitmap(pixelLine, widthPixels, height);
  return WriteBarcodePbm(dir + "/" + name, pixelLine, widthPixels, height, 1) ? name : "";
}

void Journal_ReprintBarcode(const BUF& pixelLine, int widthPixels, int height) {
  Paper_Bitmap(pixelLine, widthPixels, height);
}

std::string MoneyText(INT64 hundredths) {
  INT64 a = hundredths < 0 ? -hundredths : hundredths;
  char text[40];
  snprintf(text, sizeof text, "%s%lld.%02lld", hundredths < 0 ? "-" : "",
           (long long)(a / 100), (long long)(a % 100));
  return text;
}

std::string DeviceToUtf8(const std::string& deviceText) {
  std::string out;
  for (unsigned char c : deviceText) {
    if (c >= 0x20 && c < 0x7F) {
      out += char(c);
      continue;
    }
    unsigned code = '?';
    if (c == 0x80) code = euroSign;
    for (const auto& l : latvian)
      if (l.device == c) code = l.code;
    AppendUtf8(out, code);
  }
  return out;
}

std::string PrintableLetters() {
  std::string letters;
  for (int b = 0x20; b <= 0xFF; ++b) {
    std::string letter = DeviceToUtf8(std::string(1, char(b)));
    if (b == '?' || letter != "?") letters += letter;
  }
  return letters;
}

std::string Utf8ToDevice(const std::string& utf8) {
  std::string out;
  for (size_t i = 0; i < utf8.size();) {
    unsigned char c = utf8[i];
    unsigned code = c;
    size_t len = 1;
    if (c >= 0xC0 && c < 0xE0 && i + 1 < utf8.size()) {
      code = ((c & 0x1F) << 6) | (utf8[i + 1] & 0x3F);
      len = 2;
    } else if (c >= 0xE0 && c < 0xF0 && i + 2 < utf8.size()) {
      code = ((c & 0x0F) << 12) | ((utf8[i + 1] & 0x3F) << 6) | (utf8[i + 2] & 0x3F);
      len = 3;
    } else if (c >= 0xF0) {
      len = 4;
      code = '?';
    }
    i += len;
    if (code < 0x80) {
      out += char(code);
      continue;
    }
    char device = '?';
    if (code == euroSign) device = char(0x80);
    for (const auto& l : latvian)
      if (l.code == code) device = char(l.device);
    out += device;
  }
  return out;
}
