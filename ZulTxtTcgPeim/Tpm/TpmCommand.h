// The command exchange front end: one complete TPM command out, its response
// back, over whichever interface the TPM reports.
#ifndef ZUL_TPM_TPMCOMMAND_H_
#define ZUL_TPM_TPMCOMMAND_H_

#include "ZulTxtTcgPeim/Platform/Uefi.h"

// Sends a command image whose header holds its own size. EFI_SUCCESS only
// when the exchange worked and the TPM answered response code 0; a non-zero
// response code comes back as bit 63 plus the code.
EFI_STATUS TpmSubmitCommand(CONST UINT8 *Command);

// One read of TPM_ACCESS_0: EFI_SUCCESS when a TPM answers at the register
// window, EFI_DEVICE_ERROR when it reads 0x00 or 0xFF. The entry gate and
// every exchange ask this same question.
EFI_STATUS DetectTpmPresence(VOID);

#endif  // ZUL_TPM_TPMCOMMAND_H_
