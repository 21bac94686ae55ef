// The CRB transport (TCG PC Client Platform TPM Profile, Command Response
// Buffer interface): one command to the TPM at locality 0 and its response
// back, for discrete CRB parts and Intel PTT alike. The TPM's registers carry
// all state; nothing is kept between calls and locality 0 is never released.
#ifndef ZUL_TPM_CRB_H_
#define ZUL_TPM_CRB_H_

#include "ZulTxtTcgPeim/Platform/Uefi.h"

// Every wait step is one 50 us stall; these are the step limits.
constexpr UINTN CRB_STALL_US = 50;
constexpr UINT32 CRB_LOCALITY_WAIT_STEPS = 15000;   // 0.75 s
constexpr UINT32 CRB_READY_WAIT_STEPS = 15000;      // 0.75 s
constexpr UINT32 CRB_IDLE_WAIT_STEPS = 15000;       // 0.75 s
constexpr UINT32 CRB_START_WAIT_STEPS = 1200000;    // 60 s

// The header (10 bytes) and the two bytes after it are read first.
constexpr UINT32 CRB_RESPONSE_HEADER_READ = 12;
constexpr UINT32 CRB_RESPONSE_MINIMUM = 10;
constexpr UINT16 CRB_REFUSED_RESPONSE_TAG = 0x00C4;

enum CRB_IDLE_STATE { CrbStateError, CrbStateIdle, CrbStateReady };

// Carries Command (CommandSize bytes) to the TPM and its response into
// Response. *ResponseSize holds the buffer's capacity (at least 12) on entry
// and the response's size on success. EFI_BAD_BUFFER_SIZE: the command does
// not fit the TPM's command buffer (nothing was written to it).
EFI_STATUS CrbSendReceive(CONST UINT8 *Command, UINT32 CommandSize, UINT8 *Response,
                          UINT32 *ResponseSize);

// The halves of an exchange and the steps they are made of.
EFI_STATUS CrbSendCommand(CONST UINT8 *Command, UINT32 CommandSize);
EFI_STATUS CrbReceiveResponse(UINT8 *Response, UINT32 *ResponseSize);

BOOLEAN CrbInterfacePresent(VOID);
BOOLEAN CrbIdleBypassSupported(VOID);
BOOLEAN CrbLocalityZeroActive(VOID);
CRB_IDLE_STATE CrbReadIdleState(VOID);
EFI_STATUS PttLocalityCheck(BOOLEAN ForGoIdle, BOOLEAN *Assigned);

EFI_STATUS CrbRequestLocality(VOID);
EFI_STATUS CrbCommandReady(VOID);
EFI_STATUS CrbGoIdle(VOID);
EFI_STATUS CrbWaitStartClear(VOID);

// One 8-bit register access per byte, lowest address first.
VOID CrbWriteBytes(UINT32 Address, UINT32 Count, CONST UINT8 *Buffer);
VOID CrbReadBytes(UINT32 Address, UINT32 Count, UINT8 *Buffer);

#endif  // ZUL_TPM_CRB_H_
