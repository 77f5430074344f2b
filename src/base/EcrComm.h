// Link result codes: what a frame parse or a frame transfer came to.
#pragma once

#include "base/Types.h"

namespace zkr {

constexpr BYTE GARBAGE = 0x01;    // malformed frame
constexpr BYTE LOST_RESP = 0x02;  // no complete frame arrived
constexpr BYTE ACK = 0x06;
constexpr BYTE BSY = 0x0B;
constexpr BYTE NAK = 0x15;

}  // namespace zkr
