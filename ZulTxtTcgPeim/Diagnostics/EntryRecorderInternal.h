// The recorder's CMOS map, RTC registers and inner steps, for the recorder and
// its tests.
#ifndef ZUL_DIAGNOSTICS_ENTRYRECORDERINTERNAL_H_
#define ZUL_DIAGNOSTICS_ENTRYRECORDERINTERNAL_H_

#include "ZulTxtTcgPeim/Diagnostics/EntryRecorder.h"

constexpr UINT16 RTC_INDEX_PORT = 0x70;
constexpr UINT16 RTC_DATA_PORT = 0x71;
constexpr UINT16 EXTENDED_CMOS_INDEX_PORT = 0x72;
constexpr UINT16 EXTENDED_CMOS_DATA_PORT = 0x73;

constexpr UINT8 RTC_MINUTES = 0x02;
constexpr UINT8 RTC_HOURS = 0x04;
constexpr UINT8 RTC_DAY_OF_MONTH = 0x07;
constexpr UINT8 RTC_MONTH = 0x08;

constexpr UINT8 ENTRY_RECORDER_INITIALISED = 0x98;
constexpr UINT8 ENTRY_HISTORY_COUNT = 0x99;
constexpr UINT8 ENTRY_HISTORY_ROWS = 3;
constexpr UINTN ENTRY_RECORD_COLUMNS = 9;
constexpr UINTN ENTRY_WORKING_RECORD_SIZE = 5;

// CMOS index of each cell of ModuleEntryRecord: row 0 is the current record,
// rows 1 to 3 the history (1 the oldest). Columns: four GUID bytes, checksum,
// auxiliary byte, month, two bytes of packed day/hour/minute.
constexpr UINT8 ModuleEntryRecord[ENTRY_HISTORY_ROWS + 1][ENTRY_RECORD_COLUMNS] = {
    {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xCF, 0xA5, 0xA6, 0xA7},
    {0xA8, 0xA9, 0xAA, 0xAB, 0xAC, 0xDF, 0xAD, 0xAE, 0xAF},
    {0xB0, 0xB1, 0xB2, 0xB3, 0xB4, 0xEF, 0xB5, 0xB6, 0xB7},
    {0xB8, 0xB9, 0xBA, 0xBB, 0xBC, 0xFF, 0xBD, 0xBE, 0xBF},
};

UINT8 ReadExtendedCmos(UINT8 Index);
VOID WriteExtendedCmos(UINT8 Index, UINT8 Value);

BOOLEAN ContainsEntryMarker(CONST CHAR8 *Text, UINTN Length);
BOOLEAN ContainsPeiCoreEntryMarker(CONST CHAR8 *Text, UINTN Length);

VOID PushEntryHistory(VOID);
VOID ResetEntryRecorder(VOID);

// Fills bytes 0-3 with the first four GUID bytes of the first "[" GUID "]" in
// the text and byte 4 with the sum of all sixteen; a text without such a
// bracket leaves bytes 0-3 as they are and the checksum 0.
VOID ParseBracketedGuid(CONST CHAR8 *Text, UINTN Length, UINT8 *Record);
VOID HexDigitValue(CHAR8 Character, UINT8 *Value);

VOID StoreEntryGuidPrefix(CONST UINT8 *Record);
VOID ReadRtcTime(UINT8 *Record);
VOID StoreEntryTime(CONST UINT8 *Record);
VOID ClearAuxiliaryCmosBytes(VOID);

#endif  // ZUL_DIAGNOSTICS_ENTRYRECORDERINTERNAL_H_
