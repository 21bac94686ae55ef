// The module's one debug channel: format, show the debugger, record entries.
#include "ZulTxtTcgPeim/Diagnostics/DebugLog.h"

#include "ZulTxtTcgPeim/Diagnostics/EntryRecorder.h"

namespace {

// The message buffer: FormatToAsciiBuffer fills at most 255 bytes of it.
constexpr UINTN DEBUG_MESSAGE_BUFFER_SIZE = 256;

}  // namespace

BOOLEAN DebugLogArguments(UINTN Level, CONST CHAR8 *Format, FORMAT_ARGUMENTS *Arguments) {
  // Messages of every level are treated alike.
  (void)Level;
  if (Format == NULL) {
    return TRUE;
  }
  CHAR8 Text[DEBUG_MESSAGE_BUFFER_SIZE];
  // A format the engine rejects writes nothing; the text is then empty.
  Text[0] = 0;
  UINTN Length = FormatToAsciiBuffer(Text, Format, Arguments);
  DebugTap(Text, Length);
  return RecordModuleEntry(Text, Length);
}
