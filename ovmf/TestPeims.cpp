// Test PEIMs of the OVMF scenarios, built like the module (PE32+ for the x64
// PEI volume, PE32 for the IA32 one), one image per entry point. What
// dispatches each is its firmware file's dependency expression
// (ovmf/CMakeLists.txt).
// Observers, each writing one line to the debug port (QEMU's isa-debugcon at
// 0x402) when the PEI core dispatches it:
// - SkipTpmStartupMarkerEntry's file depends on the Skip TPM Startup PPI, so
//   its line shows that the real PEI core saw that PPI installed;
// - DispatchMarkerEntry's file depends on the read-only variable PPI, as the
//   module's does, so its line shows that the core dispatches our files at
//   all and that the debug port is read: a missing first line then means a
//   missing PPI, not a missing file.
// Either built with a depex on a PPI nobody installs is a marker that is
// never satisfied: a control run shows that the runner then reports it.
// Other platform code:
// - TpmStarterEntry is "something started the TPM before the module". QEMU
//   re-initialises its TPM at every machine reset, so swtpm's own start-up
//   flags do not survive to the firmware. Its file depends on the master boot
//   mode PPI, which the platform installs before permanent memory (the module
//   waits for the variable PPI and runs after memory); it sends
//   TPM2_Startup(CLEAR) over the Command Response Buffer interface as the TCG
//   PC Client Platform TPM Profile lays it out and writes the response code.
// - StopperEntry ends the boot before the Shell (an ACPI soft-off), for the
//   control run whose Shell check must fail; ResumeStopperEntry does the same
//   on an S3 resume only (the boot mode the PEI core reports), so that the
//   guest never resumes.
// Wrong modules, each put in the module's place (same depex) by a control
// run: each installs the Skip TPM Startup PPI, as the module does, after TPM
// traffic that the runner must refuse, over the FIFO interface:
// - StartupStateDoubleEntry: TPM2_PCR_Read, then TPM2_Startup(STATE) on a
//   boot that is no S3 resume (CLEAR is due);
// - ReversedOrderDoubleEntry: the commands a TPM 1.2 boot gets, with the two
//   TPM 2.0 ones in reverse order (Startup before PCR_Read): a TPM 1.2 refuses
//   both alike, so only their order tells;
// - ClearAlwaysDoubleEntry: TPM2_PCR_Read, then TPM2_Startup(CLEAR) on every
//   boot, whatever the boot mode: right on a fresh boot, wrong on an S3 resume.
#include "ZulTxtTcgPeim/Platform/PeiDescriptors.h"
#include "facts/ByteOrder.h"
#include "facts/PlatformFacts.h"
#include "machine/hardware/X86Io.h"
#include "ZulTxtTcgPeim/Platform/PiPei.h"

