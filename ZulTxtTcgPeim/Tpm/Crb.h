// The CRB transport (TCG PC Client Platform TPM Profile, Command Response
// Buffer interface): one command to the TPM at locality 0 and its response
// back, for discrete CRB parts and Intel PTT alike. The TPM's registers carry
// all state; nothing is kept between calls and locality 0 is never released.
#ifndef ZUL_TPM_CRB_H_
#define ZUL_TPM_CRB_H_

#include "ZulTxtTcgPeim/Platform/Uefi.h"

// Carries Command (CommandSize bytes) to the TPM and its response into
// Response. *ResponseSize holds the buffer's capacity (at least 12) on entry
// and the response's size on success. EFI_BAD_BUFFER_SIZE: the command does
// not fit the TPM's command buffer (nothing was written to it).
EFI_STATUS CrbSendReceive(CONST UINT8 *Command, UINT32 CommandSize, UINT8 *Response,
                          UINT32 *ResponseSize);

#endif  // ZUL_TPM_CRB_H_
