// Built with ZUL_IMAGE_DEBUG_TAP: the module's debug messages go to COM1.
// This strong definition overrides the hardware backend's dropping one.
#include "ZulTxtTcgPeim/Platform/Machine.h"
#include "image/Console.h"

namespace zulimage {
extern CONST CHAR8 ImageDebugTapState[] = "on";
}

extern "C" VOID MachineDebugTap(CONST CHAR8 *Text, UINTN Length) {
  zulimage::ConsoleBytes(Text, Length);
}
