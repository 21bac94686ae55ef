// Built with ZUL_IMAGE_DEBUG_TAP: the module's debug messages go to COM1.
// It takes the place of the hardware backend's no-op tap.
#include "ZulTxtTcgPeim/Platform/Machine.h"
#include "image/Console.h"

namespace zulimage {
extern CONST CHAR8 ImageDebugTapState[] = "on";
}

extern "C" VOID MachineDebugTap(CONST CHAR8 *Text, UINTN Length) {
  zulimage::ConsoleBytes(Text, Length);
}
