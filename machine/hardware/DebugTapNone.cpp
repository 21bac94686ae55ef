// The debug tap of the shipped module: real hardware has nobody watching, so
// the formatted messages are dropped.
#include "ZulTxtTcgPeim/Platform/Machine.h"

extern "C" VOID MachineDebugTap(UINTN Level, CONST CHAR8 *Text, UINTN Length) {
  (void)Level;
  (void)Text;
  (void)Length;
}
