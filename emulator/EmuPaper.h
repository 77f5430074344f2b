// The printed paper as pictures: every document the register finishes
// becomes one PNG file at the printer's own dots (12 dots a character, rows
// of 24 dots, a white margin around), with its text rows in a fixed-width
// font and its barcode bitmap lines dot for dot. Owns the sheet being printed,
// the font and the thread that draws the pictures off the register's answer
// path; does nothing until Paper_Open succeeds.
#pragma once

#include <string>

#include "base/Buf.h"

namespace zkr::emu {

constexpr int paperDotsPerChar = 12;
constexpr int paperRowDots = 24;
constexpr int paperMarginDots = 24;

// Finds a fixed-width font that has all of `letters` (UTF-8: every letter
// the register prints), then creates `dir` (with what is missing above it)
// unless it exists and checks that the emulator can write pictures into it;
// false with `error` set when either fails. Pictures
// are numbered on after the highest number of a picture already in `dir`.
bool Paper_Open(const std::string& dir, int lineWidth, const std::string& letters,
                std::string& error);

// One printed text row, in UTF-8.
void Paper_Text(const std::string& utf8);
// A barcode: `pixelLine` (pixel i in bit i mod 8 of byte i / 8, 1 = black)
// printed `height` times, one row of dots each.
void Paper_Bitmap(const BUF& pixelLine, int widthPixels, int height);

// Starts the drawer thread; until then every picture is drawn at once.
// REQUIRES: every step of the start-up that can fail is done.
void Paper_Start();

// Hands the sheet printed since the last document over to the drawer as
// "NNNN-`what`.png" (numbered now, in printing order) and starts a new one;
// returns without waiting for the picture, which is drawn after
// Paper_Release. A picture that cannot be written
// is reported on standard error; the register goes on printing.
void Paper_EndDocument(const std::string& what);

// Lets the drawer start on the pictures handed over: called once the
// register's answers are out and it waits for the driver.
void Paper_Release();

// Returns once every picture handed over is written.
void Paper_Sync();

// At the end of the run: hands over what is left on the sheet (a receipt
// still open, lines printed outside any document) as "NNNN-`what`.png",
// waits for every picture to be written, stops the drawer and lets the font
// go.
void Paper_Close(const std::string& what);

}  // namespace zkr::emu
