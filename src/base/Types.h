// The integer width names that every interface of the driver is written with.
#pragma once

#include <cstdint>

namespace zkr {

typedef uint8_t BYTE;
typedef uint16_t WORD;
typedef uint32_t DWORD;
typedef int16_t INT16;
typedef int32_t INT32;
typedef int64_t INT64;
typedef uint64_t UINT64;

}  // namespace zkr
