/*
 * Defines two mutable program-wide variables, starting as ready and true.
 */
#include "base/Globals.h"

namespace zkr {

DriverState State = STATE_READY;
bool noErrors = true;

}  // namespace zkr
