// The front end's own steps, and the TPM command and response header, for the
// front end and its tests.
#ifndef ZUL_TPM_TPMCOMMANDINTERNAL_H_
#define ZUL_TPM_TPMCOMMANDINTERNAL_H_

#include "ZulTxtTcgPeim/Tpm/TpmCommand.h"

// TPM 1.2 and TPM 2.0 command and response header, all fields big-endian.
constexpr UINTN TPM_HEADER_SIZE = 10;
constexpr UINTN TPM_HEADER_SIZE_OFFSET = 2;  // commandSize / responseSize / paramSize
constexpr UINTN TPM_HEADER_CODE_OFFSET = 6;  // commandCode / responseCode / ordinal / returnCode
constexpr UINT32 TPM_RESPONSE_BUFFER_SIZE = 1024;

EFI_STATUS TpmTransmit(UINT32 CommandSize, CONST UINT8 *Command, UINT32 *ResponseSize,
                       UINT8 *Response);

VOID DumpTpmBuffer(UINTN Length, CONST UINT8 *Bytes);

// A big-endian 32-bit header field.
UINT32 ReadHeaderField32(CONST UINT8 *Header, UINTN Offset);

#endif  // ZUL_TPM_TPMCOMMANDINTERNAL_H_
