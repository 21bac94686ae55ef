// The print formatting engine.
#include "ZulTxtTcgPeim/Diagnostics/PrintFormatInternal.h"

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
constexpr CHAR8 NullGuidText[] = "<null guid>";
constexpr CHAR8 NullTimeText[] = "<null time>";
constexpr CHAR8 GuidSubFormat[] = "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x";
constexpr CHAR8 TimeSubFormat[] = "%02d/%02d/%04d  %02d:%02d";
constexpr CHAR8 StatusSubFormat[] = "%08X";
constexpr CHAR8 LineEndText[] = "\r\n";
constexpr CHAR8 CarriageReturnText[] = "\r";
constexpr CHAR8 PercentText[] = "%";
constexpr CHAR8 EmptyText[] = "";
constexpr CHAR8 DigitTable[] = "0123456789ABCDEF";

UINT64 NextFormatArgument(FORMAT_ARGUMENTS *Arguments) {
  if (Arguments == NULL || Arguments->Slots == NULL || Arguments->Next >= Arguments->Count) {
    return 0;
  }
  return Arguments->Slots[Arguments->Next++];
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

// Kept out of line: inlined into calls on the engine's own short sub-formats,
// the unrolled scan draws array-bounds warnings for indexes it never reaches.
__attribute__((noinline)) UINTN BoundedAsciiLength(CONST CHAR8 *String) {
  if (String == NULL) {
    return 0;
  }
  // Eight characters per bound check: this scan runs over every format.
  UINTN Length = 0;
  while (Length + 8 <= FORMAT_MAX_CHARACTERS + 1) {
    for (UINTN Index = 0; Index < 8; Index++) {
      if (String[Length + Index] == 0) {
        return Length + Index;
      }
    }
    Length += 8;
  }
  while (Length <= FORMAT_MAX_CHARACTERS && String[Length] != 0) {
    Length++;
  }
  return Length;
}

constexpr UINT64 EACH_BYTE_ONE = 0x0101010101010101ULL;
constexpr UINT64 EACH_BYTE_HIGH_BIT = 0x8080808080808080ULL;

// The high bit of each byte of Word that equals Byte, exact up to the first
// such byte (bytes above it may be marked falsely).
static UINT64 BytesEqualTo(UINT64 Word, UINT8 Byte) {
  UINT64 Difference = Word ^ (EACH_BYTE_ONE * Byte);
  return (Difference - EACH_BYTE_ONE) & ~Difference & EACH_BYTE_HIGH_BIT;
}

// Copies literal characters up to the first '%', line end or the format's
// end, or until the output reaches End: eight at a time while a whole word of
// the format (whose end is known from the up-front scan) fits before End, then
// one at a time.
static CHAR8 *CopyLiteralRun(CHAR8 *Position, CHAR8 *End, CONST CHAR8 **Format,
                             CONST CHAR8 *FormatEnd) {
  CONST CHAR8 *Next = *Format;
  while (FormatEnd - Next >= 8 && End - Position >= 8) {
    UINT64 Word = 0;
    for (UINTN Index = 0; Index < 8; Index++) {
      Word |= (UINT64)(UINT8)Next[Index] << (8 * Index);
    }
    UINT64 Specials = BytesEqualTo(Word, '%') | BytesEqualTo(Word, '\n') | BytesEqualTo(Word, '\r');
    // The whole word fits before End: these stores need no check of their own.
    if (Specials == 0) {
      // One 8-byte store; a constant-size builtin copy is a single move, not a call.
      __builtin_memcpy(Position, &Word, sizeof(Word));
      Position += 8;
      Next += 8;
      continue;
    }
    UINTN Count = (UINTN)__builtin_ctzll(Specials) / 8;
    for (UINTN Index = 0; Index < Count; Index++) {
      Position[Index] = (CHAR8)(UINT8)(Word >> (8 * Index));
    }
    *Format = Next + Count;
    return Position + Count;
  }
  while (Next < FormatEnd && *Next != '%' && *Next != '\n' && *Next != '\r' && Position < End) {
    Position = FillCharacters(Position, End, 1, (UINT8)*Next);
    Next++;
  }
  *Format = Next;
  return Position;
}

// A fill count larger than the room left writes what the room allows, so the
// count is capped there before it becomes FillCharacters' signed count; an
// unbounded width then still fills up to the end instead of turning negative.
static INTN FillCount(CONST CHAR8 *Position, CONST CHAR8 *End, UINT64 Count) {
  UINT64 Room = Position < End ? (UINT64)(End - Position) : 0;
  return (INTN)(Count < Room ? Count : Room);
}

static CHAR8 *FillSpaces(CHAR8 *Position, CHAR8 *End, UINT64 Count) {
  return FillCharacters(Position, End, FillCount(Position, End, Count), ' ');
}

// Lays out a non-numeric text: Text for 8-bit texts of the module's own,
// otherwise Bytes in argument memory, 16-bit characters under FMT_WIDE_TEXT.
static CHAR8 *LayOutText(CHAR8 *Position, CHAR8 *End, UINT32 Flags, UINT64 Width,
                         UINT64 Precision, CONST CHAR8 *Text, CONST UINT8 *Bytes) {
  BOOLEAN Bounded = (Flags & FMT_HAS_PRECISION) != 0;
  BOOLEAN Wide = (Flags & FMT_WIDE_TEXT) != 0;
  UINT64 Length = 0;
  if (Text != NULL) {
    while ((!Bounded || Length < Precision) && Text[Length] != 0) {
      Length++;
    }
  } else if (Wide) {
    while ((!Bounded || Length < Precision) && (Bytes[2 * Length] | Bytes[2 * Length + 1]) != 0) {
      Length++;
    }
  } else {
    while ((!Bounded || Length < Precision) && Bytes[Length] != 0) {
      Length++;
    }
  }
  UINT64 Field = Precision > Length ? Precision : Length;
  BOOLEAN Padded = (Flags & FMT_HAS_WIDTH) != 0 && Width > Field;
  if (Padded && (Flags & FMT_ALIGN_LEFT) == 0) {
    Position = FillSpaces(Position, End, Width - Field);
  }
  Position = FillSpaces(Position, End, Field - Length);
  for (UINT64 Index = 0; Index < Length && Position < End; Index++) {
    CHAR16 Character;
    if (Text != NULL) {
      Character = (UINT8)Text[Index];
    } else if (Wide) {
      Character = (CHAR16)(Bytes[2 * Index] | (Bytes[2 * Index + 1] << 8));
    } else {
      Character = Bytes[Index];
    }
    Position = FillCharacters(Position, End, 1, Character);
  }
  if (Padded && (Flags & FMT_ALIGN_LEFT) != 0) {
    Position = FillSpaces(Position, End, Width - Field);
  }
  return Position;
}

static CHAR8 *LayOutNumber(CHAR8 *Position, CHAR8 *End, UINT32 Flags, UINT64 Width,
                           UINT64 Precision, UINT64 Argument, CHAR8 *ValueBuffer) {
  UINT64 Value = (Flags & FMT_VALUE_64) != 0 ? Argument : (UINT64)(INT64)(INT32)(UINT32)Argument;
  CHAR8 Prefix = 0;
  if ((Flags & FMT_SHOW_PLUS) != 0) {
    Prefix = '+';
  } else if ((Flags & FMT_SHOW_SPACE) != 0) {
    Prefix = ' ';
  }
  UINT32 Radix = 10;
  if ((Flags & FMT_HEX) != 0) {
    Radix = 16;
    Flags &= ~FMT_GROUP_THOUSANDS;
    if ((Flags & FMT_VALUE_64) == 0 && (INT64)Value < 0) {
      Value &= 0xFFFFFFFFULL;
    }
  } else {
    if ((Flags & FMT_GROUP_THOUSANDS) != 0) {
      Flags &= ~FMT_ZERO_FILL;
      Precision = 1;
    }
    if ((INT64)Value < 0 && (Flags & FMT_UNSIGNED) == 0) {
      Prefix = '-';
      Value = 0 - Value;
    } else if ((Flags & FMT_UNSIGNED) != 0 && (Flags & FMT_VALUE_64) == 0) {
      Value &= 0xFFFFFFFFULL;
    }
  }

  CHAR8 *Last = ValueToReversedDigits(ValueBuffer, Value, Radix);
  UINT64 Digits = (Value == 0 && Precision == 0) ? 0 : (UINT64)(Last - ValueBuffer);
  BOOLEAN Grouped = (Flags & FMT_GROUP_THOUSANDS) != 0 && Digits > 0;
  UINT64 Length = Digits;
  if (Grouped) {
    Length += (Digits - 1) / 3;
  }
  if (Prefix != 0) {
    Length++;
    Precision++;
  }
  if ((Flags & (FMT_ALIGN_LEFT | FMT_ZERO_FILL | FMT_HAS_WIDTH | FMT_HAS_PRECISION)) ==
      (FMT_ZERO_FILL | FMT_HAS_WIDTH)) {
    Precision = Width;
  }

  UINT64 Field = Precision > Length ? Precision : Length;
  BOOLEAN Padded = (Flags & FMT_HAS_WIDTH) != 0 && Width > Field;
  if (Padded && (Flags & FMT_ALIGN_LEFT) == 0) {
    Position = FillSpaces(Position, End, Width - Field);
  }
  if (Prefix != 0) {
    Position = FillCharacters(Position, End, 1, (UINT8)Prefix);
  }
  Position = FillCharacters(Position, End, FillCount(Position, End, Field - Length), '0');
  // Separators go after each full group of three, counted from the right.
  UINT32 Group = (UINT32)((3 - Digits % 3) % 3);
  for (UINT64 Index = 0; Index < Digits && Position < End; Index++) {
    Position = FillCharacters(Position, End, 1, (UINT8)Last[-(INTN)Index]);
    if (Grouped) {
      Group++;
      if (Group == 3) {
        Group = 0;
        if (Index + 1 < Digits) {
          Position = FillCharacters(Position, End, 1, ',');
        }
      }
    }
  }
  if (Padded && (Flags & FMT_ALIGN_LEFT) != 0) {
    Position = FillSpaces(Position, End, Width - Field);
  }
  return Position;
}

// A line feed, or a carriage return, at Format: sets the text it gives and
// returns the format position after the characters it consumes.
static CONST CHAR8 *LineEnd(CONST CHAR8 *Format, CONST CHAR8 **Text) {
  if (Format[0] == '\n') {
    *Text = LineEndText;
    return Format[1] == '\r' ? Format + 2 : Format + 1;
  }
  if (Format[1] == '\n') {
    *Text = LineEndText;
    return Format + 2;
  }
  *Text = CarriageReturnText;
  return Format + 1;
}

static UINT32 ReadLittleEndian(CONST UINT8 *Bytes, UINTN Size) {
  UINT32 Value = 0;
  for (UINTN Index = Size; Index > 0; Index--) {
    Value = (Value << 8) | Bytes[Index - 1];
  }
  return Value;
}

UINT64 FormatToBuffer(CHAR8 *Buffer, UINT64 BufferSize, CONST CHAR8 *Format,
                      FORMAT_ARGUMENTS *Arguments) {
  if (Format == NULL || BufferSize == 0 || Buffer == NULL || BufferSize > FORMAT_MAX_CHARACTERS) {
    return 0;
  }
  UINTN FormatLength = BoundedAsciiLength(Format);
  if (FormatLength > FORMAT_MAX_CHARACTERS) {
    return 0;
  }
  CONST CHAR8 *FormatEnd = Format + FormatLength;
  CHAR8 *Position = Buffer;
  // The last character of the capacity is kept for the terminator.
  CHAR8 *End = Buffer + (BufferSize - 1);
  CHAR8 ValueBuffer[FORMAT_VALUE_BUFFER_SIZE];
  UINT8 Character[4];

  while (Position < End) {
    Position = CopyLiteralRun(Position, End, &Format, FormatEnd);
    if (*Format == 0 || Position >= End) {
      break;
    }
    CONST CHAR8 *Text = NULL;
    if (*Format == '\n' || *Format == '\r') {
      // A line end outside an item: its text alone, cut at the end.
      CONST CHAR8 *After = LineEnd(Format, &Text);
      Position = FillCharacters(Position, End, 1, '\r');
      if (Text == LineEndText) {
        Position = FillCharacters(Position, End, 1, '\n');
      }
      Format = After;
      continue;
    }

    // '%': an item with a conversion.
    Format++;
    UINT32 Flags = 0;
    UINT64 Width = 0;
    UINT64 Precision = 1;
    for (;;) {
      CHAR8 Modifier = *Format;
      if (Modifier == '-') {
        Flags |= FMT_ALIGN_LEFT;
      } else if (Modifier == '+') {
        Flags |= FMT_SHOW_PLUS;
      } else if (Modifier == ' ') {
        Flags |= FMT_SHOW_SPACE;
      } else if (Modifier == ',') {
        Flags |= FMT_GROUP_THOUSANDS;
      } else if (Modifier == '.') {
        Flags |= FMT_HAS_PRECISION;
      } else if (Modifier == 'l' || Modifier == 'L') {
        Flags |= FMT_VALUE_64;
      } else if (Modifier == '*' || (Modifier >= '0' && Modifier <= '9')) {
        UINT64 Value = 0;
        if (Modifier == '*') {
          Value = NextFormatArgument(Arguments);
          Format++;
        } else {
          if (Modifier == '0' && (Flags & FMT_HAS_PRECISION) == 0) {
            Flags |= FMT_ZERO_FILL;
          }
          while (*Format >= '0' && *Format <= '9') {
            Value = Value * 10 + (UINT64)(*Format - '0');
            Format++;
          }
        }
        if ((Flags & FMT_HAS_PRECISION) != 0) {
          Precision = Value;
        } else {
          Width = Value;
          Flags |= FMT_HAS_WIDTH;
        }
        continue;
      } else {
        break;
      }
      Format++;
    }

    CHAR8 Conversion = *Format;
    CONST UINT8 *Bytes = NULL;
    UINT64 Address = 0;
    switch (Conversion) {
      case 'u':
        Flags &= ~FMT_SHOW_PLUS;
        Flags |= FMT_UNSIGNED;
        break;
      case 'x':
        Flags |= FMT_HEX;
        break;
      case 'X':
        Flags |= FMT_ZERO_FILL | FMT_HEX;
        break;
      case 'p':
        Flags &= ~(FMT_SHOW_PLUS | FMT_SHOW_SPACE);
        Flags |= FMT_VALUE_64 | FMT_ZERO_FILL | FMT_HEX;
        break;
      default:
        break;
    }

    switch (Conversion) {
      case 'd':
      case 'u':
      case 'x':
      case 'X':
      case 'p':
        Position = LayOutNumber(Position, End, Flags | FMT_REVERSED_TEXT, Width, Precision,
                                NextFormatArgument(Arguments), ValueBuffer);
        Format++;
        continue;
      case 'a':
      case 's':
      case 'S':
        if (Conversion != 'a') {
          Flags |= FMT_WIDE_TEXT;
        }
        if ((Flags & FMT_HAS_PRECISION) == 0) {
          Precision = 0;
        }
        Address = NextFormatArgument(Arguments);
        if (Address == 0) {
          Text = NullStringText;
        } else {
          Bytes = BytesAt(Address);
        }
        break;
      case 'c': {
        UINT64 Value = NextFormatArgument(Arguments);
        Flags |= FMT_WIDE_TEXT;
        Character[0] = (UINT8)Value;
        Character[1] = (UINT8)(Value >> 8);
        Character[2] = 0;
        Character[3] = 0;
        Bytes = Character;
        break;
      }
      case 'g':
        Address = NextFormatArgument(Arguments);
        if (Address == 0) {
          Text = NullGuidText;
        } else {
          CONST UINT8 *Guid = BytesAt(Address);
          FormatToBufferVariadic(ValueBuffer, FORMAT_VALUE_BUFFER_SIZE, GuidSubFormat,
                                 ReadLittleEndian(Guid, 4), ReadLittleEndian(Guid + 4, 2),
                                 ReadLittleEndian(Guid + 6, 2), Guid[8], Guid[9], Guid[10],
                                 Guid[11], Guid[12], Guid[13], Guid[14], Guid[15]);
          Text = ValueBuffer;
        }
        break;
      case 't':
        Address = NextFormatArgument(Arguments);
        if (Address == 0) {
          Text = NullTimeText;
        } else {
          CONST UINT8 *Time = BytesAt(Address);
          FormatToBufferVariadic(ValueBuffer, FORMAT_VALUE_BUFFER_SIZE, TimeSubFormat, Time[2],
                                 Time[3], ReadLittleEndian(Time, 2), Time[4], Time[5]);
          Text = ValueBuffer;
        }
        break;
      case 'r': {
        EFI_STATUS Status = NextFormatArgument(Arguments);
        UINT64 Code = Status & ~EFI_MAX_BIT;
        if ((Status & EFI_MAX_BIT) == 0 && Code < 8) {
          Text = WarningStatusText[Code];
        } else if ((Status & EFI_MAX_BIT) != 0 && Code >= 1 && Code <= 35) {
          Text = ErrorStatusText[Code - 1];
        } else {
          FormatToBufferVariadic(ValueBuffer, FORMAT_VALUE_BUFFER_SIZE, StatusSubFormat, Status);
          Text = ValueBuffer;
        }
        break;
      }
      case '%':
        Text = PercentText;
        break;
      case '\n':
      case '\r':
        // LineEnd moves past what it consumes; step back for the advance below.
        Format = LineEnd(Format, &Text) - 1;
        break;
      case 0:
        // The format ended inside the item: its width still gives spaces.
        Text = EmptyText;
        Precision = 0;
        Position = LayOutText(Position, End, Flags, Width, Precision, Text, NULL);
        continue;
      default:
        // An unknown conversion character prints as itself and takes no argument.
        Flags |= FMT_WIDE_TEXT;
        Character[0] = (UINT8)Conversion;
        Character[1] = 0;
        Character[2] = 0;
        Character[3] = 0;
        Bytes = Character;
        break;
    }
    Position = LayOutText(Position, End, Flags, Width, Precision, Text, Bytes);
    Format++;
  }

  FillCharacters(Position, End + 1, 1, 0);
  return (UINT64)(Position - Buffer);
}

UINT64 FormatToAsciiBuffer(CHAR8 *Buffer, CONST CHAR8 *Format, FORMAT_ARGUMENTS *Arguments) {
  return FormatToBuffer(Buffer, ASCII_BUFFER_CAPACITY, Format, Arguments);
}
