// zkr_ecr_emu: a virtual ZKR register on a pseudo-terminal, for the driver's
// tests, the demo and the benchmarks. See emulator/README.md.
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>

#include "EmuControl.h"
#include "EmuFaults.h"
#include "EmuJournal.h"
#include "EmuLine.h"
#include "EmuOptions.h"
#include "EmuPaper.h"
#include "EmuRegister.h"
#include "EmuServer.h"

namespace zkr::emu {

namespace {

int Fail(const std::string& message) {
  fprintf(stderr, "zkr_ecr_emu: %s\n", message.c_str());
  Paper_Close("");  // nothing printed yet: only lets the font go
  return 2;
}

// The link is ours to remove only while it still points at our terminal.
void RemoveLink(const std::string& link, const std::string& target) {
  char buffer[PATH_MAX];
  ssize_t n = readlink(link.c_str(), buffer, sizeof buffer - 1);
  if (n > 0 && std::string(buffer, size_t(n)) == target) unlink(link.c_str());
}

// A link left by an earlier run is replaced; anything else at that path is
// not ours to remove.
bool MakeLink(const std::string& link, const std::string& target, std::string& error) {
  char buffer[PATH_MAX];
  if (readlink(link.c_str(), buffer, sizeof buffer - 1) > 0) unlink(link.c_str());
  if (symlink(target.c_str(), link.c_str()) == 0) return true;
  error = "cannot create the link " + link + ": " + strerror(errno);
  return false;
}

}  // namespace

}  // namespace zkr::emu

using namespace zkr::emu;

// Everything that can fail is done before the first thread starts (the
// drawer of the pictures, the state file's writer in Server_Run), so that
// every failure is a message and exit status 2.
int main(int argc, char** argv) {
  EmuConfig config;
  std::string error;
  if (!ParseOptions(argc, argv, config, error)) {
    fprintf(stderr, "zkr_ecr_emu: %s\n(zkr_ecr_emu --help lists the options)\n",
            error.c_str());
    return 2;
  }
  if (config.help) {
    fputs(EmuUsage().c_str(), stdout);
    return 0;
  }
  if (config.version) {
    fputs(EmuVersionLine().c_str(), stdout);
    return 0;
  }
  if (!Register_Init(config, error)) return Fail(error);
  for (const std::string& spec : config.faults)
    if (!Faults_Arm(spec, error)) return Fail(error);
  if (config.faultRate > 0 &&
      !Faults_SetRandom(config.faultRate, config.seed, config.faultKinds, error))
    return Fail(error);
  // The pictures' place before any file is written: a refused start-up
  // leaves no empty journal behind.
  if (!config.paperDir.empty() &&
      !Paper_Open(config.paperDir, ModelLineWidth(config.model), PrintableLetters(),
                  error))
    return Fail(error);
  if (!Journal_Open(config.journalPath, ModelLineWidth(config.model), config.clock,
                    error))
    return Fail(error);
  if (!Server_Init(config, error)) return Fail(error);

  std::string device = Line_Open(config, error);
  if (device.empty()) return Fail(error);
  // The socket takes the terminal's permissions: whoever may use the
  // register may steer it.
  if (!config.controlPath.empty() &&
      !Control_Open(config.controlPath, config.terminalMode, config.terminalGroup, error))
    return Fail(error);
  if (!config.linkPath.empty() && !MakeLink(config.linkPath, device, error)) {
    Control_Close();
    return Fail(error);
  }
  printf("%s\n", device.c_str());
  fflush(stdout);

  Line_SetControlHandler(Server_Control);
  Control_SetHandler(Server_ControlFrom);
  Line_SetControlSources(Control_PollFds, Control_Serve);
  Paper_Start();
  Server_Run();

  // A receipt may be continued by a later run: what is still on the paper
  // is written now, after every picture still being drawn.
  RegisterSnapshot r = Register_Snapshot();
  Paper_Close(r.receiptOpen ? "receipt-" + std::to_string(r.receiptNumber) + "-open"
                            : "open");
  if (!config.linkPath.empty()) RemoveLink(config.linkPath, device);
  Control_Close();
  Line_Close();
  return 0;
}
