#include "base/Globals.h"

DriverState State = STATE_READY;
bool serverMode = false;
bool exitServerMode = false;
bool noErrors = true;
bool receiptNotFinished = false;
