#include "base/Globals.h"

namespace zkr {

DriverState State = STATE_READY;
bool serverMode = false;
bool exitServerMode = false;
bool noErrors = true;
bool receiptNotFinished = false;

}  // namespace zkr
