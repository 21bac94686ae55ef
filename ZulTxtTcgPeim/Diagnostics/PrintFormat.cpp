// The print formatting engine. Literal characters are copied as they come;
// each format item takes three steps: ParseItem reads its flags, width and
// precision into a FORMAT_ITEM and finds its conversion character in the
// table of conversions; the conversion turns the argument into a FORMAT_TEXT
// (NumberText for numbers, CharacterText for the rest); LayOutField lays the
// text out in its field.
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

// What a null string, GUID or time address prints.
constexpr CHAR8 NullTexts[3][14] = {"<null string>", "<null guid>", "<null time>"};
constexpr CHAR8 LineEndText[] = "\r\n";
constexpr CHAR8 DigitTable[] = "0123456789ABCDEF";

// What a character after "%" does: a modifier sets its flags and the item
// goes on; a conversion sets and clears its flags and ends the item. The
// conversions up to FormatCharacter take an argument; the others show the
// format character itself.
enum FORMAT_ACTION : UINT8 {
  FormatModifier,
  FormatNumber,
  FormatString,
  FormatGuid,  // the record texts, in the order of RecordTexts
  FormatTime,
  FormatStatus,
  FormatCharacter,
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
// Hexadecimal numbers are unsigned too: cut to 32 bits, never negated.
constexpr UINT16 HEX_NUMBER = NUMBER | FMT_HEX | FMT_UNSIGNED;
// Only decimal numbers have separators.
constexpr UINT16 TEXT = FMT_GROUP_THOUSANDS;
// Not a flag of the item: marks the conversions whose precision is 0 unless
// one is given (strings, and the format's end, which clears the precision).
constexpr UINT16 PRECISION_0 = 0x8000;

// The module's own conversions come first: the table is searched in order.
constexpr FORMAT_CONVERSION Conversions[] = {
    {'\n', FormatLineEnd, 0, TEXT},
    {'d', FormatNumber, NUMBER, 0},
    {'x', FormatNumber, HEX_NUMBER, FMT_GROUP_THOUSANDS},
    {'r', FormatStatus, 0, TEXT},
    {'\r', FormatLineEnd, 0, TEXT},
    {'u', FormatNumber, NUMBER | FMT_UNSIGNED, FMT_SHOW_PLUS},
    {'X', FormatNumber, HEX_NUMBER | FMT_ZERO_FILL, FMT_GROUP_THOUSANDS},
    {'p', FormatNumber, HEX_NUMBER | FMT_ZERO_FILL | FMT_VALUE_64,
     FMT_SHOW_PLUS | FMT_SHOW_SPACE | FMT_GROUP_THOUSANDS},
    {'a', FormatString, PRECISION_0, TEXT},
    {'s', FormatString, PRECISION_0 | FMT_WIDE_TEXT, TEXT},
    {'S', FormatString, PRECISION_0 | FMT_WIDE_TEXT, TEXT},
    {'c', FormatCharacter, FMT_WIDE_TEXT, TEXT},
    {'g', FormatGuid, 0, TEXT},
    {'t', FormatTime, 0, TEXT},
    {'\0', FormatEnd, PRECISION_0 | FMT_WIDE_TEXT, TEXT | FMT_HAS_PRECISION},
    {'-', FormatModifier, FMT_ALIGN_LEFT, 0},
    {'+', FormatModifier, FMT_SHOW_PLUS, 0},
    {' ', FormatModifier, FMT_SHOW_SPACE, 0},
    {',', FormatModifier, FMT_GROUP_THOUSANDS, 0},
    {'.', FormatModifier, FMT_HAS_PRECISION, 0},
    {'l', FormatModifier, FMT_VALUE_64, 0},
    {'L', FormatModifier, FMT_VALUE_64, 0},
    // Any other character: itself, as a one-character 16-bit text.
    {'\0', FormatLiteral, FMT_WIDE_TEXT, TEXT},
};
constexpr UINTN CONVERSION_COUNT = sizeof(Conversions) / sizeof(Conversions[0]) - 1;

// A GUID, a time or an unnamed status code is written into the value buffer
// by the engine itself, from a sub-format whose arguments are the fields of
// the record (each field: offset << 4 | size in bytes, little-endian).
struct FORMAT_RECORD_TEXT {
  CONST CHAR8 *SubFormat;
  CONST UINT8 *Fields;
  UINT8 FieldCount;
};

constexpr UINT8 GuidFields[] = {0x04, 0x42, 0x62, 0x81, 0x91, 0xA1,
                                0xB1, 0xC1, 0xD1, 0xE1, 0xF1};
// Month, Day, Year, Hour, Minute.
constexpr UINT8 TimeFields[] = {0x21, 0x31, 0x02, 0x41, 0x51};
constexpr UINT8 StatusFields[] = {0x08};

constexpr FORMAT_RECORD_TEXT RecordTexts[] = {
    {"%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", GuidFields, sizeof(GuidFields)},
    {"%02d/%02d/%04d  %02d:%02d", TimeFields, sizeof(TimeFields)},
    {"%08X", StatusFields, sizeof(StatusFields)},
};

// One format item: the flag word, the width and the precision.
struct FORMAT_ITEM {
  UINT32 Flags;
  UINT64 Width;
  UINT64 Precision;
};

// Where the engine writes: the next position, and the end of the capacity
// (the terminator's place).
struct FORMAT_OUTPUT {
  CHAR8 *Position;
  CHAR8 *End;
};

// An item's text: characters Stride bytes apart, each giving its low byte (a
// number's digits are read backwards, from the most significant), occupying
// Length places with the separators; the prefix takes one more.
struct FORMAT_TEXT {
  CONST UINT8 *Characters;
  UINT64 Length;
  INT8 Stride;
  CHAR8 Prefix;
  CHAR8 Fill;  // up to the precision: zeros for numbers, spaces otherwise
};

CONST UINT8 *Bytes8(CONST CHAR8 *Text) { return reinterpret_cast<CONST UINT8 *>(Text); }

// Whether a format character ends a run of literal characters.
BOOLEAN EndsLiteralRun(CHAR8 Character) {
  return (Character == 0 || Character == '%' || Character == '\n' || Character == '\r') ? TRUE
                                                                                        : FALSE;
}

UINT64 ReadLittleEndian(CONST UINT8 *Bytes, UINTN Size) {
  UINT64 Value = 0;
  for (CONST UINT8 *Byte = Bytes + Size; Byte != Bytes;) {
    Byte--;
    Value = (Value << 8) | *Byte;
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
    } else if ((UINT8)(Character - '0') <= 9) {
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
      Item->Flags = (Item->Flags & ~(UINT32)Entry->ClearFlags) | Entry->SetFlags;
      if (Entry->Action == FormatModifier) {
        continue;
      }
      if ((Item->Flags & (FMT_HAS_PRECISION | PRECISION_0)) == PRECISION_0) {
        Item->Precision = 0;
      }
      *Conversion = Entry;
      return Format;
    }
    if ((Item->Flags & FMT_HAS_PRECISION) == 0) {
      Item->Width = Value;
      Item->Flags |= FMT_HAS_WIDTH;
    } else {
      Item->Precision = Value;
    }
  }
}

