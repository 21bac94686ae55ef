// FIFO transport (TCG PC Client TIS 1.3 / PTP FIFO interface) at locality 0:
// carries one command to the TPM and brings its response back, 8-bit register
// accesses only, every wait a counted busy-wait. No state between calls.
#ifndef ZUL_TPM_TISFIFO_H_
#define ZUL_TPM_TISFIFO_H_

#include "ZulTxtTcgPeim/Platform/Uefi.h"

// A byte area handed to the transport: its address and its size in bytes.
struct TisBufferEntry {
  UINT64 Address;
  UINT64 Size;
};
static_assert(sizeof(TisBufferEntry) == 16, "TisBufferEntry layout");

EFI_STATUS TisRequestLocality(VOID);
// Response->Size is the capacity on entry and, after EFI_SUCCESS or
// EFI_BUFFER_TOO_SMALL, the count of bytes stored.
EFI_STATUS TisSendReceive(CONST TisBufferEntry *Command, TisBufferEntry *Response);
EFI_STATUS TisReleaseLocality(VOID);

#endif  // ZUL_TPM_TISFIFO_H_
