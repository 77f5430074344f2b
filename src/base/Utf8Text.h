// Free text of a command file written in UTF-8, turned into the bytes the
// register prints: printable ASCII as it stands, the 22 Latvian letters as
// the register's own bytes. Nothing else is text the register is known to
// print, so everything else is refused before anything is sent.
#pragma once

#include <string>

#include "base/Types.h"

namespace zkr {

// The Latvian letters Ā Č Ē Ģ Ī Ķ Ļ Ņ Š Ū Ž ā č ē ģ ī ķ ļ ņ š ū ž as code
// points, in the letter order of the code page tables.
constexpr int latvianLetterCount = 22;
extern const unsigned latvianCodePoints[latvianLetterCount];

// The register's bytes for `utf8`, letter i becoming registerLetters[i].
// A character that is neither printable ASCII nor one of the letters raises
// "Character cannot be printed: U+XXXX", bytes that are not UTF-8 raise
// "Invalid UTF-8 text"; both code 1, marked as the command file's fault.
std::string Utf8ToRegisterText(const std::string& utf8,
                               const BYTE (&registerLetters)[latvianLetterCount]);

// The byte-order mark that some editors put at the start of a UTF-8 file.
constexpr const char* utf8ByteOrderMark = "\xEF\xBB\xBF";

}  // namespace zkr
