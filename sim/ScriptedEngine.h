// Moved to sim/engines/ScriptedEngine.h; kept while the module's tests still include it here.
#include "sim/engines/ScriptedEngine.h"
