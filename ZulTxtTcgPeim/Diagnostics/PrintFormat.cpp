// The print formatting engine. Each format item takes three steps: ParseItem
// reads its flags, width and precision into a FORMAT_ITEM and finds its
// conversion character in the table of conversions; the conversion turns the
// argument into a FORMAT_TEXT (NumberText for numbers, CharacterText for the
// rest); LayOutField lays the text out in its field. Literal characters are
// copied as they come.
#include "ZulTxtTcgPeim/Diagnostics/PrintFormatInternal.h"

namespace {

constexpr CHAR8 WarningStatusText[8][25] = {
    "Success",
    "Warning Unknown Glyph",
    "Warning Delete Failure",
    "Warning Write Failure",
    "Warning Buffer Too Small",
    "Warning Stale Data",
    "Warning File System",
    "Warning Reset Required",
};

constexpr CHAR8 ErrorStatusText[35][21] = {
    "Load Error",           "Invalid Parameter", "Unsupported",      "Bad Buffer Size",
    "Buffer Too Small",     "Not Ready",         "Device Error",     "Write Protected",
    "Out of Resources",     "Volume Corrupt",    "Volume Full",      "No Media",
    "Media changed",        "Not Found",         "Access Denied",    "No Response",
    "No mapping",           "Time out",          "Not started",      "Already started",
    "Aborted",              "ICMP Error",        "TFTP Error",       "Protocol Error",
    "Incompatible Version", "Security Violation", "CRC Error",       "End of Media",
    "Reserved (29)",        "Reserved (30)",     "End of File",      "Invalid Language",
    "Compromised Data",     "IP Address Conflict", "HTTP Error",
};

constexpr CHAR8 NullStringText[] = "<null string>";
constexpr CHAR8 LineEndText[] = "\r\n";
constexpr CHAR8 CarriageReturnText[] = "\r";
constexpr CHAR8 EmptyText[] = "";
constexpr CHAR8 DigitTable[] = "0123456789ABCDEF";

// What a character after "%" does: a modifier sets its flags and the item
// goes on; a conversion sets and clears its flags and ends the item.
enum FORMAT_ACTION : UINT8 {
  FormatModifier,
  FormatNumber,
  FormatString,
  FormatCharacter,
  FormatGuid,  // the record texts, in the order of RecordTexts
  FormatTime,
  FormatStatus,
  FormatLineEnd,
  FormatEnd,
  FormatLiteral,
};

struct FORMAT_CONVERSION {
  CHAR8 Character;
  UINT8 Action;
  UINT16 SetFlags;
  UINT16 ClearFlags;
};

constexpr UINT16 NUMBER = FMT_REVERSED_TEXT;
constexpr UINT16 HEX_NUMBER = NUMBER | FMT_HEX;

// The module's own conversions come first: the table is searched in order.
constexpr FORMAT_CONVERSION Conversions[] = {
    {'d', FormatNumber, NUMBER, 0},
    {'x', FormatNumber, HEX_NUMBER, 0},
    {'r', FormatStatus, 0, 0},
    {'\n', FormatLineEnd, 0, 0},
    {'\r', FormatLineEnd, 0, 0},
    {'u', FormatNumber, NUMBER | FMT_UNSIGNED, FMT_SHOW_PLUS},
    {'X', FormatNumber, HEX_NUMBER | FMT_ZERO_FILL, 0},
    {'p', FormatNumber, HEX_NUMBER | FMT_ZERO_FILL | FMT_VALUE_64, FMT_SHOW_PLUS | FMT_SHOW_SPACE},
    {'a', FormatString, 0, 0},
    {'s', FormatString, FMT_WIDE_TEXT, 0},
    {'S', FormatString, FMT_WIDE_TEXT, 0},
    {'c', FormatCharacter, FMT_WIDE_TEXT, 0},
    {'g', FormatGuid, 0, 0},
    {'t', FormatTime, 0, 0},
    {'\0', FormatEnd, 0, 0},
    {'-', FormatModifier, FMT_ALIGN_LEFT, 0},
    {'+', FormatModifier, FMT_SHOW_PLUS, 0},
    {' ', FormatModifier, FMT_SHOW_SPACE, 0},
    {',', FormatModifier, FMT_GROUP_THOUSANDS, 0},
    {'.', FormatModifier, FMT_HAS_PRECISION, 0},
    {'l', FormatModifier, FMT_VALUE_64, 0},
    {'L', FormatModifier, FMT_VALUE_64, 0},
    // Any other character: itself, as a one-character 16-bit text.
    {'\0', FormatLiteral, FMT_WIDE_TEXT, 0},
};
constexpr UINTN CONVERSION_COUNT = sizeof(Conversions) / sizeof(Conversions[0]) - 1;
constexpr UINTN LINE_END_CONVERSION = 3;
static_assert(Conversions[LINE_END_CONVERSION].Action == FormatLineEnd, "line-end entry");

// A GUID, a time or an unnamed status code is written into the value buffer
// by the engine itself, from a sub-format whose arguments are the fields of
// the record (each field: offset << 4 | size in bytes, little-endian).
struct FORMAT_RECORD_TEXT {
  CONST CHAR8 *SubFormat;
  CONST UINT8 *Fields;
  UINT8 FieldCount;
  CONST CHAR8 *NullText;
};

constexpr UINT8 GuidFields[] = {0x04, 0x42, 0x62, 0x81, 0x91, 0xA1,
                                0xB1, 0xC1, 0xD1, 0xE1, 0xF1};
// Month, Day, Year, Hour, Minute.
constexpr UINT8 TimeFields[] = {0x21, 0x31, 0x02, 0x41, 0x51};
constexpr UINT8 StatusFields[] = {0x08};

constexpr FORMAT_RECORD_TEXT RecordTexts[] = {
    {"%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", GuidFields, sizeof(GuidFields),
     "<null guid>"},
    {"%02d/%02d/%04d  %02d:%02d", TimeFields, sizeof(TimeFields), "<null time>"},
    {"%08X", StatusFields, sizeof(StatusFields), NULL},
};

// One format item: the flag word, the width and the precision.
struct FORMAT_ITEM {
  UINT32 Flags;
  UINT64 Width;
  UINT64 Precision;
};

UINT64 ReadLittleEndian(CONST UINT8 *Bytes, UINTN Size) {
  UINT64 Value = 0;
  while (Size > 0) {
    Size--;
    Value = (Value << 8) | Bytes[Size];
  }
  return Value;
}

// Out of line: inlined into the item loop the search costs more code than the call.
__attribute__((noinline)) CONST FORMAT_CONVERSION *FindConversion(CHAR8 Character) {
  UINTN Index = 0;
  while (Index < CONVERSION_COUNT && Conversions[Index].Character != Character) {
    Index++;
  }
  return &Conversions[Index];
}

// Reads flags, width and precision up to the conversion character, which it
// returns the position of.
CONST CHAR8 *ParseItem(CONST CHAR8 *Format, FORMAT_ARGUMENTS *Arguments, FORMAT_ITEM *Item,
                       CONST FORMAT_CONVERSION **Conversion) {
  for (;; Format++) {
    CHAR8 Character = *Format;
    UINT64 Value = 0;
    if (Character == '*') {
      Value = NextFormatArgument(Arguments);
    } else if (Character >= '0' && Character <= '9') {
      // A "0" before any "." asks for zeros, and starts the digit run.
      if (Character == '0' && (Item->Flags & FMT_HAS_PRECISION) == 0) {
        Item->Flags |= FMT_ZERO_FILL;
      }
      for (; *Format >= '0' && *Format <= '9'; Format++) {
        Value = Value * 10 + (UINT64)(*Format - '0');
      }
      Format--;  // the loop's step moves past the last digit
    } else {
      CONST FORMAT_CONVERSION *Entry = FindConversion(Character);
      if (Entry->Action == FormatModifier) {
        Item->Flags |= Entry->SetFlags;
        continue;
      }
      Item->Flags = (Item->Flags & ~(UINT32)Entry->ClearFlags) | Entry->SetFlags;
      *Conversion = Entry;
      return Format;
    }
    if ((Item->Flags & FMT_HAS_PRECISION) != 0) {
      Item->Precision = Value;
    } else {
      Item->Width = Value;
      Item->Flags |= FMT_HAS_WIDTH;
    }
  }
}

// Where the engine writes: the next position, and the end of the capacity
// (the terminator's place).
struct FORMAT_OUTPUT {
  CHAR8 *Position;
  CHAR8 *End;
};

// Count characters, or as many as fit before the end.
VOID Put(FORMAT_OUTPUT *Output, UINT64 Count, CHAR16 Character) {
  UINT64 Room = (UINT64)(Output->End - Output->Position);
  Output->Position = FillCharacters(Output->Position, Output->End,
                                    (INTN)(Count < Room ? Count : Room), Character);
}

// An item's text: Count characters Stride bytes apart, each giving its low
// byte (a number's digits are read backwards, from the most significant),
// occupying Length characters with the separators and the prefix.
struct FORMAT_TEXT {
  CONST UINT8 *Characters;
  UINT64 Count;
  UINT64 Length;
  INT8 Stride;
  CHAR8 Prefix;
};

VOID LayOutField(FORMAT_OUTPUT *Output, CONST FORMAT_ITEM *Item, CONST FORMAT_TEXT *Text) {
  UINT64 Field = Item->Precision > Text->Length ? Item->Precision : Text->Length;
  UINT64 Spaces = 0;
  if ((Item->Flags & FMT_HAS_WIDTH) != 0 && Item->Width > Field) {
    Spaces = Item->Width - Field;
  }
  BOOLEAN Left = (Item->Flags & FMT_ALIGN_LEFT) != 0 ? TRUE : FALSE;
  if (!Left) {
    Put(Output, Spaces, ' ');
  }
  if (Text->Prefix != 0) {
    Put(Output, 1, (UINT8)Text->Prefix);
  }
  // Numbers (read backwards) fill with zeros, other texts with spaces.
  BOOLEAN Number = Text->Stride < 0 ? TRUE : FALSE;
  Put(Output, Field - Text->Length, Number ? '0' : ' ');
  BOOLEAN Grouped = (Number && (Item->Flags & FMT_GROUP_THOUSANDS) != 0) ? TRUE : FALSE;
  CONST UINT8 *Character = Text->Characters;
  for (UINT64 Index = 0; Index < Text->Count && Output->Position < Output->End; Index++) {
    // A separator goes before each group of three digits counted from the
    // right, except the first group.
    if (Grouped && Index > 0 && (Text->Count - Index) % 3 == 0) {
      Put(Output, 1, ',');
    }
    Put(Output, 1, *Character);
    Character += Text->Stride;
  }
  if (Left) {
    Put(Output, Spaces, ' ');
  }
}

// A number's digits, sign and separators; may change the item's precision.
VOID NumberText(FORMAT_ITEM *Item, UINT64 Value, CHAR8 *ValueBuffer, FORMAT_TEXT *Text) {
  UINT32 Flags = Item->Flags;
  if ((Flags & FMT_VALUE_64) == 0) {
    // The low 32 bits: sign-extended for "d", as they are for "u" and hex.
    Value = (Flags & (FMT_HEX | FMT_UNSIGNED)) != 0 ? (UINT64)(UINT32)Value
                                                     : (UINT64)(INT64)(INT32)Value;
  }
  Text->Prefix = 0;
  if ((Flags & FMT_SHOW_PLUS) != 0) {
    Text->Prefix = '+';
  } else if ((Flags & FMT_SHOW_SPACE) != 0) {
    Text->Prefix = ' ';
  }
  UINT32 Radix = 16;
  if ((Flags & FMT_HEX) != 0) {
    Flags &= ~FMT_GROUP_THOUSANDS;
  } else {
    Radix = 10;
    if ((Flags & FMT_GROUP_THOUSANDS) != 0) {
      Flags &= ~FMT_ZERO_FILL;
      Item->Precision = 1;
    }
    if ((Flags & FMT_UNSIGNED) == 0 && (INT64)Value < 0) {
      Text->Prefix = '-';
      Value = 0 - Value;
    }
  }
  CHAR8 *Last = ValueToReversedDigits(ValueBuffer, Value, Radix);
  Text->Characters = reinterpret_cast<CONST UINT8 *>(Last);
  Text->Stride = -1;
  Text->Count = (Value == 0 && Item->Precision == 0) ? 0 : (UINT64)(Last - ValueBuffer);
  Text->Length = Text->Count;
  if ((Flags & FMT_GROUP_THOUSANDS) != 0 && Text->Count > 0) {
    Text->Length += (Text->Count - 1) / 3;
  }
  if (Text->Prefix != 0) {
    Text->Length++;
    Item->Precision++;
  }
  Item->Flags = Flags;
  if ((Flags & (FMT_ALIGN_LEFT | FMT_ZERO_FILL | FMT_HAS_WIDTH | FMT_HAS_PRECISION)) ==
      (FMT_ZERO_FILL | FMT_HAS_WIDTH)) {
    Item->Precision = Item->Width;
  }
}

// Characters of 1 or 2 bytes (FMT_WIDE_TEXT) up to the terminating zero
// character, and no more than the precision when one is given.
VOID CharacterText(CONST FORMAT_ITEM *Item, CONST UINT8 *Characters, FORMAT_TEXT *Text) {
  INT8 Stride = (Item->Flags & FMT_WIDE_TEXT) != 0 ? 2 : 1;
  UINT64 Count = 0;
  while ((Item->Flags & FMT_HAS_PRECISION) == 0 || Count < Item->Precision) {
    // A 16-bit character ends the text only when both its bytes are 0.
    CONST UINT8 *Character = Characters + Count * Stride;
    if ((Character[0] | Character[Stride - 1]) == 0) {
      break;
    }
    Count++;
  }
  Text->Characters = Characters;
  Text->Stride = Stride;
  Text->Count = Count;
  Text->Length = Count;
  Text->Prefix = 0;
}

// Runs the engine on the record's sub-format, its fields as the arguments.
CONST UINT8 *FormatRecord(CHAR8 *ValueBuffer, CONST FORMAT_RECORD_TEXT *Text,
                          CONST UINT8 *Record) {
  FORMAT_ARGUMENTS Fields;
  Fields.Slots = NULL;
  Fields.Count = Text->FieldCount;
  Fields.Next = 0;
  Fields.Record = Record;
  Fields.Fields = Text->Fields;
  FormatToBuffer(ValueBuffer, FORMAT_VALUE_BUFFER_SIZE, Text->SubFormat, &Fields);
  return reinterpret_cast<CONST UINT8 *>(ValueBuffer);
}

CONST UINT8 *Bytes8(CONST CHAR8 *Text) { return reinterpret_cast<CONST UINT8 *>(Text); }

}  // namespace

