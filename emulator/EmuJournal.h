// The register's paper: every printed line is appended to the journal file
// as UTF-8, in the model's line width; barcodes also become PBM pictures
// beside the journal, and with the paper shown (EmuPaper) every document
// becomes a picture. Texts inside the register are in its own code page
// (Windows-1257 positions for the Latvian letters).
#pragma once

#include <string>
#include <vector>

#include "base/Buf.h"
#include "base/Types.h"

namespace zkr::emu {

// An empty path keeps no paper. False with `error` set when the journal
// cannot be written.
bool Journal_Open(const std::string& path, int width, const std::string& clock,
                  std::string& error);
int Journal_Width();

// Appends one printed line; a line wider than the paper continues on the
// next. A note (the name of a barcode picture) is not printed text and is
// never cut.
void Journal_Print(const std::string& deviceText, bool note = false);

// Ends a document: a blank line in the journal, and the picture of the
// document (named "NNNN-`what`.png") when the paper is shown.
void Journal_EndDocument(const std::string& what);

// `left` and `right` on one line, `right` flush right; on two lines (left,
// then right flush right) when they do not fit together.
std::vector<std::string> Journal_Columns(const std::string& left,
                                         const std::string& right);

// The time printed on documents: the fixed clock text, or the local time
// "YYYY-MM-DD HH:MM:SS".
std::string Journal_Time();

// Writes the picture of a barcode, its pixel line (leftmost pixel in the
// least significant bit of the first byte, 1 = bar) repeated `height` times
// within a white border, as a binary PBM beside the journal. Returns the
// file name without its directory, "" when it could not be written.
std::string Journal_WriteBarcode(const BUF& pixelLine, int widthPixels, int height);
// Prints a barcode whose picture was written before (in a receipt's copy).
void Journal_ReprintBarcode(const BUF& pixelLine, int widthPixels, int height);

// Hundredths as text: "12.34", "-0.05".
std::string MoneyText(INT64 hundredths);

std::string DeviceToUtf8(const std::string& deviceText);
// Every letter the register prints, once each, in UTF-8.
std::string PrintableLetters();
// Latvian letters to their device bytes; other non-ASCII characters become '?'.
std::string Utf8ToDevice(const std::string& utf8);

}  // namespace zkr::emu
