// ZulTxtTcgPeim: makes sure the TPM has executed Startup in the form the boot
// path needs, then installs the Skip TPM Startup PPI. These two functions are
// all the PEI Foundation sees of the module.
#ifndef ZUL_ZULTXTTCGPEIM_H_
#define ZUL_ZULTXTTCGPEIM_H_

#include "ZulTxtTcgPeim/Platform/PiPei.h"

extern "C" EFI_STATUS EFIAPI TxtTcgPeimEntryPoint(EFI_PEI_FILE_HANDLE FileHandle,
                                                 CONST EFI_PEI_SERVICES **PeiServices);

// Runs once the boot mode is known (master boot mode PPI installed).
EFI_STATUS EFIAPI OnMasterBootModeInstalled(EFI_PEI_SERVICES **PeiServices,
                                            EFI_PEI_NOTIFY_DESCRIPTOR *NotifyDescriptor,
                                            VOID *Ppi);

#endif  // ZUL_ZULTXTTCGPEIM_H_
