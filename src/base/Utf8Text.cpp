/*
 * Converts text one code point at a time: DecodeOne validates a sequence and moves the position
 * past it, then the caller turns the code point into one register byte. The first bad sequence or
 * unprintable character throws, so no partial result is returned. The code point table and the
 * caller's byte table must share one letter order.
 */
#include "base/Utf8Text.h"

#include "base/Common.h"
#include "base/DriverException.h"

namespace zkr {

const unsigned latvianCodePoints[latvianLetterCount] = {
    0x0100, 0x010C, 0x0112, 0x0122, 0x012A, 0x0136, 0x013B, 0x0145,
    0x0160, 0x016A, 0x017D, 0x0101, 0x010D, 0x0113, 0x0123, 0x012B,
    0x0137, 0x013C, 0x0146, 0x0161, 0x016B, 0x017E};

namespace {

[[noreturn]] void ThrowTextError(const std::string& message) {
  throw CommandFileError(message, 1);
}

bool IsContinuation(BYTE b) { return (b & 0xC0) == 0x80; }

// The code point that starts at `at`, which moves past it. Refuses what
// UTF-8 does not allow: stray continuation bytes, sequences cut short, overlong
// forms, surrogates and anything beyond U+10FFFF.
unsigned DecodeOne(const std::string& text, size_t& at) {
  const BYTE lead = BYTE(text[at]);
  int length = 0;
  unsigned code = 0, lowest = 0;
  if (lead < 0x80) {
    ++at;
    return lead;
  } else if (lead >= 0xC2 && lead <= 0xDF) {
    // For Ā, bytes C4 80, the lead gives 4 and the continuation 0, so 4 << 6 | 0 is 0x100.
    length = 2, code = lead & 0x1F, lowest = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, code = lead & 0x0F, lowest = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, code = lead & 0x07, lowest = 0x10000;
  } else {
    ThrowTextError("Invalid UTF-8 text");
  }
  // The caller keeps `at` below the size, so the subtraction cannot wrap.
  if (text.size() - at < size_t(length)) ThrowTextError("Invalid UTF-8 text");
  for (int i = 1; i < length; ++i) {
    const BYTE b = BYTE(text[at + size_t(i)]);
    if (!IsContinuation(b)) ThrowTextError("Invalid UTF-8 text");
    code = code << 6 | (b & 0x3F);
  }
  // E0 80 80 decodes to 0, under 0x800, so it is overlong; F4 90 80 80 gives 0x110000, past the
  // limit.
  if (code < lowest || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
    ThrowTextError("Invalid UTF-8 text");
  at += size_t(length);
  return code;
}

}  // namespace

std::string Utf8ToRegisterText(const std::string& utf8,
                               const BYTE (&registerLetters)[latvianLetterCount]) {
  std::string out;
  for (size_t at = 0; at < utf8.size();) {
    const unsigned code = DecodeOne(utf8, at);
    if (code >= 0x20 && code <= 0x7E) {
      out += char(code);
      continue;
    }
    // Tabs, line ends and a byte-order mark also get here, match no letter and are refused.
    int letter = 0;
    while (letter < latvianLetterCount && latvianCodePoints[letter] != code) ++letter;
    if (letter == latvianLetterCount)
      ThrowTextError(Format("Character cannot be printed: U+%04X", code));
    out += char(registerLetters[letter]);
  }
  return out;
}

}  // namespace zkr
