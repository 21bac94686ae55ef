// The machine boundary on the simulated platform: every access and
// instruction goes to the current zulsim::Platform. Whatever is not CPUID,
// RDTSC or PAUSE tells the virtual CPU first that no busy-wait goes on.
#include "ZulTxtTcgPeim/Platform/Machine.h"
#include "sim/Platform.h"

using zulsim::Platform;

namespace {

zulsim::Bus &BusOutsideWaits() {
  Platform &platform = Platform::Current();
  platform.cpu().NoteOtherActivity();
  return platform.bus();
}

}  // namespace

extern "C" {

UINT8 MachineMmioRead8(UINTN Address) {
  return static_cast<UINT8>(BusOutsideWaits().ReadMmio(Address, 1));
}
UINT16 MachineMmioRead16(UINTN Address) {
  return static_cast<UINT16>(BusOutsideWaits().ReadMmio(Address, 2));
}
UINT32 MachineMmioRead32(UINTN Address) { return BusOutsideWaits().ReadMmio(Address, 4); }
VOID MachineMmioWrite8(UINTN Address, UINT8 Value) {
  BusOutsideWaits().WriteMmio(Address, 1, Value);
}
VOID MachineMmioWrite16(UINTN Address, UINT16 Value) {
  BusOutsideWaits().WriteMmio(Address, 2, Value);
}
VOID MachineMmioWrite32(UINTN Address, UINT32 Value) {
  BusOutsideWaits().WriteMmio(Address, 4, Value);
}
UINT8 MachinePortIn8(UINT16 Port) { return BusOutsideWaits().ReadPort(Port); }
VOID MachinePortOut8(UINT16 Port, UINT8 Value) { BusOutsideWaits().WritePort(Port, Value); }
VOID MachineCpuid(UINT32 Leaf, UINT32 SubLeaf, UINT32 Registers[4]) {
  Platform::Current().cpu().Cpuid(Leaf, SubLeaf, Registers);
}
UINT64 MachineReadTsc(VOID) { return Platform::Current().cpu().Rdtsc(); }
VOID MachinePause(VOID) { Platform::Current().cpu().Pause(); }
VOID MachineStoreIdtr(VOID *IdtrImage) {
  Platform::Current().cpu().NoteOtherActivity();
  Platform::Current().StoreIdtr(IdtrImage);
}
VOID MachineDebugTap(UINTN Level, CONST CHAR8 *Text, UINTN Length) {
  Platform::Current().cpu().NoteOtherActivity();
  Platform::Current().OnDebugTap(Level, Text, Length);
}

}  // extern "C"
