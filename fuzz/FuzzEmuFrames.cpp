// Feeds the fuzzer's bytes to the emulator's frame reader in both
// formattings: recognising requests, answers, data and EOF frames, and
// deciding when a chunk is complete. Then runs the register on the payload of
// a data frame as command data, so that no command data can upset it.
#include <cstddef>
#include <cstdint>
#include <string>

#include "EmuFrames.h"
#include "EmuRegister.h"
#include "base/EcrComm.h"

using namespace zkr;
using namespace zkr::emu;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool initialised = [] {
    EmuConfig config;
    std::string error;
    return Register_Init(config, error);
  }();
  if (!initialised || size < 1 || size > 600) return 0;
  BUF chunk(data + 1, DWORD(size - 1));
  for (Formatting f : {Formatting::F7400, Formatting::F6100}) {
    Request request;
    ParseRequestFrame(f, chunk, request);
    ParseAnswerFrame(f, chunk);
    ParseEofFrame(f, chunk);
    for (Expect e : {Expect::Request, Expect::Answer, Expect::Data, Expect::Eof})
      ChunkComplete(f, chunk, e, int(data[0]));
    BUF payload;
    if (ParseDataFrame(f, chunk, payload) == ACK) {
      Register_SetFiscalMode(true);
      Register_Execute(data[0], payload);
      Register_Status();
    }
  }
  return 0;
}