// Count characters, or as many as fit before the end.
VOID Put(FORMAT_OUTPUT *Output, UINT64 Count, CHAR16 Character) {
  UINT64 Room = (UINT64)(Output->End - Output->Position);
  Output->Position = FillCharacters(Output->Position, Output->End,
                                    (INTN)(Count < Room ? Count : Room), Character);
}

// A number's digits, sign and separators; may change the item's precision.
VOID NumberText(FORMAT_ITEM *Item, UINT64 Value, CHAR8 *ValueBuffer, FORMAT_TEXT *Text) {
  UINT32 Flags = Item->Flags;
  if ((Flags & FMT_VALUE_64) == 0) {
    // The low 32 bits: sign-extended for "d", as they are for "u" and hex.
    Value = (Flags & FMT_UNSIGNED) != 0 ? (UINT64)(UINT32)Value
                                                     : (UINT64)(INT64)(INT32)Value;
  }
  // The plus wins over the space.
  Text->Prefix = "\0+ +"[(Flags / FMT_SHOW_PLUS) & 3];
  if ((Flags & FMT_GROUP_THOUSANDS) != 0) {
    Flags &= ~FMT_ZERO_FILL;
    Item->Precision = 1;
  }
  if ((Flags & FMT_UNSIGNED) == 0 && (INT64)Value < 0) {
    Text->Prefix = '-';
    Value = 0 - Value;
  }
  UINT32 Radix = (Flags & FMT_HEX) != 0 ? 16 : 10;
  CHAR8 *Last = ValueToReversedDigits(ValueBuffer, Value, Radix);
  Text->Characters = reinterpret_cast<CONST UINT8 *>(Last);
  Text->Stride = -1;
  Text->Fill = '0';
  UINT64 Digits = (Value | Item->Precision) == 0 ? 0 : (UINT64)(Last - ValueBuffer);
  Text->Length = Digits;
  if ((Flags & FMT_GROUP_THOUSANDS) != 0 && Digits > 0) {
    // A digit run is at most a few dozen places: a 32-bit quotient.
    Text->Length += (UINT32)(Digits - 1) / 3;
  }
  if (Text->Prefix != 0) {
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
  INT8 Stride = (INT8)(1 + ((Item->Flags / FMT_WIDE_TEXT) & 1));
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
  Text->Length = Count;
  Text->Prefix = 0;
  Text->Fill = ' ';
}

// The text of a GUID, a time or a status code: a status's name from the
// tables, a null record's text, or the engine run on the record's sub-format
// with its fields as the arguments.
CONST UINT8 *RecordText(CHAR8 *ValueBuffer, UINT8 Action, UINT64 Value, CONST UINT8 *Address) {
  CONST FORMAT_RECORD_TEXT *Text = &RecordTexts[Action - FormatGuid];
  FORMAT_ARGUMENTS Fields;
  Fields.Record = Address;
  if (Action == FormatStatus) {
    // Named statuses come from the tables; any other prints its low 32 bits.
    UINT64 Code = Value & ~FORMAT_STATUS_ERROR_BIT;
    if (Value < 8) {
      return Bytes8(WarningStatusText[Value]);
    }
    if ((INT64)Value < 0 && Code - 1 < 35) {
      return Bytes8(ErrorStatusText[Code - 1]);
    }
    Fields.Record = reinterpret_cast<CONST UINT8 *>(&Value);
  }
  Fields.Count = Text->FieldCount;
  Fields.Next = 0;
  Fields.Fields = Text->Fields;
  FormatToBuffer(ValueBuffer, FORMAT_VALUE_BUFFER_SIZE, Text->SubFormat, &Fields);
  return Bytes8(ValueBuffer);
}

VOID LayOutField(FORMAT_OUTPUT *Output, CONST FORMAT_ITEM *Item, CONST FORMAT_TEXT *Text) {
  // The text's characters and separators, and the prefix.
  UINT64 Length = Text->Length + (Text->Prefix != 0 ? 1 : 0);
  UINT64 Field = Item->Precision > Length ? Item->Precision : Length;
  // The width is 0 unless one was given.
  UINT64 Spaces = Item->Width > Field ? Item->Width - Field : 0;
  UINT64 Trailing = (Item->Flags & FMT_ALIGN_LEFT) != 0 ? Spaces : 0;
  Put(Output, Spaces - Trailing, ' ');
  if (Text->Prefix != 0) {
    Put(Output, 1, (UINT8)Text->Prefix);
  }
  Put(Output, Field - Length, Text->Fill);
  CONST UINT8 *Character = Text->Characters;
  // Counted from the right, every fourth place of a grouped number holds a
  // separator.
  for (UINT64 Place = Text->Length; Place > 0; Place--) {
    if (Place % 4 == 0 && (Item->Flags & FMT_GROUP_THOUSANDS) != 0) {
      Put(Output, 1, ',');
    } else if (Output->Position < Output->End) {
      *Output->Position = (CHAR8)*Character;
      Output->Position++;
      Character += Text->Stride;
    }
  }
  Put(Output, Trailing, ' ');
}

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
  for (; Count > 0 && Position < End; Count--) {
    *Position = (CHAR8)(Character & 0xFF);
    Position++;
  }
  return Position;
}

