// Default build: the module's debug messages stay dropped (the hardware
// backend's weak MachineDebugTap); the image only says so in its banner.
#include "ZulTxtTcgPeim/Platform/Uefi.h"

namespace zulimage {
extern CONST CHAR8 ImageDebugTapState[] = "off";
}
