// The machine boundary on real hardware: volatile accesses and inline asm,
// the same source for x64 and IA32 (the instructions are those of both
// modes). The PEI phase runs identity-mapped, so a physical address is a
// pointer.
// The debug tap is not here: each build links the tap it wants
// (DebugTapNone.cpp or DebugTapDebugPort.cpp).
#include "ZulTxtTcgPeim/Platform/Machine.h"

extern "C" {

UINT8 MachineMmioRead8(UINTN Address) { return *reinterpret_cast<volatile UINT8 *>(Address); }
UINT16 MachineMmioRead16(UINTN Address) { return *reinterpret_cast<volatile UINT16 *>(Address); }
UINT32 MachineMmioRead32(UINTN Address) { return *reinterpret_cast<volatile UINT32 *>(Address); }
VOID MachineMmioWrite8(UINTN Address, UINT8 Value) {
  *reinterpret_cast<volatile UINT8 *>(Address) = Value;
}
VOID MachineMmioWrite16(UINTN Address, UINT16 Value) {
  *reinterpret_cast<volatile UINT16 *>(Address) = Value;
}
VOID MachineMmioWrite32(UINTN Address, UINT32 Value) {
  *reinterpret_cast<volatile UINT32 *>(Address) = Value;
}

UINT8 MachinePortIn8(UINT16 Port) {
  UINT8 Value;
  __asm__ __volatile__("inb %w1, %b0" : "=a"(Value) : "Nd"(Port));
  return Value;
}

VOID MachinePortOut8(UINT16 Port, UINT8 Value) {
  __asm__ __volatile__("outb %b0, %w1" : : "a"(Value), "Nd"(Port));
}

VOID MachineCpuid(UINT32 Leaf, UINT32 SubLeaf, UINT32 Registers[4]) {
  UINT32 Eax, Ebx, Ecx, Edx;
  __asm__ __volatile__("cpuid" : "=a"(Eax), "=b"(Ebx), "=c"(Ecx), "=d"(Edx) : "a"(Leaf), "c"(SubLeaf));
  Registers[0] = Eax;
  Registers[1] = Ebx;
  Registers[2] = Ecx;
  Registers[3] = Edx;
}

UINT64 MachineReadTsc(VOID) {
  UINT32 Low, High;
  __asm__ __volatile__("rdtsc" : "=a"(Low), "=d"(High));
  return (static_cast<UINT64>(High) << 32) | Low;
}

VOID MachinePause(VOID) { __asm__ __volatile__("pause" ::: "memory"); }

VOID MachineStoreIdtr(VOID *IdtrImage) {
  // SIDT stores the limit and a base as wide as the mode's addresses: 10
  // bytes in long mode, 6 in 32-bit protected mode.
  __asm__ __volatile__("sidt %0" : "=m"(*static_cast<UINT8(*)[2 + sizeof(UINTN)]>(IdtrImage)));
}

}  // extern "C"
