// Runs the fuzzer's bytes as a command file through the command processor,
// both passes as a run does them, against the recording register of the
// tests. The first byte picks the register (model, protocol version), the
// code page and the frame formatting; the rest is the file.
// A finding is a file that raises an internal error (code 99), a check pass
// that reaches the register, or a command whose data would not fit one data
// frame of the link (252 bytes, 124 in the 6100 formatting).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include "FakeEcrDevice.h"
#include "MemoryFile.h"
#include "base/DriverException.h"
#include "fiscal/EcrDevice.h"
#include "fiscal/FiscalCommandFile.h"
#include "fiscal/FiscalCommandProcessor.h"

using namespace zkr;

namespace {

constexpr size_t maxCommandData7400 = 252;
constexpr size_t maxCommandData6100 = 124;
const char* const codePages[] = {"RIM", "DOS", "TILDE", "UTF8"};

[[noreturn]] void Finding(const std::string& what) {
  fprintf(stderr, "%s\n", what.c_str());
  abort();
}

// A pass that fails must fail as the file's or the register's doing.
void RunPass(const std::function<void()>& pass) {
  try {
    pass();
  } catch (const DriverException& e) {
    if (e.ErrorCode == 99) Finding("internal error: " + e.Message);
    throw;
  }
}

void CheckFits(size_t dataSize, size_t maxCommandData, const std::string& command) {
  if (dataSize > maxCommandData)
    Finding("command data of " + std::to_string(dataSize) + " bytes: " + command);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static MemoryFile file;
  if (size == 0) return 0;
  const BYTE choice = data[0];
  const EcrType model = EcrType((choice & 7) % 5);
  const BYTE protocolVersion = choice & 8 ? 2 : 1;
  const std::string codePage = codePages[(choice >> 4) & 3];
  const size_t maxCommandData = choice & 0x80 ? maxCommandData6100 : maxCommandData7400;
  FiscalFileOptions options;
  // No configuration: every key takes its default (options.config).

  options.settings = FiscalCommandProcessor_Settings(1, codePage);
  FakeEcrDevice ecr(model, protocolVersion);
  EcrDevice_DryRun checkPass(ecr);
  try {
    FiscalCommandFile commands(file.Hold(data + 1, size - 1), options.settings.utf8Input);
    FilePlan plan;
    RunPass([&] { plan = FiscalCommandProcessor_Check(commands, checkPass, options); });
    if (!ecr.log.empty()) Finding("the check pass reached the register: " + ecr.log[0]);
    // A file the check pass took goes to the register.
    RunPass([&] { FiscalCommandProcessor_Execute(commands, plan, ecr, options); });
  } catch (const DriverException&) {
  }
  for (const EcrDevice_DryRun::Command& c : checkPass.Commands())
    CheckFits(c.data.GetSize(), maxCommandData, FakeEcrDevice::LogEntry(c.cmd, c.data));
  for (const std::string& entry : ecr.log)
    if (entry.compare(0, 6, "sleep ") != 0)
      CheckFits(entry.size() / 2 - 1, maxCommandData, entry);
  return 0;
}
