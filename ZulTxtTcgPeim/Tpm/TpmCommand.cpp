// The command exchange front end.
#include "ZulTxtTcgPeim/Tpm/TpmCommandInternal.h"

#include "ZulTxtTcgPeim/Diagnostics/DebugLog.h"
#include "ZulTxtTcgPeim/Platform/Primitives.h"
#include "ZulTxtTcgPeim/Tpm/Crb.h"
#include "ZulTxtTcgPeim/Tpm/TisFifo.h"
#include "ZulTxtTcgPeim/Tpm/TpmRegisters.h"

namespace {

BOOLEAN FifoInterfaceReported(UINT32 InterfaceId) {
  return (InterfaceId == TPM_INTERFACE_ID_NONE || InterfaceId == TPM_INTERFACE_ID_ALL_ONES ||
          (InterfaceId & TPM_INTERFACE_TYPE_MASK) == TPM_INTERFACE_TYPE_FIFO)
             ? TRUE
             : FALSE;
}

// A response is usable only when its header arrived whole and it claims no
// more bytes than the transfer delivered; otherwise the response code and
// the dump would come from bytes nothing wrote. Such a response is refused
// with EFI_DEVICE_ERROR, the CRB transport's own verdict on a response below
// 10 bytes, and without the transport's failure message: the transport did
// not fail.
BOOLEAN ResponseIsWhole(CONST UINT8 *Response, UINT64 Received) {
  if (Received < TPM_HEADER_SIZE) {
    return FALSE;
  }
  UINT32 Claimed = ReadHeaderField32(Response, TPM_HEADER_SIZE_OFFSET);
  return (Claimed >= TPM_HEADER_SIZE && Claimed <= Received) ? TRUE : FALSE;
}

}  // namespace

EFI_STATUS DetectTpmPresence(VOID) {
  return TpmAccessShowsNoTpm(RegRead8(TPM_ACCESS_0)) ? EFI_DEVICE_ERROR : EFI_SUCCESS;
}

UINT32 ReadHeaderField32(CONST UINT8 *Header, UINTN Offset) {
  UINT32 Field = 0;
  CopyBytes(reinterpret_cast<UINT8 *>(&Field), Header + Offset, sizeof(Field));
  return ReverseBytes32(Field);
}

VOID DumpTpmBuffer(UINTN Length, CONST UINT8 *Bytes) {
  if (Length == 0) {
    DebugLog(DBG_INFO, "\n");
    return;
  }
  for (UINTN Index = 0; Index < Length; Index++) {
    if (Index % 16 == 0) {
      DebugLog(DBG_INFO, "\n");
    }
    DebugLog(DBG_INFO, " %02x", Bytes[Index]);
  }
  DebugLog(DBG_INFO, "\n");
}

EFI_STATUS TpmTransmit(UINT32 CommandSize, CONST UINT8 *Command, UINT32 *ResponseSize,
                       UINT8 *Response) {
  if (EFI_ERROR(DetectTpmPresence())) {
    return EFI_DEVICE_ERROR;
  }
  BOOLEAN UseFifo = FifoInterfaceReported(RegRead32(TPM_INTERFACE_ID_0));

  DebugLog(DBG_INFO, "TPM Command Buffer:");
  DumpTpmBuffer(ReadHeaderField32(Command, TPM_HEADER_SIZE_OFFSET), Command);

  EFI_STATUS Status;
  EFI_STATUS Result = EFI_SUCCESS;
  UINT64 Received = 0;
  CONST CHAR8 *FailureMessage;
  if (UseFifo) {
    TisRequestLocality();  // a locality still held from a failed exchange is reused
    TisBufferEntry CommandEntry = {AddressOf(Command), CommandSize};
    TisBufferEntry ResponseEntry = {AddressOf(Response), *ResponseSize};
    Status = TisSendReceive(&CommandEntry, &ResponseEntry);
    FailureMessage = "TPM TIS communication Failed - %r\n";
    if (!EFI_ERROR(Status)) {
      Result = TisReleaseLocality();
      Received = ResponseEntry.Size;
    }
  } else {
    UINT32 Size = *ResponseSize;
    Status = CrbSendReceive(Command, CommandSize, Response, &Size);
    FailureMessage = "TPM PTP(CRB) communication Failed - %r\n";
    Received = Size;
  }
  if (EFI_ERROR(Status)) {
    DebugLog(DBG_INFO, FailureMessage, StatusSlot(Status));
    return Status;
  }
  // The transport did its part, but the TPM's answer cannot be used.
  if (Received > *ResponseSize || !ResponseIsWhole(Response, Received)) {
    return EFI_DEVICE_ERROR;
  }

  UINT32 HeaderSize = ReadHeaderField32(Response, TPM_HEADER_SIZE_OFFSET);
  DebugLog(DBG_INFO, "TPM Response Buffer:");
  DumpTpmBuffer(HeaderSize, Response);
  *ResponseSize = HeaderSize;
  return Result;
}

EFI_STATUS TpmSubmitCommand(CONST UINT8 *Command) {
  UINT8 Response[TPM_RESPONSE_BUFFER_SIZE];
  UINT32 ResponseSize = TPM_RESPONSE_BUFFER_SIZE;
  UINT32 CommandSize = ReadHeaderField32(Command, TPM_HEADER_SIZE_OFFSET);
  EFI_STATUS Status = TpmTransmit(CommandSize, Command, &ResponseSize, Response);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  UINT32 ResponseCode = ReadHeaderField32(Response, TPM_HEADER_CODE_OFFSET);
  if (ResponseCode == 0) {
    return Status;
  }
  return EFI_MAX_BIT | ResponseCode;
}
