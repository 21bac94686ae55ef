// Register, port, processor and timing primitives: the bottom layer of the
// module. Nothing here keeps state between calls.
#ifndef ZUL_PLATFORM_PRIMITIVES_H_
#define ZUL_PLATFORM_PRIMITIVES_H_

#include "ZulTxtTcgPeim/Platform/PiPei.h"

// The image SIDT stores: the limit, then the base, an address wide: 10 bytes
// on x64, 6 on IA32.
struct __attribute__((packed)) IDTR_IMAGE {
  UINT16 Limit;
  UINTN Base;
};
static_assert(sizeof(IDTR_IMAGE) == 2 + sizeof(UINTN), "IDTR image layout");

constexpr UINT64 DEFAULT_CRYSTAL_HZ = 24000000;  // 0x016E3600
constexpr UINT32 MICROSECONDS_PER_SECOND = 1000000;
constexpr UINT32 CPUID_TSC_LEAF = 0x15;

BOOLEAN AccessFilterAllows(VOID);
BOOLEAN AlternateAccessPathActive(VOID);

UINT8 RegRead8(UINTN Address);
UINT16 RegRead16(UINTN Address);
UINT32 RegRead32(UINTN Address);
UINT8 RegWrite8(UINTN Address, UINT8 Value);
UINT32 RegWrite32(UINTN Address, UINT32 Value);
UINT8 PortRead8(UINT16 Port);
UINT8 PortWrite8(UINT16 Port, UINT8 Value);

UINT16 ReverseBytes16(UINT16 Value);
UINT32 ReverseBytes32(UINT32 Value);
UINT8 *CopyBytes(UINT8 *Destination, CONST UINT8 *Source, UINTN Length);

VOID PauseProcessor(VOID);
UINT64 ReadTimeStampCounter(VOID);
UINT32 QueryCpuid(UINT32 Leaf, UINT32 *Eax, UINT32 *Ebx, UINT32 *Ecx, UINT32 *Edx);
VOID ReadIdtRegister(IDTR_IMAGE *Idtr);

UINT64 TscFrequencyFromCpuid(VOID);
VOID WaitTscTicks(UINT64 Ticks);
UINTN StallMicroseconds(UINTN Microseconds);

EFI_PEI_SERVICES **GetPeiServicesFromIdt(VOID);
EFI_BOOT_MODE QueryBootMode(VOID);

UINT64 MultU64x32(UINT64 Multiplicand, UINT32 Multiplier);
UINT64 MultU64x64(UINT64 Multiplicand, UINT64 Multiplier);
UINT64 DivU64x32(UINT64 Dividend, UINT32 Divisor);
UINT64 DivRemU64ByU32(UINT64 Dividend, UINT32 Divisor, UINT32 *Remainder);

// Buffers travel through some interfaces as 64-bit addresses (TisBufferEntry,
// the formatter's argument slots). These two are the only conversions between
// an address and a pointer outside the machine boundary.
UINT64 AddressOf(CONST VOID *Pointer);
UINT8 *BytesAt(UINT64 Address);

// Hands a formatted debug message and its level to the machine's debug tap.
VOID DebugTap(UINTN Level, CONST CHAR8 *Text, UINTN Length);

#endif  // ZUL_PLATFORM_PRIMITIVES_H_
