// Stand-in debug channel until the formatter lands: hands the raw format to
// the debug tap and records nothing.
#include "ZulTxtTcgPeim/Diagnostics/DebugLog.h"

BOOLEAN DebugLogArguments(UINTN Level, CONST CHAR8 *Format, FORMAT_ARGUMENTS *Arguments) {
  (void)Level;
  (void)Arguments;
  if (Format == NULL) {
    return TRUE;
  }
  UINTN Length = 0;
  while (Format[Length] != 0 && Length < 254) {
    Length++;
  }
  DebugTap(Format, Length);
  return FALSE;
}
