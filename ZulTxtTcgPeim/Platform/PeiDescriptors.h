// The GUIDs this module names to the PEI Foundation, and the descriptor of
// the interface-less Skip TPM Startup PPI.
#ifndef ZUL_PLATFORM_PEIDESCRIPTORS_H_
#define ZUL_PLATFORM_PEIDESCRIPTORS_H_

#include "ZulTxtTcgPeim/Platform/PiPei.h"

extern const EFI_GUID gEfiPeiReadOnlyVariable2PpiGuid;  // 2AB86EF5-ECB5-4134-B556-3854CA1FE1B4
extern const EFI_GUID gEfiPeiMasterBootModePpiGuid;     // 7408D748-FC8C-4EE6-9288-C4BEC092A410
extern const EFI_GUID SkipTpmStartupPpiGuid;            // 6EE1B483-A9B8-4EAF-9AE1-3B28C5CFF36B
extern const EFI_GUID SetupVariableGuid;                // EC87D643-EBA4-4BB5-A1E5-3F3E36B20DA9
extern const EFI_GUID CpuSetupVariableGuid;             // 75E3088B-88BB-490F-AA29-FAA83244E8E3

extern const EFI_PEI_PPI_DESCRIPTOR SkipTpmStartupPpiDescriptor;

#endif  // ZUL_PLATFORM_PEIDESCRIPTORS_H_
