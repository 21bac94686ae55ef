// The module's one debug channel.
#ifndef ZUL_DIAGNOSTICS_DEBUGLOG_H_
#define ZUL_DIAGNOSTICS_DEBUGLOG_H_

#include "ZulTxtTcgPeim/Diagnostics/PrintFormat.h"

// Formats the message in full; records module-entry messages in CMOS and
// drops every other one. TRUE when the format is NULL or a record was written.
BOOLEAN DebugLogArguments(UINTN Level, CONST CHAR8 *Format, FORMAT_ARGUMENTS *Arguments);

template <typename... ARGS>
BOOLEAN DebugLog(UINTN Level, CONST CHAR8 *Format, ARGS... Args) {
  CONST UINT64 Slots[sizeof...(ARGS) + 1] = {FormatSlot(Args)..., 0};
  FORMAT_ARGUMENTS List = {Slots, sizeof...(ARGS), 0};
  return DebugLogArguments(Level, Format, &List);
}

#endif  // ZUL_DIAGNOSTICS_DEBUGLOG_H_
