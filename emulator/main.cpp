// zkr_ecr_emu: a virtual ZKR register on a pseudo-terminal, for the driver's
// tests, the demo and the benchmarks. See emulator/README.md.
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <string>

#include "EmuFaults.h"
#include "EmuJournal.h"
#include "EmuLine.h"
#include "EmuOptions.h"
#include "EmuPaper.h"
#include "EmuRegister.h"
#include "EmuServer.h"
#include "EmuStateFile.h"

namespace {

int Fail(const std::string& message) {
  fprintf(stderr, "zkr_ecr_emu: %s\n", message.c_str());
  Paper_Close("");  // nothing printed yet: only lets the font go
  return 2;
}

// A failure once the state file's writer runs: it is stopped first.
int FailStarted(const std::string& message) {
  StateFile_Close();
  return Fail(message);
}

// The link is ours to remove only while it still points at our terminal.
void RemoveLink(const std::string& link, const std::string& target) {
  char buffer[PATH_MAX];
  ssize_t n = readlink(link.c_str(), buffer, sizeof buffer - 1);
  if (n > 0 && std::string(buffer, size_t(n)) == target) unlink(link.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  EmuConfig config;
  std::string error;
  if (!ParseOptions(argc, argv, config, error)) {
    if (!error.empty()) fprintf(stderr, "zkr_ecr_emu: %s\n", error.c_str());
    fputs(emuUsage, stderr);
    return 2;
  }
  if (!Register_Init(config, error)) return Fail(error);
  for (const std::string& spec : config.faults)
    if (!Faults_Arm(spec, error)) return Fail(error);
  if (config.faultRate > 0 &&
      !Faults_SetRandom(config.faultRate, config.seed, config.faultKinds, error))
    return Fail(error);
  Journal_Open(config.journalPath, ModelLineWidth(config.model), config.clock);
  if (!config.paperDir.empty() &&
      !Paper_Open(config.paperDir, ModelLineWidth(config.model), PrintableLetters(),
                  error))
    return Fail(error);
  if (!Server_Init(config, error)) return Fail(error);

  std::string device = Line_Open(config, error);
  if (device.empty()) return FailStarted(error);
  if (!config.linkPath.empty()) {
    char buffer[PATH_MAX];
    ssize_t n = readlink(config.linkPath.c_str(), buffer, sizeof buffer - 1);
    if (n > 0) unlink(config.linkPath.c_str());  // a stale link of an earlier run
    if (symlink(device.c_str(), config.linkPath.c_str()) != 0) {
      Line_Close();
      return FailStarted("cannot create the link " + config.linkPath);
    }
  }
  printf("%s\n", device.c_str());
  fflush(stdout);

  Line_SetControlHandler(Server_Control);
  Server_Run();

  // A receipt may be continued by a later run: what is still on the paper
  // is written now.
  RegisterSnapshot r = Register_Snapshot();
  Paper_Close(r.receiptOpen ? "receipt-" + std::to_string(r.receiptNumber) + "-open"
                            : "open");
  if (!config.linkPath.empty()) RemoveLink(config.linkPath, device);
  Line_Close();
  return 0;
}
