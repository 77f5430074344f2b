#include "EmuJournal.h"

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>

#include "BarcodeImage.h"
#include "EmuPaper.h"
#include "base/Scoped.h"

namespace zkr::emu {

namespace {

std::string journalPath;
ScopedFile journal;  // open from Journal_Open to the end of the run
int paperWidth = 36;
std::string fixedClock;
// Barcode pictures beside the journal: "<barcodeBase>-barcode-N.pbm" in
// `barcodeDir`, numbered on from the highest found at the start.
std::string barcodeDir = ".", barcodeBase;
long nextBarcode = 1;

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

// Covers code points up to 0xFFFF, enough for the table and the euro sign: 0x0100 becomes C4 80,
// 0x20AC becomes E2 82 AC.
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

// The highest N of the "<base>-barcode-N.pbm" files in `dir`, 0 when none.
long HighestBarcode(const std::string& dir, const std::string& base) {
  const std::string prefix = base + "-barcode-", suffix = ".pbm";
  long highest = 0;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return 0;
  while (dirent* entry = readdir(d)) {
    std::string name = entry->d_name;
    // With <= the name must have at least one character between prefix and suffix.
    if (name.size() <= prefix.size() + suffix.size() || name.rfind(prefix, 0) != 0 ||
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
      continue;
    std::string digits =
        name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
    // Nine digits at most keep the number, and the one after it, within a long.
    if (digits.find_first_not_of("0123456789") != std::string::npos || digits.size() > 9)
      continue;
    // Compared as numbers, so 10 ranks above 9 whatever order the directory gives.
    highest = std::max(highest, strtol(digits.c_str(), nullptr, 10));
  }
  closedir(d);
  return highest;
}

}  // namespace

bool Journal_Open(const std::string& path, int width, const std::string& clock,
                  std::string& error) {
  journalPath = path;
  paperWidth = width;
  fixedClock = clock;
  // Width and clock are already set, so printing works without a file.
  if (path.empty()) return true;
  // Appends, so the lines of earlier runs stay.
  journal.reset(fopen(path.c_str(), "ab"));
  if (!journal) {
    error = "cannot write the journal " + path + ": " + strerror(errno);
    return false;
  }
  barcodeDir = ".";
  barcodeBase = path;
  // "out/day.log" gives the directory "out" and the base "day", hence "out/day-barcode-1.pbm" for
  // the first picture.
  size_t slash = path.rfind('/');
  if (slash != std::string::npos) {
    // For a file directly under the root the part before the slash is empty, so "/" is put in.
    barcodeDir = slash == 0 ? "/" : path.substr(0, slash);
    barcodeBase = path.substr(slash + 1);
  }
  size_t dot = barcodeBase.rfind('.');
  // A dot in front is part of the name: ".journal" stays whole.
  if (dot != std::string::npos && dot > 0) barcodeBase = barcodeBase.substr(0, dot);
  // Found once: trying name after name would cost a look-up per barcode
  // printed before, for every new one.
  nextBarcode = HighestBarcode(barcodeDir, barcodeBase) + 1;
  return true;
}

int Journal_Width() { return paperWidth; }

void Journal_Print(const std::string& deviceText, bool note) {
  // A note gets a width longer than itself, so it is not cut; it goes to the journal and not to
  // the paper.
  size_t width = note ? deviceText.size() + 1 : size_t(paperWidth);
  size_t at = 0;
  // Runs at least once, so an empty text still prints a blank line.
  do {
    // Cut before converting, while one byte is one column; in UTF-8 a cut could fall inside a
    // letter. At width 36 a text of 40 gives lines of 36 and 4.
    std::string piece = deviceText.substr(at, width);
    std::string line = DeviceToUtf8(piece);
    while (!line.empty() && line.back() == ' ') line.pop_back();
    if (journal) fprintf(journal.get(), "%s\n", line.c_str());
    if (!note) Paper_Text(line);
    at += width;
  } while (at < deviceText.size());
  // Whoever reads the journal sees every line once it is printed.
  if (journal) fflush(journal.get());
}

void Journal_EndDocument(const std::string& what) {
  if (journal) {
    fputs("\n", journal.get());
    fflush(journal.get());
  }
  Paper_EndDocument(what);
}

std::vector<std::string> Journal_Columns(const std::string& left,
                                         const std::string& right) {
  size_t width = size_t(paperWidth);
  // At least one space must fit between the two. "TOTAL" and "12.00" at width 36 get 26 spaces; if
  // they do not fit, the right part goes to a second line, set to the right edge.
  if (left.size() + 1 + right.size() <= width)
    return {left + std::string(width - left.size() - right.size(), ' ') + right};
  std::string second =
      right.size() < width ? std::string(width - right.size(), ' ') + right : right;
  return {left, second};
}

std::string Journal_Time() {
  // A fixed clock is returned as given, which keeps the output the same from run to run.
  if (!fixedClock.empty()) return fixedClock;
  time_t now = time(nullptr);
  tm local;
  localtime_r(&now, &local);
  char text[32];
  strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  return text;
}

// Returns the file name without its directory, or an empty string when no journal is open or the
// picture could not be written. The number is used up even if writing fails.
std::string Journal_WriteBarcode(const BUF& pixelLine, int widthPixels, int height) {
  Paper_Bitmap(pixelLine, widthPixels, height);
  if (!journal) return "";
  std::string name = barcodeBase + "-barcode-" + std::to_string(nextBarcode++) + ".pbm";
  return WriteBarcodePbm(barcodeDir + "/" + name, pixelLine, widthPixels, height, 1)
             ? name
             : "";
}

// Paper only: a reprint makes no new picture and takes no number.
void Journal_ReprintBarcode(const BUF& pixelLine, int widthPixels, int height) {
  Paper_Bitmap(pixelLine, widthPixels, height);
}

std::string MoneyText(INT64 hundredths) {
  INT64 a = hundredths < 0 ? -hundredths : hundredths;
  char text[40];
  // The sign is written apart because -5 / 100 is 0 and would lose it: -5 gives "-0.05".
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
    // Control bytes end up as '?' too, so a line feed inside the text cannot split a journal line.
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
    // '?' is let through by its byte; for other bytes a "?" means there is no letter.
    if (b == '?' || letter != "?") letters += letter;
  }
  return letters;
}

// The reverse of DeviceToUtf8 for the letters in the table: C4 80 decodes to 0x0100 and becomes
// byte C2. What has no device byte becomes '?'.
std::string Utf8ToDevice(const std::string& utf8) {
  std::string out;
  for (size_t i = 0; i < utf8.size();) {
    unsigned char c = utf8[i];
    unsigned code = c;
    size_t len = 1;
    // A sequence cut off by the end of the text fails these length tests and is taken byte by
    // byte, each giving '?', as the table holds no code below 0x100.
    if (c >= 0xC0 && c < 0xE0 && i + 1 < utf8.size()) {
      code = ((c & 0x1F) << 6) | (utf8[i + 1] & 0x3F);
      len = 2;
    } else if (c >= 0xE0 && c < 0xF0 && i + 2 < utf8.size()) {
      code = ((c & 0x0F) << 12) | ((utf8[i + 1] & 0x3F) << 6) | (utf8[i + 2] & 0x3F);
      len = 3;
    } else if (c >= 0xF0) {
      // The whole four-byte sequence becomes a single '?'. If it is cut short, i passes the end
      // and the loop stops.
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

}  // namespace zkr::emu
