// The machine boundary: one function per raw access or instruction the module
// needs. Only the primitives in this directory call these. The backend is
// chosen by linking: machine/hardware executes the instructions, machine/sim
// forwards them to the simulated platform.
#ifndef ZUL_PLATFORM_MACHINE_H_
#define ZUL_PLATFORM_MACHINE_H_

#include "ZulTxtTcgPeim/Platform/Uefi.h"

extern "C" {

UINT8 MachineMmioRead8(UINTN Address);
UINT16 MachineMmioRead16(UINTN Address);
UINT32 MachineMmioRead32(UINTN Address);
VOID MachineMmioWrite8(UINTN Address, UINT8 Value);
VOID MachineMmioWrite16(UINTN Address, UINT16 Value);
VOID MachineMmioWrite32(UINTN Address, UINT32 Value);

UINT8 MachinePortIn8(UINT16 Port);
VOID MachinePortOut8(UINT16 Port, UINT8 Value);

// CPUID with EAX = Leaf and ECX = SubLeaf; Registers receives EAX, EBX, ECX, EDX.
VOID MachineCpuid(UINT32 Leaf, UINT32 SubLeaf, UINT32 Registers[4]);
UINT64 MachineReadTsc(VOID);
VOID MachinePause(VOID);
// SIDT into its image: limit (2 bytes), then base (8 bytes on x64, 4 on IA32).
VOID MachineStoreIdtr(VOID *IdtrImage);

// Hands one formatted debug message, with the level it was logged at, to
// whoever watches the machine. Real hardware has nobody watching: the
// hardware backend drops it.
VOID MachineDebugTap(UINTN Level, CONST CHAR8 *Text, UINTN Length);

}  // extern "C"

#endif  // ZUL_PLATFORM_MACHINE_H_
