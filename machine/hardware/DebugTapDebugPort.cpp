// The debug tap of the test build: every byte of every formatted message goes
// out on I/O port 0x402, where QEMU's debug console listens when started with
// `-debugcon file:LOG -global isa-debugcon.iobase=0x402`. Never shipped: on a
// real board the port may belong to something else.
#include "ZulTxtTcgPeim/Platform/Machine.h"

namespace {
constexpr UINT16 DEBUG_PORT = 0x402;
}  // namespace

extern "C" VOID MachineDebugTap(UINTN Level, CONST CHAR8 *Text, UINTN Length) {
  (void)Level;  // the debug console shows text only
  for (UINTN Index = 0; Index < Length; Index++) {
    MachinePortOut8(DEBUG_PORT, static_cast<UINT8>(Text[Index]));
  }
}
