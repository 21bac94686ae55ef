// ZulTxtTcgPeim: makes sure the TPM has executed Startup in the form the boot
// path needs, then installs the Skip TPM Startup PPI.
#ifndef ZUL_ZULTXTTCGPEIM_H_
#define ZUL_ZULTXTTCGPEIM_H_

#include "ZulTxtTcgPeim/Platform/PiPei.h"

// Variables read by the entry point, and the byte tested in each.
constexpr UINTN SETUP_VARIABLE_SIZE = 1949;      // 0x79D
constexpr UINTN SETUP_ACTIVATION_OFFSET = 8;
constexpr UINTN CPU_SETUP_VARIABLE_SIZE = 622;   // 0x26E
constexpr UINTN CPU_SETUP_WAIT_BYPASS_OFFSET = 151;  // 0x97
constexpr UINTN TPM_ACCESS_VALID_PASSES = 750;
constexpr UINTN TPM_ACCESS_VALID_STALL_US = 1000;

// Debug levels passed to DebugLog.
constexpr UINTN DBG_INFO = 0x00000040;
constexpr UINTN DBG_ERROR = 0x80000000;

extern "C" EFI_STATUS EFIAPI TxtTcgPeimEntryPoint(EFI_PEI_FILE_HANDLE FileHandle,
                                                 CONST EFI_PEI_SERVICES **PeiServices);
EFI_STATUS DetectTpmPresence(VOID);
BOOLEAN WaitForTpmAccessValid(VOID);

// Runs once the boot mode is known (master boot mode PPI installed).
EFI_STATUS EFIAPI OnMasterBootModeInstalled(EFI_PEI_SERVICES **PeiServices,
                                            EFI_PEI_NOTIFY_DESCRIPTOR *NotifyDescriptor,
                                            VOID *Ppi);
EFI_STATUS RunTpm20Startup(EFI_PEI_SERVICES **PeiServices);
EFI_STATUS RunTpm12Startup(EFI_PEI_SERVICES **PeiServices);
BOOLEAN Tpm20NeedsStartup(VOID);
BOOLEAN Tpm12NeedsStartup(VOID);

// The fixed command images, big-endian.
extern const UINT8 Tpm12PcrReadCommand[14];
extern const UINT8 Tpm12StartupClearCommand[12];
extern const UINT8 Tpm12StartupStateCommand[12];
extern const UINT8 Tpm20PcrReadCommand[26];
extern const UINT8 Tpm20StartupClearCommand[12];
extern const UINT8 Tpm20StartupStateCommand[12];

#endif  // ZUL_ZULTXTTCGPEIM_H_
