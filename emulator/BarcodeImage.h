// BarcodeImage: a picture of a printed barcode, for checking with a barcode
// reader: the register's pixel line repeated downward, written as a PBM file.
#pragma once

#include <string>

#include "base/Buf.h"

namespace zkr::emu {

// Writes `line` (packed as the register takes it: pixel i in bit i mod 8 of
// byte i / 8 from the least significant bit, 1 = bar) as a binary PBM image
// of `height` identical rows of `widthPixels` pixels, every pixel enlarged to
// `scale` x `scale`. A white quiet zone of at least ten of the narrowest
// elements surrounds the bars. False when the file cannot be written or the
// arguments do not describe an image (the line too short, sizes below 1).
// The width in pixels of the narrowest bar or space between the first and the
// last bar of `line`: the scale at which the pattern was drawn, as every
// symbology has one-module elements. 0 when the line holds no bars.
// REQUIRES: line holds at least widthPixels bits.
int BarcodeModuleWidth(const BUF& line, int widthPixels);

bool WriteBarcodePbm(const std::string& path, const BUF& line, int widthPixels,
                     int height, int scale);

}  // namespace zkr::emu
