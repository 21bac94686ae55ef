// The formatting engine's inner steps and its flag word, for the engine and
// its tests.
#ifndef ZUL_DIAGNOSTICS_PRINTFORMATINTERNAL_H_
#define ZUL_DIAGNOSTICS_PRINTFORMATINTERNAL_H_

#include "ZulTxtTcgPeim/Diagnostics/PrintFormat.h"

// Reads the next slot, or 0 once the slots are used up.
UINT64 NextFormatArgument(FORMAT_ARGUMENTS *Arguments);

// The flag word of one format item.
constexpr UINT32 FMT_ALIGN_LEFT = 0x0001;
constexpr UINT32 FMT_SHOW_PLUS = 0x0002;
constexpr UINT32 FMT_SHOW_SPACE = 0x0004;
constexpr UINT32 FMT_GROUP_THOUSANDS = 0x0008;
constexpr UINT32 FMT_VALUE_64 = 0x0010;
constexpr UINT32 FMT_ZERO_FILL = 0x0020;
constexpr UINT32 FMT_HEX = 0x0080;
constexpr UINT32 FMT_HAS_WIDTH = 0x0200;
constexpr UINT32 FMT_WIDE_TEXT = 0x0400;
constexpr UINT32 FMT_HAS_PRECISION = 0x0800;
constexpr UINT32 FMT_REVERSED_TEXT = 0x1000;
constexpr UINT32 FMT_UNSIGNED = 0x4000;

// Room for the digits of any 64-bit value and for a GUID, time or status text.
constexpr UINTN FORMAT_VALUE_BUFFER_SIZE = 38;

// Writes the character's low byte Count times, stopping before End; returns
// the position after the last character written.
CHAR8 *FillCharacters(CHAR8 *Position, CHAR8 *End, INTN Count, CHAR16 Character);
// Buffer[0] = 0, then the digits least significant first; returns the address
// of the most significant digit.
CHAR8 *ValueToReversedDigits(CHAR8 *Buffer, UINT64 Value, UINT32 Radix);
// 0 for NULL; 1,000,001 when no terminator lies within the first 1,000,001 characters.
UINTN BoundedAsciiLength(CONST CHAR8 *String);

#endif  // ZUL_DIAGNOSTICS_PRINTFORMATINTERNAL_H_
