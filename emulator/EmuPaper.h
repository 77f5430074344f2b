// The printed paper as pictures: every document the register finishes
// becomes one PNG file at the printer's own dots (12 dots a character, rows
// of 24 dots, a white margin around), with its text rows in a fixed-width
// font and its barcode bitmap lines dot for dot. Owns the sheet being printed
// and the font; does nothing until Paper_Open succeeds.
#pragma once

#include <string>

#include "Buf.h"

constexpr int paperDotsPerChar = 12;
constexpr int paperRowDots = 24;
constexpr int paperMarginDots = 24;

// Checks that `dir` is a directory the emulator can write pictures into and
// finds a fixed-width font that has all of `letters` (UTF-8: every letter
// the register prints); false with `error` set when either fails. Pictures
// are numbered on after the highest number of a picture already in `dir`.
bool Paper_Open(const std::string& dir, int lineWidth, const std::string& letters,
                std::string& error);

// One printed text row, in UTF-8.
void Paper_Text(const std::string& utf8);
// A barcode: `pixelLine` (pixel i in bit i mod 8 of byte i / 8, 1 = black)
// printed `height` times, one row of dots each.
void Paper_Bitmap(const BUF& pixelLine, int widthPixels, int height);

// Writes the sheet printed since the last document as "NNNN-`what`.png" and
// starts a new one. A picture that cannot be written is reported on standard
// error; the register goes on printing.
void Paper_EndDocument(const std::string& what);

// At the end of the run: writes what is left on the sheet (a receipt still
// open, lines printed outside any document) as "NNNN-`what`.png", then lets
// the font go.
void Paper_Close(const std::string& what);
