// The entry gate's and the startup sequence's own operations and constants,
// for the module's two top-level files and their tests.
#ifndef ZUL_ZULTXTTCGPEIMINTERNAL_H_
#define ZUL_ZULTXTTCGPEIMINTERNAL_H_

#include "ZulTxtTcgPeim/ZulTxtTcgPeim.h"

// Variables read by the entry point, and the byte tested in each.
constexpr UINTN SETUP_VARIABLE_SIZE = 1949;      // 0x79D
constexpr UINTN SETUP_ACTIVATION_OFFSET = 8;
constexpr UINTN CPU_SETUP_VARIABLE_SIZE = 622;   // 0x26E
constexpr UINTN CPU_SETUP_WAIT_BYPASS_OFFSET = 151;  // 0x97
constexpr UINTN TPM_ACCESS_VALID_PASSES = 750;
constexpr UINTN TPM_ACCESS_VALID_STALL_US = 1000;

BOOLEAN WaitForTpmAccessValid(VOID);

// Registered by the entry point; its notify function is OnMasterBootModeInstalled.
extern const EFI_PEI_NOTIFY_DESCRIPTOR MasterBootModeNotifyDescriptor;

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

#endif  // ZUL_ZULTXTTCGPEIMINTERNAL_H_
