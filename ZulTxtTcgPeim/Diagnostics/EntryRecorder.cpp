// The CMOS module-entry recorder behind DebugLog.
#include "ZulTxtTcgPeim/Diagnostics/EntryRecorderInternal.h"

#include "ZulTxtTcgPeim/Platform/Primitives.h"

namespace {

constexpr CHAR8 EntryMarker[] = ".ENTRY(";
constexpr CHAR8 PeiCoreEntryMarker[] = "PEICORE.ENTRY(";
// Month, day of month, hours, minutes: the order they are read and stored in.
constexpr UINT8 RtcTimeRegisters[4] = {RTC_MONTH, RTC_DAY_OF_MONTH, RTC_HOURS, RTC_MINUTES};
constexpr UINT8 AuxiliaryCmosBytes[] = {0xC0, 0xC1, 0xC2, 0xC3, 0xC4, 0xC5, 0xC6, 0xC7, 0xC8,
                                        0xC9, 0xCA, 0xCB, 0xCC, 0xCD, 0xCE, 0x90, 0x91};
// Everything the reset zeroes, in the order it zeroes it.
constexpr UINT8 EntryRecorderResetBytes[] = {
    ENTRY_RECORDER_INITIALISED, ENTRY_HISTORY_COUNT, 0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6,
    0xA7, 0xCF, 0xC0, 0xC1, 0xC2, 0xC3, 0xC4, 0xC5, 0xC6, 0xC7, 0xC8, 0xC9, 0xCA, 0xCB, 0xCC,
    0xCD, 0xCE, 0x90, 0x91};
// A bracketed GUID: '[' then 36 characters then ']'.
constexpr UINTN GUID_CLOSING_BRACKET_OFFSET = 37;
constexpr UINTN GUID_BYTES = 16;
constexpr UINTN GUID_PREFIX_BYTES = 4;
constexpr UINTN RECORD_CHECKSUM = 4;
constexpr UINTN COLUMN_MONTH = 6;
constexpr UINTN COLUMN_DAY_HOUR = 7;
constexpr UINTN COLUMN_HOUR_MINUTE = 8;

// Upper-case letters of a marker match either case; every other character
// matches only itself.
BOOLEAN MarkerCharacterMatches(CHAR8 Character, CHAR8 Expected) {
  if (Expected >= 'A' && Expected <= 'Z') {
    return ((UINT8)(Character - Expected) & 0xDF) == 0 ? TRUE : FALSE;
  }
  return Character == Expected ? TRUE : FALSE;
}

BOOLEAN ContainsMarker(CONST CHAR8 *Text, UINTN Length, CONST CHAR8 *Marker) {
  for (UINTN Start = 0; Start < Length; Start++) {
    // Every message is searched: most positions fail on their first character.
    if (!MarkerCharacterMatches(Text[Start], Marker[0])) {
      continue;
    }
    UINTN Index = 1;
    while (Marker[Index] != 0 && Start + Index < Length &&
           MarkerCharacterMatches(Text[Start + Index], Marker[Index])) {
      Index++;
    }
    if (Marker[Index] == 0) {
      return TRUE;
    }
  }
  return FALSE;
}

VOID CopyEntryRow(UINTN Source, UINTN Destination) {
  for (UINTN Column = 0; Column < ENTRY_RECORD_COLUMNS; Column++) {
    WriteExtendedCmos(ModuleEntryRecord[Destination][Column],
                      ReadExtendedCmos(ModuleEntryRecord[Source][Column]));
  }
}

// Hyphens may be skipped past the closing bracket; the text ends at Length
// even when the message's buffer goes on.
CHAR8 TextCharacter(CONST CHAR8 *Text, UINTN Length, UINTN Position) {
  return Position < Length ? Text[Position] : (CHAR8)0;
}

}  // namespace

UINT8 ReadExtendedCmos(UINT8 Index) {
  PortWrite8(EXTENDED_CMOS_INDEX_PORT, Index);
  return PortRead8(EXTENDED_CMOS_DATA_PORT);
}

VOID WriteExtendedCmos(UINT8 Index, UINT8 Value) {
  PortWrite8(EXTENDED_CMOS_INDEX_PORT, Index);
  PortWrite8(EXTENDED_CMOS_DATA_PORT, Value);
}

BOOLEAN ContainsEntryMarker(CONST CHAR8 *Text, UINTN Length) {
  return ContainsMarker(Text, Length, EntryMarker);
}

BOOLEAN ContainsPeiCoreEntryMarker(CONST CHAR8 *Text, UINTN Length) {
  return ContainsMarker(Text, Length, PeiCoreEntryMarker);
}

VOID ResetEntryRecorder(VOID) {
  for (UINTN Index = 0; Index < sizeof(EntryRecorderResetBytes); Index++) {
    WriteExtendedCmos(EntryRecorderResetBytes[Index], 0);
  }
}

