// Port, MMIO and processor instructions of x86, once for everything
// freestanding that touches the hardware itself: the module's hardware machine
// backend (x64 and IA32), the bare-metal image (x64) and the test PEIMs (x64
// and IA32). The instructions are those of both modes. The PEI phase and the
// image run identity-mapped, so a physical address is a pointer.
#ifndef ZUL_MACHINE_HARDWARE_X86IO_H_
#define ZUL_MACHINE_HARDWARE_X86IO_H_

#include "ZulTxtTcgPeim/Platform/Uefi.h"

namespace zulx86 {

inline UINT8 In8(UINT16 Port) {
  UINT8 Value;
  __asm__ __volatile__("inb %w1, %b0" : "=a"(Value) : "Nd"(Port));
  return Value;
}
inline void Out8(UINT16 Port, UINT8 Value) {
  __asm__ __volatile__("outb %b0, %w1" : : "a"(Value), "Nd"(Port));
}
inline UINT16 In16(UINT16 Port) {
  UINT16 Value;
  __asm__ __volatile__("inw %w1, %w0" : "=a"(Value) : "Nd"(Port));
  return Value;
}
inline void Out16(UINT16 Port, UINT16 Value) {
  __asm__ __volatile__("outw %w0, %w1" : : "a"(Value), "Nd"(Port));
}
inline UINT32 In32(UINT16 Port) {
  UINT32 Value;
  __asm__ __volatile__("inl %w1, %0" : "=a"(Value) : "Nd"(Port));
  return Value;
}
inline void Out32(UINT16 Port, UINT32 Value) {
  __asm__ __volatile__("outl %0, %w1" : : "a"(Value), "Nd"(Port));
}

inline UINT8 MmioRead8(UINTN Address) { return *reinterpret_cast<volatile UINT8 *>(Address); }
inline UINT16 MmioRead16(UINTN Address) { return *reinterpret_cast<volatile UINT16 *>(Address); }
inline UINT32 MmioRead32(UINTN Address) { return *reinterpret_cast<volatile UINT32 *>(Address); }
inline void MmioWrite8(UINTN Address, UINT8 Value) {
  *reinterpret_cast<volatile UINT8 *>(Address) = Value;
}
inline void MmioWrite16(UINTN Address, UINT16 Value) {
  *reinterpret_cast<volatile UINT16 *>(Address) = Value;
}
inline void MmioWrite32(UINTN Address, UINT32 Value) {
  *reinterpret_cast<volatile UINT32 *>(Address) = Value;
}

inline void Cpuid(UINT32 Leaf, UINT32 SubLeaf, UINT32 Registers[4]) {
  UINT32 Eax, Ebx, Ecx, Edx;
  __asm__ __volatile__("cpuid" : "=a"(Eax), "=b"(Ebx), "=c"(Ecx), "=d"(Edx) : "a"(Leaf), "c"(SubLeaf));
  Registers[0] = Eax;
  Registers[1] = Ebx;
  Registers[2] = Ecx;
  Registers[3] = Edx;
}

inline UINT64 ReadTsc() {
  UINT32 Low, High;
  __asm__ __volatile__("rdtsc" : "=a"(Low), "=d"(High));
  return (static_cast<UINT64>(High) << 32) | Low;
}

inline void CpuPause() { __asm__ __volatile__("pause" ::: "memory"); }

// Interrupts off and the processor halted, for good.
[[noreturn]] inline void HaltForever() {
  for (;;) {
    __asm__ __volatile__("cli; hlt");
  }
}

}  // namespace zulx86

#endif  // ZUL_MACHINE_HARDWARE_X86IO_H_
