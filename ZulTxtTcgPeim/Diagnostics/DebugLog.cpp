// The module's one debug channel: format, show the debugger, record entries.
#include "ZulTxtTcgPeim/Diagnostics/DebugLog.h"

#include "ZulTxtTcgPeim/Diagnostics/EntryRecorder.h"

BOOLEAN DebugLogArguments(UINTN Level, CONST CHAR8 *Format, FORMAT_ARGUMENTS *Arguments) {
  // Messages of every level are treated alike; the level goes to the tap.
  if (Format == NULL) {
    return TRUE;
  }
  CHAR8 Text[DEBUG_MESSAGE_BUFFER_SIZE];
  // A format the engine rejects writes nothing; the text is then empty.
  Text[0] = 0;
  UINTN Length = FormatToAsciiBuffer(Text, Format, Arguments);
  DebugTap(Level, Text, Length);
  return RecordModuleEntry(Text, Length);
}
