// The machine boundary on real hardware: volatile accesses and inline asm
// (machine/hardware/X86Io.h), the same source for x64 and IA32.
// The debug tap is not here: each build links the tap it wants
// (DebugTapNone.cpp or DebugTapDebugPort.cpp).
#include "ZulTxtTcgPeim/Platform/Machine.h"
#include "machine/hardware/X86Io.h"

extern "C" {

UINT8 MachineMmioRead8(UINTN Address) { return zulx86::MmioRead8(Address); }
UINT16 MachineMmioRead16(UINTN Address) { return zulx86::MmioRead16(Address); }
UINT32 MachineMmioRead32(UINTN Address) { return zulx86::MmioRead32(Address); }
VOID MachineMmioWrite8(UINTN Address, UINT8 Value) { zulx86::MmioWrite8(Address, Value); }
VOID MachineMmioWrite16(UINTN Address, UINT16 Value) { zulx86::MmioWrite16(Address, Value); }
VOID MachineMmioWrite32(UINTN Address, UINT32 Value) { zulx86::MmioWrite32(Address, Value); }

UINT8 MachinePortIn8(UINT16 Port) { return zulx86::In8(Port); }

VOID MachinePortOut8(UINT16 Port, UINT8 Value) { zulx86::Out8(Port, Value); }

VOID MachineCpuid(UINT32 Leaf, UINT32 SubLeaf, UINT32 Registers[4]) {
  zulx86::Cpuid(Leaf, SubLeaf, Registers);
}

UINT64 MachineReadTsc(VOID) { return zulx86::ReadTsc(); }

VOID MachinePause(VOID) { zulx86::CpuPause(); }

VOID MachineStoreIdtr(VOID *IdtrImage) {
  // SIDT stores the limit and a base as wide as the mode's addresses: 10
  // bytes in long mode, 6 in 32-bit protected mode.
  __asm__ __volatile__("sidt %0" : "=m"(*static_cast<UINT8(*)[2 + sizeof(UINTN)]>(IdtrImage)));
}

}  // extern "C"
