// Register, port, processor and timing primitives.
#include "ZulTxtTcgPeim/Platform/Primitives.h"

#include "ZulTxtTcgPeim/Platform/Machine.h"

// Board ports may filter or redirect device accesses; this module does neither,
// but every access still asks, so that a port only has to change these two.
BOOLEAN AccessFilterAllows(VOID) { return TRUE; }
BOOLEAN AlternateAccessPathActive(VOID) { return FALSE; }

UINT8 RegRead8(UINTN Address) {
  if (!AccessFilterAllows()) {
    return 0;
  }
  if (AlternateAccessPathActive()) {
    return 0;
  }
  return MachineMmioRead8(Address);
}

UINT16 RegRead16(UINTN Address) {
  if (!AccessFilterAllows()) {
    return 0;
  }
  if (AlternateAccessPathActive()) {
    return 0;
  }
  return MachineMmioRead16(Address);
}

UINT32 RegRead32(UINTN Address) {
  if (!AccessFilterAllows()) {
    return 0;
  }
  if (AlternateAccessPathActive()) {
    return 0;
  }
  return MachineMmioRead32(Address);
}

UINT8 RegWrite8(UINTN Address, UINT8 Value) {
  if (AccessFilterAllows() && !AlternateAccessPathActive()) {
    MachineMmioWrite8(Address, Value);
  }
  return Value;
}

UINT32 RegWrite32(UINTN Address, UINT32 Value) {
  if (AccessFilterAllows() && !AlternateAccessPathActive()) {
    MachineMmioWrite32(Address, Value);
  }
  return Value;
}

UINT8 PortRead8(UINT16 Port) {
  if (!AccessFilterAllows()) {
    return 0;
  }
  if (AlternateAccessPathActive()) {
    return 0;
  }
  return MachinePortIn8(Port);
}

UINT8 PortWrite8(UINT16 Port, UINT8 Value) {
  if (AccessFilterAllows() && !AlternateAccessPathActive()) {
    MachinePortOut8(Port, Value);
  }
  return Value;
}

UINT16 ReverseBytes16(UINT16 Value) { return (UINT16)((Value >> 8) | (Value << 8)); }

UINT32 ReverseBytes32(UINT32 Value) {
  UINT16 Low = ReverseBytes16((UINT16)Value);
  UINT16 High = ReverseBytes16((UINT16)(Value >> 16));
  return ((UINT32)Low << 16) | High;
}

UINT8 *CopyBytes(UINT8 *Destination, CONST UINT8 *Source, UINTN Length) {
  if (Destination == Source) {
    return Destination;
  }
  if (Length == 0) {
    return Destination;
  }
  CONST UINT8 *Last = Source + (Length - 1);
  if (Source >= Destination || Last < Destination) {
    // Forward: whole 8-byte words first, each read before it is written.
    UINTN Words = Length / 8;
    UINTN Offset = 0;
    for (UINTN Index = 0; Index < Words; Index++) {
      if constexpr (sizeof(UINTN) == 8) {
        UINT64 Word = 0;
        for (UINTN Byte = 0; Byte < 8; Byte++) {
          Word |= (UINT64)Source[Offset + Byte] << (8 * Byte);
        }
        for (UINTN Byte = 0; Byte < 8; Byte++) {
          Destination[Offset + Byte] = (UINT8)(Word >> (8 * Byte));
        }
      } else {
        // IA32 holds the word as two 32-bit halves: no 64-bit shift, which
        // clang 14 at -Oz turns into calls to __ashldi3 and __lshrdi3, helpers
        // the module does not have (the firmware object check refuses them).
        UINT32 Low = 0;
        UINT32 High = 0;
        for (UINTN Byte = 0; Byte < 4; Byte++) {
          Low |= (UINT32)Source[Offset + Byte] << (8 * Byte);
          High |= (UINT32)Source[Offset + 4 + Byte] << (8 * Byte);
        }
        for (UINTN Byte = 0; Byte < 4; Byte++) {
          Destination[Offset + Byte] = (UINT8)(Low >> (8 * Byte));
          Destination[Offset + 4 + Byte] = (UINT8)(High >> (8 * Byte));
        }
      }
      Offset += 8;
    }
    for (; Offset < Length; Offset++) {
      Destination[Offset] = Source[Offset];
    }
    return Destination;
  }
  // The source starts below the destination and overlaps it: copy from the end.
  for (UINTN Index = Length; Index > 0; Index--) {
    Destination[Index - 1] = Source[Index - 1];
  }
  return Destination;
}

VOID PauseProcessor(VOID) { MachinePause(); }

UINT64 ReadTimeStampCounter(VOID) { return MachineReadTsc(); }

UINT32 QueryCpuid(UINT32 Leaf, UINT32 *Eax, UINT32 *Ebx, UINT32 *Ecx, UINT32 *Edx) {
  UINT32 Registers[4] = {0, 0, 0, 0};
  MachineCpuid(Leaf, Leaf, Registers);
  if (Eax != NULL) {
    *Eax = Registers[0];
  }
  if (Ebx != NULL) {
    *Ebx = Registers[1];
  }
  if (Ecx != NULL) {
    *Ecx = Registers[2];
  }
  if (Edx != NULL) {
    *Edx = Registers[3];
  }
  return Leaf;
}

