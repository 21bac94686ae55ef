// The module's one debug channel.
#ifndef ZUL_DIAGNOSTICS_DEBUGLOG_H_
#define ZUL_DIAGNOSTICS_DEBUGLOG_H_

#include "ZulTxtTcgPeim/Diagnostics/PrintFormat.h"

// Debug levels passed to DebugLog; the level does not change what happens.
constexpr UINTN DBG_INFO = 0x00000040;
constexpr UINTN DBG_ERROR = 0x80000000;

// The message buffer: FormatToAsciiBuffer fills at most 255 bytes of it.
constexpr UINTN DEBUG_MESSAGE_BUFFER_SIZE = 256;

// Formats the message in full and hands the text to the debug tap; records
// module-entry messages (".ENTRY(") in CMOS and drops every other one. TRUE
// when the format is NULL or a record was written.
BOOLEAN DebugLogArguments(UINTN Level, CONST CHAR8 *Format, FORMAT_ARGUMENTS *Arguments);

template <typename... ARGS>
BOOLEAN DebugLog(UINTN Level, CONST CHAR8 *Format, ARGS... Args) {
  // One slot per argument; an array needs one even when there is none.
  CONST UINT64 Slots[sizeof...(ARGS) > 0 ? sizeof...(ARGS) : 1] = {FormatSlot(Args)...};
  FORMAT_ARGUMENTS List = {Slots, sizeof...(ARGS), 0};
  return DebugLogArguments(Level, Format, &List);
}

#endif  // ZUL_DIAGNOSTICS_DEBUGLOG_H_
