// Moved to sim/devices/TisFifoModel.h; kept while the module's tests still include it here.
#include "sim/devices/TisFifoModel.h"
