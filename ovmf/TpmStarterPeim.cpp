// Test PEIM of the OVMF scenarios: "something started the TPM before the
// module". QEMU re-initialises its TPM at every machine reset, so swtpm's own
// start-up flags do not survive to the firmware; this PEIM, dispatched before
// the module (its depex is the master boot mode PPI, which the platform
// installs before permanent memory; the module waits for the variable PPI and
// runs after memory), sends TPM2_Startup(CLEAR) itself over the Command Response Buffer interface
// as the TCG PC Client Platform TPM Profile lays it out, and writes the
// response code to the debug port. Built to PE32+ like the module.
#include "ZulTxtTcgPeim/Platform/PiPei.h"

namespace {

constexpr UINT64 TPM_BASE = 0xFED40000;
constexpr UINT64 TPM_LOC_STATE_0 = TPM_BASE + 0x00;
constexpr UINT64 TPM_LOC_CTRL_0 = TPM_BASE + 0x08;
constexpr UINT64 TPM_CRB_CTRL_REQ_0 = TPM_BASE + 0x40;
constexpr UINT64 TPM_CRB_CTRL_START_0 = TPM_BASE + 0x4C;
constexpr UINT64 TPM_CRB_DATA_BUFFER_0 = TPM_BASE + 0x80;
constexpr UINT32 LOC_STATE_ASSIGNED = 0x02;
constexpr UINT32 LOC_STATE_VALID = 0x80;
constexpr UINT32 LOC_CTRL_REQUEST = 0x01;
constexpr UINT32 LOC_CTRL_RELINQUISH = 0x02;
constexpr UINT32 CRB_REQ_CMD_READY = 0x01;
constexpr UINT32 CRB_REQ_GO_IDLE = 0x02;
constexpr UINT32 CRB_START = 0x01;
constexpr UINTN POLLS = 1000000;  // QEMU answers within a few polls

constexpr UINT8 Startup[12] = {0x80, 0x01, 0x00, 0x00, 0x00, 0x0C,
                               0x00, 0x00, 0x01, 0x44, 0x00, 0x00};
constexpr UINT16 DEBUG_PORT = 0x402;

UINT32 Read32(UINT64 Address) { return *reinterpret_cast<volatile UINT32 *>(Address); }
UINT8 Read8(UINT64 Address) { return *reinterpret_cast<volatile UINT8 *>(Address); }
VOID Write32(UINT64 Address, UINT32 Value) { *reinterpret_cast<volatile UINT32 *>(Address) = Value; }
VOID Write8(UINT64 Address, UINT8 Value) { *reinterpret_cast<volatile UINT8 *>(Address) = Value; }

BOOLEAN WaitFor(UINT64 Address, UINT32 Mask, UINT32 Value) {
  for (UINTN Poll = 0; Poll < POLLS; Poll++) {
    if ((Read32(Address) & Mask) == Value) {
      return TRUE;
    }
  }
  return FALSE;
}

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

// The response code of one TPM2_Startup(CLEAR), or 0xFFFFFFFF when the
// interface never got that far.
UINT32 SendStartup() {
  Write32(TPM_LOC_CTRL_0, LOC_CTRL_REQUEST);
  if (!WaitFor(TPM_LOC_STATE_0, LOC_STATE_ASSIGNED | LOC_STATE_VALID,
               LOC_STATE_ASSIGNED | LOC_STATE_VALID)) {
    return 0xFFFFFFFF;
  }
  UINT32 Code = 0xFFFFFFFF;
  Write32(TPM_CRB_CTRL_REQ_0, CRB_REQ_CMD_READY);
  if (WaitFor(TPM_CRB_CTRL_REQ_0, CRB_REQ_CMD_READY, 0)) {
    for (UINTN Index = 0; Index < sizeof(Startup); Index++) {
      Write8(TPM_CRB_DATA_BUFFER_0 + Index, Startup[Index]);
    }
    Write32(TPM_CRB_CTRL_START_0, CRB_START);
    if (WaitFor(TPM_CRB_CTRL_START_0, CRB_START, 0)) {
      Code = 0;
      for (UINTN Index = 6; Index < 10; Index++) {
        Code = (Code << 8) | Read8(TPM_CRB_DATA_BUFFER_0 + Index);
      }
    }
    Write32(TPM_CRB_CTRL_REQ_0, CRB_REQ_GO_IDLE);
  }
  Write32(TPM_LOC_CTRL_0, LOC_CTRL_RELINQUISH);
  return Code;
}

}  // namespace

extern "C" EFI_STATUS EFIAPI TpmStarterEntry(EFI_PEI_FILE_HANDLE FileHandle,
                                            CONST EFI_PEI_SERVICES **PeiServices) {
  (void)FileHandle;
  (void)PeiServices;
  UINT32 Code = SendStartup();
  WriteDebugPort("ZULMARK tpm-started-before rc=0x");
  WriteHex32(Code);
  WriteDebugPort("\n");
  return EFI_SUCCESS;
}