VOID ReadIdtRegister(IDTR_IMAGE *Idtr) { MachineStoreIdtr(Idtr); }

UINT64 MultU64x32(UINT64 Multiplicand, UINT32 Multiplier) {
  return Multiplicand * (UINT64)Multiplier;
}

UINT64 MultU64x64(UINT64 Multiplicand, UINT64 Multiplier) { return Multiplicand * Multiplier; }

UINT64 DivU64x32(UINT64 Dividend, UINT32 Divisor) {
  if constexpr (sizeof(UINTN) == 8) {
    return Dividend / Divisor;
  }
  return DivRemU64ByU32(Dividend, Divisor, NULL);
}

UINT64 DivRemU64ByU32(UINT64 Dividend, UINT32 Divisor, UINT32 *Remainder) {
  if constexpr (sizeof(UINTN) == 8) {
    // The formatter divides by 10 or 16 for every digit it prints: as
    // constants these become a multiply or a shift instead of a 64-bit divide.
    UINT64 Quotient;
    if (Divisor == 10) {
      Quotient = Dividend / 10;
    } else if (Divisor == 16) {
      Quotient = Dividend / 16;
    } else {
      Quotient = Dividend / Divisor;
    }
    if (Remainder != NULL) {
      *Remainder = (UINT32)(Dividend - Quotient * Divisor);
    }
    return Quotient;
  }
  // IA32 divides 64 bits by 32 only into a 32-bit quotient, and a compiler
  // would call a helper routine this module does not have: the high half is
  // divided as it is, the low half one bit at a time (long division).
  UINT32 High = (UINT32)(Dividend >> 32);
  UINT32 Low = (UINT32)Dividend;
  UINT64 Rest = High % Divisor;
  UINT32 QuotientLow = 0;
  for (UINT32 Bit = 32; Bit > 0; Bit--) {
    Rest = (Rest << 1) | ((Low >> (Bit - 1)) & 1);
    QuotientLow <<= 1;
    if (Rest >= Divisor) {
      Rest -= Divisor;
      QuotientLow |= 1;
    }
  }
  if (Remainder != NULL) {
    *Remainder = (UINT32)Rest;
  }
  return ((UINT64)(High / Divisor) << 32) | QuotientLow;
}

UINT64 TscFrequencyFromCpuid(VOID) {
  UINT32 Eax = 0;
  UINT32 Ebx = 0;
  UINT32 Ecx = 0;
  QueryCpuid(CPUID_TSC_LEAF, &Eax, &Ebx, &Ecx, NULL);
  if (Eax == 0 || Ebx == 0) {
    return 0;
  }
  UINT64 Crystal = (Ecx != 0) ? Ecx : DEFAULT_CRYSTAL_HZ;
  // crystal x EBX / EAX, rounded to the nearest hertz.
  return DivU64x32(MultU64x32(Crystal, Ebx) + (Eax / 2), Eax);
}

VOID WaitTscTicks(UINT64 Ticks) {
  UINT64 End = ReadTimeStampCounter() + Ticks;
  while (ReadTimeStampCounter() <= End) {
    PauseProcessor();
  }
}

UINTN StallMicroseconds(UINTN Microseconds) {
  UINT64 Frequency = TscFrequencyFromCpuid();
  UINT64 Ticks = DivU64x32(MultU64x64(Microseconds, Frequency), MICROSECONDS_PER_SECOND);
  WaitTscTicks(Ticks);
  return Microseconds;
}

EFI_PEI_SERVICES **GetPeiServicesFromIdt(VOID) {
  IDTR_IMAGE Idtr;
  Idtr.Limit = 0;
  Idtr.Base = 0;
  ReadIdtRegister(&Idtr);
  // The Foundation keeps its services pointer just below the IDT, in the
  // width of an address: 8 bytes on x64, 4 on IA32.
  UINTN Anchor = 0;
  CopyBytes((UINT8 *)&Anchor, BytesAt(Idtr.Base - sizeof(UINTN)), sizeof(UINTN));
  return reinterpret_cast<EFI_PEI_SERVICES **>(Anchor);
}

EFI_BOOT_MODE QueryBootMode(VOID) {
  EFI_PEI_SERVICES **Services = GetPeiServicesFromIdt();
  EFI_BOOT_MODE BootMode = 0;
  // GetBootMode fails only for a NULL output pointer, which this call never passes.
  (*Services)->GetBootMode(const_cast<CONST EFI_PEI_SERVICES **>(Services), &BootMode);
  return BootMode;
}

UINT64 AddressOf(CONST VOID *Pointer) { return reinterpret_cast<UINTN>(Pointer); }

// On IA32 only addresses below 4 GiB reach here: the module's own buffers.
UINT8 *BytesAt(UINT64 Address) { return reinterpret_cast<UINT8 *>((UINTN)Address); }

VOID DebugTap(UINTN Level, CONST CHAR8 *Text, UINTN Length) {
  MachineDebugTap(Level, Text, Length);
}
