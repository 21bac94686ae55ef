// Default build: the module's debug messages stay dropped (the hardware
// backend's no-op tap, DebugTapNone.cpp); the image only says so in its banner.
#include "ZulTxtTcgPeim/Platform/Uefi.h"

namespace zulimage {
extern CONST CHAR8 ImageDebugTapState[] = "off";
}
