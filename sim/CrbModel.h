// Moved to sim/devices/CrbModel.h; kept while the module's tests still include it here.
#include "sim/devices/CrbModel.h"