CHAR8 *ValueToReversedDigits(CHAR8 *Buffer, UINT64 Value, UINT32 Radix) {
  *Buffer = 0;
  do {
    UINT32 Remainder;
    Value = DivRemU64ByU32(Value, Radix, &Remainder);
    Buffer++;
    *Buffer = DigitTable[Remainder];
  } while (Value != 0);
  return Buffer;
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
  // A capacity of 0 wraps around to the largest value and is refused with
  // those above 1,000,000.
  if (Buffer == NULL || Format == NULL || BufferSize - 1 >= FORMAT_MAX_CHARACTERS ||
      BoundedAsciiLength(Format) > FORMAT_MAX_CHARACTERS) {
    return 0;
  }
  // The last character of the capacity is kept for the terminator.
  FORMAT_OUTPUT Output = {Buffer, Buffer + (BufferSize - 1)};
  CHAR8 ValueBuffer[FORMAT_VALUE_BUFFER_SIZE];
  CHAR16 Character[2];

  while (Output.Position < Output.End) {
    if (!EndsLiteralRun(*Format)) {
      // A literal character: copied as it comes.
      *Output.Position = *Format;
      Output.Position++;
      Format++;
      continue;
    }
    if (*Format == 0) {
      break;
    }
    FORMAT_ITEM Item = {0, 0, 1};
    // A line end outside an item is read as an item's conversion character.
    CONST FORMAT_CONVERSION *Conversion;
    Format = ParseItem(*Format == '%' ? Format + 1 : Format, Arguments, &Item, &Conversion);
    UINT8 Action = Conversion->Action;
    UINT64 Value = Action <= FormatCharacter ? NextFormatArgument(Arguments) : (UINT8)*Format;
    FORMAT_TEXT Text;
    if (Action == FormatNumber) {
      NumberText(&Item, Value, ValueBuffer, &Text);
    } else {
      // A character, a literal or the format's end: a one-character text.
      Character[1] = 0;
      Character[0] = (CHAR16)Value;
      CONST UINT8 *Characters = reinterpret_cast<CONST UINT8 *>(Character);
      CONST UINT8 *Address = BytesAt(Value);
      if (Value == 0 && Action <= FormatTime) {
        Item.Flags &= ~FMT_WIDE_TEXT;
        Characters = Bytes8(NullTexts[Action - FormatString]);
      } else if (Action == FormatString) {
        Characters = Address;
      } else if (Action <= FormatStatus) {
        Characters = RecordText(ValueBuffer, Action, Value, Address);
      } else if (Action == FormatLineEnd) {
        // A line feed, alone or paired with a carriage return in either
        // order, gives "\r\n"; a lone carriage return stays itself. The two
        // differ only in bits 0-2, so a pair is one whose XOR is 7.
        BOOLEAN Pair = (Format[0] ^ Format[1]) == ('\n' ^ '\r') ? TRUE : FALSE;
        if (Pair || *Format == '\n') {
          Characters = Bytes8(LineEndText);
        }
        Format += Pair;
      }
      CharacterText(&Item, Characters, &Text);
    }
    LayOutField(&Output, &Item, &Text);
    if (*Format != 0) {
      Format++;
    }
  }

  // The position never passes the end, the terminator's place.
  *Output.Position = 0;
  return (UINT64)(Output.Position - Buffer);
}

UINT64 FormatToAsciiBuffer(CHAR8 *Buffer, CONST CHAR8 *Format, FORMAT_ARGUMENTS *Arguments) {
  return FormatToBuffer(Buffer, ASCII_BUFFER_CAPACITY, Format, Arguments);
}
