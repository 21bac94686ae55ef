// The debug tap of the shipped module: real hardware has nobody watching, so
// the formatted messages are dropped.
#include "ZulTxtTcgPeim/Platform/Machine.h"

extern "C" VOID MachineDebugTap(CONST CHAR8 *Text, UINTN Length) {
  (void)Text;
  (void)Length;
}
