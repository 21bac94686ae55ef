// Test PEIMs of the OVMF scenarios, built to PE32+ like the module, one image
// per entry point. Each writes one line to the debug port (QEMU's
// isa-debugcon at 0x402) when the PEI core dispatches it; what dispatches it
// is its firmware file's dependency expression (ovmf/CMakeLists.txt):
// - SkipTpmStartupMarkerEntry's file depends on the Skip TPM Startup PPI, so
//   its line shows that the real PEI core saw that PPI installed;
// - DispatchMarkerEntry's file depends on the read-only variable PPI, as the
//   module's does, so its line shows that the core dispatches our files at
//   all and that the debug port is read: a missing first line then means a
//   missing PPI, not a missing file;
// - TpmStarterEntry is "something started the TPM before the module". QEMU
//   re-initialises its TPM at every machine reset, so swtpm's own start-up
//   flags do not survive to the firmware. Its file depends on the master boot
//   mode PPI, which the platform installs before permanent memory (the module
//   waits for the variable PPI and runs after memory); it sends
//   TPM2_Startup(CLEAR) over the Command Response Buffer interface as the TCG
//   PC Client Platform TPM Profile lays it out and writes the response code.
#include "ZulTxtTcgPeim/Platform/PiPei.h"
#include "ZulTxtTcgPeim/Tpm/TpmRegisters.h"

namespace {

constexpr UINT16 DEBUG_PORT = 0x402;
constexpr UINTN POLLS = 1000000;  // QEMU answers within a few polls
constexpr UINT32 NO_RESPONSE = 0xFFFFFFFF;
constexpr UINT32 LOC_CTRL_RELINQUISH = 2;  // TPM_LOC_CTRL_x.relinquish
constexpr UINT8 Tpm2StartupClear[12] = {0x80, 0x01, 0x00, 0x00, 0x00, 0x0C,
                                        0x00, 0x00, 0x01, 0x44, 0x00, 0x00};

VOID WriteDebugPort(CONST CHAR8 *Text) {
  for (UINTN Index = 0; Text[Index] != 0; Index++) {
    __asm__ __volatile__("outb %b0, %w1" : : "a"(Text[Index]), "Nd"(DEBUG_PORT));
  }
}

VOID WriteHex32(UINT32 Value) {
  CHAR8 Text[9];
  for (UINTN Index = 0; Index < 8; Index++) {
    UINT32 Digit = (Value >> (28 - 4 * Index)) & 0xF;
    Text[Index] = static_cast<CHAR8>(Digit < 10 ? '0' + Digit : 'A' + Digit - 10);
  }
  Text[8] = 0;
  WriteDebugPort(Text);
}

UINT32 Read32(UINTN Address) { return *reinterpret_cast<volatile UINT32 *>(Address); }
UINT8 Read8(UINTN Address) { return *reinterpret_cast<volatile UINT8 *>(Address); }
VOID Write32(UINTN Address, UINT32 Value) { *reinterpret_cast<volatile UINT32 *>(Address) = Value; }
VOID Write8(UINTN Address, UINT8 Value) { *reinterpret_cast<volatile UINT8 *>(Address) = Value; }

BOOLEAN WaitFor(UINTN Address, UINT32 Mask, UINT32 Value) {
  for (UINTN Poll = 0; Poll < POLLS; Poll++) {
    if ((Read32(Address) & Mask) == Value) {
      return TRUE;
    }
  }
  return FALSE;
}

// The response code of one TPM2_Startup(CLEAR) over CRB at locality 0, or
// NO_RESPONSE when the interface never got that far.
UINT32 SendStartupClear() {
  constexpr UINT32 Granted = TPM_LOC_STATE_LOC_ASSIGNED | TPM_LOC_STATE_REG_VALID;
  Write32(TPM_LOC_CTRL_0, TPM_LOC_CTRL_REQUEST_ACCESS);
  if (!WaitFor(TPM_LOC_STATE_0, Granted, Granted)) {
    return NO_RESPONSE;
  }
  UINT32 Code = NO_RESPONSE;
  Write32(TPM_CRB_CTRL_REQ_0, TPM_CRB_CTRL_REQ_CMD_READY);
  if (WaitFor(TPM_CRB_CTRL_REQ_0, TPM_CRB_CTRL_REQ_CMD_READY, 0)) {
    for (UINTN Index = 0; Index < sizeof(Tpm2StartupClear); Index++) {
      Write8(TPM_CRB_DATA_BUFFER_0 + Index, Tpm2StartupClear[Index]);
    }
    Write32(TPM_CRB_CTRL_START_0, TPM_CRB_CTRL_START_COMMAND);
    if (WaitFor(TPM_CRB_CTRL_START_0, TPM_CRB_CTRL_START_COMMAND, 0)) {
      Code = 0;
      for (UINTN Index = 6; Index < 10; Index++) {  // big-endian response code
        Code = (Code << 8) | Read8(TPM_CRB_DATA_BUFFER_0 + Index);
      }
    }
    Write32(TPM_CRB_CTRL_REQ_0, TPM_CRB_CTRL_REQ_GO_IDLE);
  }
  Write32(TPM_LOC_CTRL_0, LOC_CTRL_RELINQUISH);
  return Code;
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

extern "C" EFI_STATUS EFIAPI TpmStarterEntry(EFI_PEI_FILE_HANDLE FileHandle,
                                            CONST EFI_PEI_SERVICES **PeiServices) {
  (void)FileHandle;
  (void)PeiServices;
  UINT32 Code = SendStartupClear();
  WriteDebugPort("ZULMARK tpm-started-before rc=0x");
  WriteHex32(Code);
  WriteDebugPort("\n");
  return EFI_SUCCESS;
}
