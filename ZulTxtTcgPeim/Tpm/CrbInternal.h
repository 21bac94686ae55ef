// The CRB transport's wait limits, response checks and inner steps, for the
// transport and its tests.
#ifndef ZUL_TPM_CRBINTERNAL_H_
#define ZUL_TPM_CRBINTERNAL_H_

#include "ZulTxtTcgPeim/Tpm/Crb.h"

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

#endif  // ZUL_TPM_CRBINTERNAL_H_
