// The image's own port, MMIO and processor accesses. The image is the machine
// the module runs on, so it touches the hardware directly and never goes
// through the module's primitives.
#ifndef ZUL_IMAGE_IO_H_
#define ZUL_IMAGE_IO_H_

#include "ZulTxtTcgPeim/Platform/Uefi.h"

namespace zulimage {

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

inline UINT8 Mmio8(UINT64 Address) { return *reinterpret_cast<volatile UINT8 *>(Address); }
inline UINT32 Mmio32(UINT64 Address) { return *reinterpret_cast<volatile UINT32 *>(Address); }
inline void MmioWrite8(UINT64 Address, UINT8 Value) {
  *reinterpret_cast<volatile UINT8 *>(Address) = Value;
}
inline void MmioWrite32(UINT64 Address, UINT32 Value) {
  *reinterpret_cast<volatile UINT32 *>(Address) = Value;
}

inline UINT64 Rdtsc() {
  UINT32 Low, High;
  __asm__ __volatile__("rdtsc" : "=a"(Low), "=d"(High));
  return (static_cast<UINT64>(High) << 32) | Low;
}
inline void CpuPause() { __asm__ __volatile__("pause" ::: "memory"); }

// A bound on a busy-wait. The TSC rate is not known here (QEMU reports no
// CPUID leaf 0x15), so the budget assumes a fast 4 GHz counter: a wait lasts
// at least as long as asked for, and QEMU's ~2.5 GHz makes it longer.
class Deadline {
 public:
  explicit Deadline(UINT64 Milliseconds) : End_(Rdtsc() + Milliseconds * 4000000ULL) {}
  bool Passed() const { return Rdtsc() > End_; }

 private:
  UINT64 End_;
};

// isa-debug-exit: QEMU exits with status 2 * code + 1.
constexpr UINT16 DEBUG_EXIT_PORT = 0xF4;
constexpr UINT8 EXIT_DONE = 0;   // QEMU status 1
constexpr UINT8 EXIT_FAULT = 1;  // QEMU status 3
[[noreturn]] void ExitQemu(UINT8 Code);

}  // namespace zulimage

#endif  // ZUL_IMAGE_IO_H_