namespace {

namespace fifo = zulfacts::fifo;
namespace crb = zulfacts::crb;

// A register of the TPM's locality-0 window (facts/PlatformFacts.h), as the
// address the instructions take.
constexpr UINTN Window(UINT64 Offset) { return (UINTN)(zulfacts::kTpmWindowBase + Offset); }

constexpr UINT16 DEBUG_PORT = 0x402;
constexpr UINTN POLLS = 1000000;  // QEMU answers within a few polls
constexpr UINTN MAX_RESPONSE = 4096;
constexpr UINT32 NO_RESPONSE = 0xFFFFFFFF;

// The ICH9 LPC bridge (bus 0, device 31, function 0) holds the ACPI I/O base
// in its configuration register 0x40; PM1 control is at base + 4, and
// SLP_EN with SLP_TYP 0 is QEMU's soft-off.
constexpr UINT32 LPC_PMBASE_CONFIG_ADDRESS = 0x80000000u | (31u << 11) | 0x40;
constexpr UINT16 PCI_CONFIG_ADDRESS_PORT = 0xCF8;
constexpr UINT16 PCI_CONFIG_DATA_PORT = 0xCFC;
constexpr UINT32 PMBASE_MASK = 0xFF80;
constexpr UINT16 PM1_CONTROL_OFFSET = 4;
constexpr UINT16 PM1_SOFT_OFF = 0x2000;

// The command images are facts/PlatformFacts.h's (PCR 0 of the SHA-1 and
// SHA-256 banks for the TPM 2.0 PCR read).
namespace tpm = zulfacts::tpm;
constexpr const UINT8 (&Tpm2StartupClear)[12] = tpm::kTpm20StartupClearCommand;
constexpr const UINT8 (&Tpm2StartupState)[12] = tpm::kTpm20StartupStateCommand;
constexpr const UINT8 (&Tpm2PcrRead)[26] = tpm::kTpm20PcrReadCommand;
constexpr const UINT8 (&Tpm12PcrRead)[14] = tpm::kTpm12PcrReadCommand;
constexpr const UINT8 (&Tpm12StartupClear)[12] = tpm::kTpm12StartupClearCommand;

VOID WriteDebugPort(CONST CHAR8 *Text) {
  for (UINTN Index = 0; Text[Index] != 0; Index++) {
    zulx86::Out8(DEBUG_PORT, static_cast<UINT8>(Text[Index]));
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

constexpr auto Read32 = zulx86::MmioRead32;
constexpr auto Read8 = zulx86::MmioRead8;
constexpr auto Write32 = zulx86::MmioWrite32;
constexpr auto Write8 = zulx86::MmioWrite8;

BOOLEAN WaitFor(UINTN Address, UINT32 Mask, UINT32 Value) {
  for (UINTN Poll = 0; Poll < POLLS; Poll++) {
    if ((Read32(Address) & Mask) == Value) {
      return TRUE;
    }
  }
  return FALSE;
}

BOOLEAN WaitFor8(UINTN Address, UINT8 Mask, UINT8 Value) {
  for (UINTN Poll = 0; Poll < POLLS; Poll++) {
    if ((Read8(Address) & Mask) == Value) {
      return TRUE;
    }
  }
  return FALSE;
}

using zulfacts::BigEndian32;

// The response code of one TPM2_Startup(CLEAR) over CRB at locality 0, or
// NO_RESPONSE when the interface never got that far.
UINT32 SendStartupClear() {
  constexpr UINT32 Granted = crb::kLocStateAssigned | crb::kLocStateRegValid;
  Write32(Window(crb::kLocCtrl), crb::kLocCtrlRequestAccess);
  if (!WaitFor(Window(crb::kLocState), Granted, Granted)) {
    return NO_RESPONSE;
  }
  UINT32 Code = NO_RESPONSE;
  Write32(Window(crb::kCtrlReq), crb::kCtrlReqCmdReady);
  if (WaitFor(Window(crb::kCtrlReq), crb::kCtrlReqCmdReady, 0)) {
    for (UINTN Index = 0; Index < sizeof(Tpm2StartupClear); Index++) {
      Write8(Window(crb::kDataBuffer) + Index, Tpm2StartupClear[Index]);
    }
    Write32(Window(crb::kCtrlStart), crb::kCtrlStartCommand);
    if (WaitFor(Window(crb::kCtrlStart), crb::kCtrlStartCommand, 0)) {
      UINT8 Header[10];
      for (UINTN Index = 0; Index < sizeof(Header); Index++) {
        Header[Index] = Read8(Window(crb::kDataBuffer) + Index);
      }
      Code = BigEndian32(Header + 6);
    }
    Write32(Window(crb::kCtrlReq), crb::kCtrlReqGoIdle);
  }
  Write32(Window(crb::kLocCtrl), crb::kLocCtrlRelinquish);
  return Code;
}

// One command over the FIFO interface at locality 0 (TCG PC Client Platform
// TPM Profile, FIFO protocol): the response is read out whole and dropped.
VOID FifoExchange(CONST UINT8 *Command, UINTN Size) {
  constexpr UINT8 Granted = fifo::kAccessValid | fifo::kAccessActiveLocality;
  constexpr UINT8 Answered = fifo::kStsValid | fifo::kStsDataAvail;
  Write8(Window(fifo::kAccess), fifo::kAccessRequestUse);
  if (!WaitFor8(Window(fifo::kAccess), Granted, Granted)) {
    return;
  }
  Write8(Window(fifo::kSts), fifo::kStsCommandReady);
  if (WaitFor8(Window(fifo::kSts), fifo::kStsCommandReady, fifo::kStsCommandReady)) {
    for (UINTN Index = 0; Index < Size; Index++) {
      Write8(Window(fifo::kDataFifo), Command[Index]);
    }
    Write8(Window(fifo::kSts), fifo::kStsGo);
    if (WaitFor8(Window(fifo::kSts), Answered, Answered)) {
      for (UINTN Index = 0; Index < MAX_RESPONSE && (Read8(Window(fifo::kSts)) & Answered) == Answered;
           Index++) {
        (void)Read8(Window(fifo::kDataFifo));
      }
    }
    Write8(Window(fifo::kSts), fifo::kStsCommandReady);
  }
  Write8(Window(fifo::kAccess), fifo::kAccessActiveLocality);  // relinquish
}

EFI_STATUS InstallSkipTpmStartupPpi(CONST EFI_PEI_SERVICES **PeiServices) {
  return (*PeiServices)->InstallPpi(PeiServices, &SkipTpmStartupPpiDescriptor);
}

UINT16 AcpiPmBase() {
  UINT32 Value;
  zulx86::Out32(PCI_CONFIG_ADDRESS_PORT, LPC_PMBASE_CONFIG_ADDRESS);
  Value = zulx86::In32(PCI_CONFIG_DATA_PORT);
  return static_cast<UINT16>(Value & PMBASE_MASK);
}

[[noreturn]] VOID PowerOff() {
  WriteDebugPort("ZULMARK stop\n");
  UINT16 Port = static_cast<UINT16>(AcpiPmBase() + PM1_CONTROL_OFFSET);
  zulx86::Out16(Port, PM1_SOFT_OFF);
  zulx86::HaltForever();  // the machine is off; should it not be, it stays stopped here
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

extern "C" EFI_STATUS EFIAPI StartupStateDoubleEntry(EFI_PEI_FILE_HANDLE FileHandle,
                                                    CONST EFI_PEI_SERVICES **PeiServices) {
  (void)FileHandle;
  FifoExchange(Tpm2PcrRead, sizeof(Tpm2PcrRead));
  FifoExchange(Tpm2StartupState, sizeof(Tpm2StartupState));
  return InstallSkipTpmStartupPpi(PeiServices);
}

extern "C" EFI_STATUS EFIAPI ReversedOrderDoubleEntry(EFI_PEI_FILE_HANDLE FileHandle,
                                                     CONST EFI_PEI_SERVICES **PeiServices) {
  (void)FileHandle;
  FifoExchange(Tpm2StartupClear, sizeof(Tpm2StartupClear));
  FifoExchange(Tpm2PcrRead, sizeof(Tpm2PcrRead));
  FifoExchange(Tpm12PcrRead, sizeof(Tpm12PcrRead));
  FifoExchange(Tpm12StartupClear, sizeof(Tpm12StartupClear));
  return InstallSkipTpmStartupPpi(PeiServices);
}

extern "C" EFI_STATUS EFIAPI ClearAlwaysDoubleEntry(EFI_PEI_FILE_HANDLE FileHandle,
                                                   CONST EFI_PEI_SERVICES **PeiServices) {
  (void)FileHandle;
  FifoExchange(Tpm2PcrRead, sizeof(Tpm2PcrRead));
  FifoExchange(Tpm2StartupClear, sizeof(Tpm2StartupClear));
  return InstallSkipTpmStartupPpi(PeiServices);
}

extern "C" EFI_STATUS EFIAPI StopperEntry(EFI_PEI_FILE_HANDLE FileHandle,
                                         CONST EFI_PEI_SERVICES **PeiServices) {
  (void)FileHandle;
  (void)PeiServices;
  PowerOff();
}

extern "C" EFI_STATUS EFIAPI ResumeStopperEntry(EFI_PEI_FILE_HANDLE FileHandle,
                                               CONST EFI_PEI_SERVICES **PeiServices) {
  (void)FileHandle;
  EFI_BOOT_MODE Mode = BOOT_WITH_FULL_CONFIGURATION;
  if (!EFI_ERROR((*PeiServices)->GetBootMode(PeiServices, &Mode)) && Mode == BOOT_ON_S3_RESUME) {
    PowerOff();
  }
  return EFI_SUCCESS;
}
