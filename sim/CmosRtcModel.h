// Moved to sim/devices/CmosRtcModel.h; kept while the module's tests still include it here.
#include "sim/devices/CmosRtcModel.h"
