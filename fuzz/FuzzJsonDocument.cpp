// Turns the fuzzer's bytes, as a JSON document of the service, into its
// command file: a document is refused with a field and a message, or gives
// a command file that the driver's reader takes without a syntax error and
// that is the same however often it is built.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "MemoryFile.h"
#include "base/DriverException.h"
#include "fiscal/FiscalCommandFile.h"
#include "service/JsonDocument.h"

using namespace zkr;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static MemoryFile file;
  const std::string json(reinterpret_cast<const char*>(data), size);
  std::string commandFile;
  service::DocumentError error;
  if (!service::BuildCommandFile(json, commandFile, error)) {
    if (error.message.empty()) abort();  // a refusal must say why
    return 0;
  }
  std::string again;
  if (!service::BuildCommandFile(json, again, error) || again != commandFile) abort();
  try {
    FiscalCommandFile commands(file.Hold(
        reinterpret_cast<const uint8_t*>(commandFile.data()), commandFile.size()));
    if (commands.GetCommandCount() == 0) abort();
  } catch (const DriverException&) {
    // Every line the service writes is a well-formed command.
    abort();
  }
  return 0;
}
