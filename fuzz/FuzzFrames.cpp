// Parses the fuzzer's bytes as every kind of incoming frame, in both
// formattings and with and without the check-byte test. The link always reads
// frames of the sizes the formatter asks for; a frame of another size must
// still come out GARBAGE or an internal error, never a crash.
#include <cstddef>
#include <cstdint>

#include "base/Buf.h"
#include "base/DriverException.h"
#include "link/ProtocolFormatting.h"

using namespace zkr;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 512) return 0;
  BUF frame(data, DWORD(size));
  for (ProtocolFormatting formatting :
       {ProtocolFormatting_7400, ProtocolFormatting_6100}) {
    for (bool skipCrcCheck : {false, true}) {
      const std::unique_ptr<IProtocolFormatter> f =
          MakeFormatter(formatting, skipCrcCheck);
      try {
        f->ParseResponseFrame(frame);
        f->ParseEofFrame(frame);
        BUF payload;
        f->ParseDataFrame(frame, payload);
      } catch (const DriverException& e) {
        if (e.ErrorCode != 99) __builtin_trap();
      }
    }
  }
  return 0;
}
