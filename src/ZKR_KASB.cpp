// Entry point of the driver: the signals, then the process's one run
// (app/Driver), and the exit with the code of the phase the run reached.

#include "app/Driver.h"
#include "posix/Signals.h"

int main(int argc, char** argv) {
  // SIGTERM, SIGINT and SIGHUP end the run at its next safe point.
  zkr::Signals_Install();
  return zkr::Driver_Run(argc, argv);
}
