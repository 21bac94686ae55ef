// The image's own port, MMIO and processor accesses. The image is the machine
// the module runs on, so it touches the hardware directly (the instructions of
// machine/hardware/X86Io.h) and never goes through the module's primitives.
#ifndef ZUL_IMAGE_IO_H_
#define ZUL_IMAGE_IO_H_

#include "ZulTxtTcgPeim/Platform/Uefi.h"
#include "machine/hardware/X86Io.h"

namespace zulimage {

using zulx86::CpuPause;
using zulx86::In16;
using zulx86::In32;
using zulx86::In8;
using zulx86::MmioWrite32;
using zulx86::MmioWrite8;
using zulx86::Out16;
using zulx86::Out32;
using zulx86::Out8;
inline UINT8 Mmio8(UINT64 Address) { return zulx86::MmioRead8(Address); }
inline UINT32 Mmio32(UINT64 Address) { return zulx86::MmioRead32(Address); }
inline UINT64 Rdtsc() { return zulx86::ReadTsc(); }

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
