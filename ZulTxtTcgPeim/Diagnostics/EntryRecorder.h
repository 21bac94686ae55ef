// The CMOS module-entry recorder: a message that announces a module entry
// (".ENTRY(") leaves the first GUID bytes, a GUID checksum and the time in the
// upper CMOS bank; "PEICORE.ENTRY(" first moves that record into a history.
#ifndef ZUL_DIAGNOSTICS_ENTRYRECORDER_H_
#define ZUL_DIAGNOSTICS_ENTRYRECORDER_H_

#include "ZulTxtTcgPeim/Platform/Uefi.h"

// Steps after formatting: records the message when it announces a module
// entry. TRUE when a record was written.
BOOLEAN RecordModuleEntry(CONST CHAR8 *Text, UINTN Length);

#endif  // ZUL_DIAGNOSTICS_ENTRYRECORDER_H_