UINT64 NextFormatArgument(FORMAT_ARGUMENTS *Arguments) {
  if (Arguments == NULL || Arguments->Next >= Arguments->Count) {
    return 0;
  }
  UINTN Index = Arguments->Next++;
  if (Arguments->Record != NULL) {
    UINT8 Field = Arguments->Fields[Index];
    return ReadLittleEndian(Arguments->Record + (Field >> 4), Field & 0x0F);
  }
  return Arguments->Slots != NULL ? Arguments->Slots[Index] : 0;
}

CHAR8 *FillCharacters(CHAR8 *Position, CHAR8 *End, INTN Count, CHAR16 Character) {
  for (INTN Index = 0; Index < Count && Position < End; Index++) {
    *Position = (CHAR8)(Character & 0xFF);
    Position++;
  }
  return Position;
}

CHAR8 *ValueToReversedDigits(CHAR8 *Buffer, UINT64 Value, UINT32 Radix) {
  CHAR8 *Position = Buffer;
  *Position = 0;
  do {
    UINT32 Remainder = 0;
    Value = DivRemU64ByU32(Value, Radix, &Remainder);
    Position++;
    *Position = DigitTable[Remainder];
  } while (Value != 0);
  return Position;
}

UINTN BoundedAsciiLength(CONST CHAR8 *String) {
  if (String == NULL) {
    return 0;
  }
  UINTN Length = 0;
  while (Length <= FORMAT_MAX_CHARACTERS && String[Length] != 0) {
    Length++;
  }
  return Length;
}

