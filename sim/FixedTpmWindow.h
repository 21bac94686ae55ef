// Moved to sim/devices/FixedTpmWindow.h; kept while the module's tests still include it here.
#include "sim/devices/FixedTpmWindow.h"
