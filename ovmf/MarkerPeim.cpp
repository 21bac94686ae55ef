// Test PEIMs of the OVMF scenarios, built to PE32+ like the module. Each
// writes one line to the debug port (QEMU's isa-debugcon at 0x402) when the
// PEI core dispatches it; what dispatches it is its dependency expression:
// - SkipTpmStartupMarkerEntry's file depends on the Skip TPM Startup PPI, so
//   its line shows that the real PEI core saw that PPI installed;
// - DispatchMarkerEntry's file depends on the read-only variable PPI, as the
//   module's does, so its line shows that the core dispatches our files at
//   all and that the debug port is read: a missing first line then means a
//   missing PPI, not a missing file.
#include "ZulTxtTcgPeim/Platform/PiPei.h"

namespace {

constexpr UINT16 DEBUG_PORT = 0x402;

VOID WriteDebugPort(CONST CHAR8 *Text) {
  for (UINTN Index = 0; Text[Index] != 0; Index++) {
    __asm__ __volatile__("outb %b0, %w1" : : "a"(Text[Index]), "Nd"(DEBUG_PORT));
  }
}

}  // namespace

extern "C" EFI_STATUS EFIAPI SkipTpmStartupMarkerEntry(EFI_PEI_FILE_HANDLE FileHandle,
                                                      CONST EFI_PEI_SERVICES **PeiServices) {
  (void)FileHandle;
  (void)PeiServices;
  WriteDebugPort("ZULMARK skip-tpm-startup-ppi\n");
  return EFI_SUCCESS;
}

extern "C" EFI_STATUS EFIAPI DispatchMarkerEntry(EFI_PEI_FILE_HANDLE FileHandle,
                                                CONST EFI_PEI_SERVICES **PeiServices) {
  (void)FileHandle;
  (void)PeiServices;
  WriteDebugPort("ZULMARK dispatch\n");
  return EFI_SUCCESS;
}