UINT64 FormatToBuffer(CHAR8 *Buffer, UINT64 BufferSize, CONST CHAR8 *Format,
                      FORMAT_ARGUMENTS *Arguments) {
  if (Format == NULL || Buffer == NULL || BufferSize == 0 || BufferSize > FORMAT_MAX_CHARACTERS ||
      BoundedAsciiLength(Format) > FORMAT_MAX_CHARACTERS) {
    return 0;
  }
  // The last character of the capacity is kept for the terminator.
  FORMAT_OUTPUT Output = {Buffer, Buffer + (BufferSize - 1)};
  CHAR8 ValueBuffer[FORMAT_VALUE_BUFFER_SIZE];
  CHAR16 Character[2];

  while (*Format != 0 && Output.Position < Output.End) {
    FORMAT_ITEM Item = {0, 0, 1};
    CONST FORMAT_CONVERSION *Conversion = &Conversions[CONVERSION_COUNT];
    if (*Format == '%') {
      Format = ParseItem(Format + 1, Arguments, &Item, &Conversion);
    } else if (*Format == '\n' || *Format == '\r') {
      Conversion = &Conversions[LINE_END_CONVERSION];
    } else {
      // Literal characters, up to the next item, line end or the end of the
      // capacity.
      CHAR8 Literal = *Format;
      while (Output.Position < Output.End) {
        Output.Position = FillCharacters(Output.Position, Output.End, 1, (UINT8)Literal);
        Literal = *++Format;
        if (Literal == 0 || Literal == '%' || Literal == '\n' || Literal == '\r') {
          break;
        }
      }
      continue;
    }

    FORMAT_TEXT Text;
    CONST UINT8 *Characters = NULL;
    UINT64 Address = 0;
    UINT8 Action = Conversion->Action;
    switch (Action) {
      case FormatNumber:
        NumberText(&Item, NextFormatArgument(Arguments), ValueBuffer, &Text);
        break;
      case FormatString:
        if ((Item.Flags & FMT_HAS_PRECISION) == 0) {
          Item.Precision = 0;
        }
        Address = NextFormatArgument(Arguments);
        if (Address == 0) {
          Item.Flags &= ~FMT_WIDE_TEXT;
          Characters = Bytes8(NullStringText);
        } else {
          Characters = BytesAt(Address);
        }
        break;
      case FormatCharacter:
        Character[0] = (CHAR16)NextFormatArgument(Arguments);
        Character[1] = 0;
        Characters = reinterpret_cast<CONST UINT8 *>(Character);
        break;
      case FormatGuid:
      case FormatTime:
      case FormatStatus: {
        CONST FORMAT_RECORD_TEXT *Record = &RecordTexts[Action - FormatGuid];
        UINT64 Value = NextFormatArgument(Arguments);
        CONST UINT8 *Fields = BytesAt(Value);
        if (Action == FormatStatus) {
          // Named statuses come from the tables; any other prints its low 32 bits.
          UINT64 Code = Value & ~EFI_MAX_BIT;
          if (Value < 8) {
            Characters = Bytes8(WarningStatusText[Value]);
            break;
          }
          if ((Value & EFI_MAX_BIT) != 0 && Code >= 1 && Code <= 35) {
            Characters = Bytes8(ErrorStatusText[Code - 1]);
            break;
          }
          Fields = reinterpret_cast<CONST UINT8 *>(&Value);
        } else if (Value == 0) {
          Characters = Bytes8(Record->NullText);
          break;
        }
        Characters = FormatRecord(ValueBuffer, Record, Fields);
        break;
      }
      case FormatLineEnd:
        // A line feed takes a carriage return after it, and a carriage return
        // a line feed; either pair, or a line feed alone, ends the line.
        Characters = Bytes8(LineEndText);
        if (Format[1] == (*Format == '\n' ? '\r' : '\n')) {
          Format++;
        } else if (*Format == '\r') {
          Characters = Bytes8(CarriageReturnText);
        }
        break;
      case FormatEnd:
        // The format ended inside the item: its width still gives spaces.
        Item.Precision = 0;
        Characters = Bytes8(EmptyText);
        break;
      default:
        Character[0] = (UINT8)*Format;
        Character[1] = 0;
        Characters = reinterpret_cast<CONST UINT8 *>(Character);
        break;
    }
    if (Action != FormatNumber) {
      CharacterText(&Item, Characters, &Text);
    }
    LayOutField(&Output, &Item, &Text);
    if (*Format != 0) {
      Format++;
    }
  }

  FillCharacters(Output.Position, Output.End + 1, 1, 0);
  return (UINT64)(Output.Position - Buffer);
}

UINT64 FormatToAsciiBuffer(CHAR8 *Buffer, CONST CHAR8 *Format, FORMAT_ARGUMENTS *Arguments) {
  return FormatToBuffer(Buffer, ASCII_BUFFER_CAPACITY, Format, Arguments);
}