VOID PushEntryHistory(VOID) {
  if (ReadExtendedCmos(ENTRY_RECORDER_INITIALISED) == 0) {
    ResetEntryRecorder();
    WriteExtendedCmos(ENTRY_RECORDER_INITIALISED, 1);
    return;
  }
  UINT8 Count = ReadExtendedCmos(ENTRY_HISTORY_COUNT);
  UINTN Destination = ENTRY_HISTORY_ROWS;
  if (Count < ENTRY_HISTORY_ROWS) {
    WriteExtendedCmos(ENTRY_HISTORY_COUNT, (UINT8)(Count + 1));
    Destination = (UINTN)Count + 1;
  } else {
    // Full (a count above 3 counts as 3): the oldest row drops out.
    CopyEntryRow(2, 1);
    CopyEntryRow(3, 2);
  }
  CopyEntryRow(0, Destination);
}

VOID HexDigitValue(CHAR8 Character, UINT8 *Value) {
  if (Character >= '0' && Character <= '9') {
    *Value = (UINT8)(Character - '0');
  } else if (Character >= 'A' && Character <= 'F') {
    *Value = (UINT8)(Character - 'A' + 10);
  } else if (Character >= 'a' && Character <= 'f') {
    *Value = (UINT8)(Character - 'a' + 10);
  }
}

VOID ParseBracketedGuid(CONST CHAR8 *Text, UINTN Length, UINT8 *Record) {
  UINTN Open = 0;
  while (Open < Length &&
         !(Text[Open] == '[' && Open + GUID_CLOSING_BRACKET_OFFSET < Length &&
           Text[Open + GUID_CLOSING_BRACKET_OFFSET] == ']')) {
    Open++;
  }
  Record[RECORD_CHECKSUM] = 0;
  if (Open >= Length) {
    // No GUID named: nothing is decoded and the checksum stays 0.
    return;
  }
  UINT8 Scratch = 0;
  UINTN Position = Open + 1;
  for (UINTN Pair = 0; Pair < GUID_BYTES; Pair++) {
    HexDigitValue(TextCharacter(Text, Length, Position + 1), &Scratch);
    Record[RECORD_CHECKSUM] = (UINT8)(Record[RECORD_CHECKSUM] + Scratch);
    HexDigitValue(TextCharacter(Text, Length, Position), &Scratch);
    UINT8 High = (UINT8)(Scratch * 16);
    Record[RECORD_CHECKSUM] = (UINT8)(Record[RECORD_CHECKSUM] + High);
    if (Pair < GUID_PREFIX_BYTES) {
      HexDigitValue(TextCharacter(Text, Length, Position + 1), &Record[Pair]);
      Record[Pair] = (UINT8)(Record[Pair] + High);
    }
    Position += 2;
    if (TextCharacter(Text, Length, Position) == '-') {
      Position++;
    }
  }
}

VOID StoreEntryGuidPrefix(CONST UINT8 *Record) {
  for (UINTN Column = 0; Column <= RECORD_CHECKSUM; Column++) {
    WriteExtendedCmos(ModuleEntryRecord[0][Column], Record[Column]);
  }
}

VOID ReadRtcTime(UINT8 *Record) {
  for (UINTN Index = 0; Index < sizeof(RtcTimeRegisters); Index++) {
    // Bit 7 of the index stays clear: the NMI mask is left as it is.
    PortWrite8(RTC_INDEX_PORT, RtcTimeRegisters[Index]);
    UINT8 Bcd = PortRead8(RTC_DATA_PORT);
    Record[Index] = (UINT8)((Bcd >> 4) * 10 + (Bcd & 0x0F));
  }
}

VOID StoreEntryTime(CONST UINT8 *Record) {
  UINT8 Month = Record[0];
  UINT8 Day = Record[1];
  UINT8 Hour = Record[2];
  UINT8 Minute = Record[3];
  WriteExtendedCmos(ModuleEntryRecord[0][COLUMN_MONTH], Month);
  WriteExtendedCmos(ModuleEntryRecord[0][COLUMN_DAY_HOUR], (UINT8)(Day * 8 + ((Hour >> 2) & 7)));
  WriteExtendedCmos(ModuleEntryRecord[0][COLUMN_HOUR_MINUTE], (UINT8)(Hour * 64 + Minute));
}

VOID ClearAuxiliaryCmosBytes(VOID) {
  for (UINTN Index = 0; Index < sizeof(AuxiliaryCmosBytes); Index++) {
    WriteExtendedCmos(AuxiliaryCmosBytes[Index], 0);
  }
}

BOOLEAN RecordModuleEntry(CONST CHAR8 *Text, UINTN Length) {
  if (!ContainsEntryMarker(Text, Length)) {
    return FALSE;
  }
  if (ContainsPeiCoreEntryMarker(Text, Length)) {
    PushEntryHistory();
  }
  // Bytes the GUID text does not decode into stay 0.
  UINT8 Record[ENTRY_WORKING_RECORD_SIZE] = {0, 0, 0, 0, 0};
  ParseBracketedGuid(Text, Length, Record);
  StoreEntryGuidPrefix(Record);
  ReadRtcTime(Record);
  StoreEntryTime(Record);
  ClearAuxiliaryCmosBytes();
  return TRUE;
}
