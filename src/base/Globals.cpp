#include "base/Globals.h"

namespace zkr {

DriverState State = STATE_READY;
bool serverMode = false;
bool noErrors = true;

}  // namespace zkr
