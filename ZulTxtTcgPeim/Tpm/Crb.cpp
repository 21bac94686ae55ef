// The CRB transport: locality 0, the idle/ready cycle, the command and
// response buffer, START, and the response checks.
#include "ZulTxtTcgPeim/Tpm/CrbInternal.h"

#include "ZulTxtTcgPeim/Diagnostics/DebugLog.h"
#include "ZulTxtTcgPeim/Platform/Primitives.h"
#include "ZulTxtTcgPeim/Tpm/TpmRegisters.h"

namespace {

// Command and response share the start of the data buffer when the platform
// has not set up buffers of its own.
constexpr UINT32 CRB_BUFFER_ADDRESS = (UINT32)TPM_CRB_DATA_BUFFER_0;
constexpr UINT32 CRB_BUFFER_SIZE = TPM_CRB_DATA_BUFFER_SIZE;

constexpr UINT32 CRB_LOC_STATE_ZERO_MASK =
    TPM_LOC_STATE_LOC_ASSIGNED | TPM_LOC_STATE_ACTIVE_LOCALITY_MASK | TPM_LOC_STATE_REG_VALID;
constexpr UINT32 CRB_LOC_STATE_ZERO_ACTIVE = TPM_LOC_STATE_LOC_ASSIGNED | TPM_LOC_STATE_REG_VALID;
constexpr UINT32 PTT_LOC_STATE_MASK = TPM_LOC_STATE_LOC_ASSIGNED | TPM_LOC_STATE_ACTIVE_LOCALITY_MASK;

// TRUE when a PTT already holds locality 0 and the step must be skipped.
BOOLEAN PttHoldsLocality(BOOLEAN ForGoIdle) {
  BOOLEAN Assigned = FALSE;
  EFI_STATUS Status = PttLocalityCheck(ForGoIdle, &Assigned);
  return (Status == EFI_SUCCESS && Assigned) ? TRUE : FALSE;
}

}  // namespace

BOOLEAN CrbInterfacePresent(VOID) {
  UINT16 Low = RegRead16(TPM_INTERFACE_ID_0);
  UINT32 Id = RegRead32(TPM_INTERFACE_ID_0);
  if (Id == TPM_INTERFACE_ID_NONE || Id == TPM_INTERFACE_ID_ALL_ONES) {
    return FALSE;
  }
  return (Low & TPM_INTERFACE_CAP_CRB) != 0 ? TRUE : FALSE;
}

BOOLEAN CrbIdleBypassSupported(VOID) {
  return (RegRead32(TPM_INTERFACE_ID_0) & TPM_INTERFACE_CAP_CRB_IDLE_BYPASS) != 0 ? TRUE : FALSE;
}

BOOLEAN CrbLocalityZeroActive(VOID) {
  UINT32 State = RegRead32(TPM_LOC_STATE_0);
  return (State & CRB_LOC_STATE_ZERO_MASK) == CRB_LOC_STATE_ZERO_ACTIVE ? TRUE : FALSE;
}

CRB_IDLE_STATE CrbReadIdleState(VOID) {
  if ((RegRead32(TPM_CRB_CTRL_STS_0) & TPM_CRB_CTRL_STS_TPM_STATUS) != 0) {
    return CrbStateError;
  }
  if ((RegRead32(TPM_CRB_CTRL_STS_0) & TPM_CRB_CTRL_STS_TPM_IDLE) != 0) {
    return CrbStateIdle;
  }
  return CrbStateReady;
}

EFI_STATUS PttLocalityCheck(BOOLEAN ForGoIdle, BOOLEAN *Assigned) {
  if ((RegRead32(PTT_STATUS_REGISTER) & PTT_STATUS_PRESENT_MASK) != PTT_STATUS_PRESENT_MASK) {
    return EFI_NOT_FOUND;
  }
  // On S3 resume a PTT is sent to idle like any other TPM.
  if (ForGoIdle && QueryBootMode() == BOOT_ON_S3_RESUME) {
    return EFI_SUCCESS;
  }
  if ((RegRead32(TPM_LOC_STATE_0) & PTT_LOC_STATE_MASK) == TPM_LOC_STATE_LOC_ASSIGNED) {
    DebugLog(DBG_INFO, "PTT Locality already assigned\n");
    *Assigned = TRUE;
  }
  return EFI_SUCCESS;
}

EFI_STATUS CrbRequestLocality(VOID) {
  if (PttHoldsLocality(FALSE)) {
    return EFI_SUCCESS;
  }
  UINT32 Count = 0;
  while (!CrbLocalityZeroActive()) {
    RegWrite32(TPM_LOC_CTRL_0, TPM_LOC_CTRL_REQUEST_ACCESS);
    StallMicroseconds(CRB_STALL_US);
    Count++;
    if (Count == CRB_LOCALITY_WAIT_STEPS) {
      return EFI_DEVICE_ERROR;
    }
  }
  return EFI_SUCCESS;
}

EFI_STATUS CrbWaitStartClear(VOID) {
  // START reads non-zero until the TPM has completed the command.
  if (RegRead32(TPM_CRB_CTRL_START_0) == 0) {
    return EFI_SUCCESS;
  }
  UINT32 Count = 0;
  do {
    StallMicroseconds(CRB_STALL_US);
    if (Count == CRB_START_WAIT_STEPS) {
      return EFI_DEVICE_ERROR;
    }
    Count++;
  } while (RegRead32(TPM_CRB_CTRL_START_0) != 0);
  return Count == CRB_START_WAIT_STEPS ? EFI_DEVICE_ERROR : EFI_SUCCESS;
}

EFI_STATUS CrbCommandReady(VOID) {
  // Without idle bypass a TPM that already reads ready is left as it is.
  if (!CrbIdleBypassSupported() && CrbReadIdleState() == CrbStateReady) {
    return EFI_SUCCESS;
  }
  UINT32 Count = 0;
  for (;;) {
    RegWrite32(TPM_CRB_CTRL_REQ_0, TPM_CRB_CTRL_REQ_CMD_READY);
    StallMicroseconds(CRB_STALL_US);
    if (Count == CRB_READY_WAIT_STEPS) {
      return EFI_DEVICE_ERROR;
    }
    Count++;
    if (CrbReadIdleState() == CrbStateIdle) {
      continue;
    }
    // Bit 0 reads 1 until the TPM has acted on cmdReady.
    if ((RegRead32(TPM_CRB_CTRL_REQ_0) & TPM_CRB_CTRL_REQ_CMD_READY) != 0) {
      continue;
    }
    break;
  }
  return Count == CRB_READY_WAIT_STEPS ? EFI_DEVICE_ERROR : EFI_SUCCESS;
}

EFI_STATUS CrbGoIdle(VOID) {
  // A PTT holding locality 0 outside S3 resume stays ready.
  if (PttHoldsLocality(TRUE)) {
    return EFI_SUCCESS;
  }
  if (CrbReadIdleState() == CrbStateIdle) {
    return EFI_SUCCESS;
  }
  UINT32 Count = 0;
  do {
    RegWrite32(TPM_CRB_CTRL_REQ_0, TPM_CRB_CTRL_REQ_GO_IDLE);
    StallMicroseconds(CRB_STALL_US);
    if (Count == CRB_IDLE_WAIT_STEPS) {
      return EFI_DEVICE_ERROR;
    }
    Count++;
  } while (CrbReadIdleState() == CrbStateReady);
  return Count == CRB_IDLE_WAIT_STEPS ? EFI_DEVICE_ERROR : EFI_SUCCESS;
}

VOID CrbWriteBytes(UINT32 Address, UINT32 Count, CONST UINT8 *Buffer) {
  for (UINT32 Index = 0; Index < Count; Index++) {
    RegWrite8((UINTN)Address + Index, Buffer[Index]);
  }
}

VOID CrbReadBytes(UINT32 Address, UINT32 Count, UINT8 *Buffer) {
  for (UINT32 Index = 0; Index < Count; Index++) {
    Buffer[Index] = RegRead8((UINTN)Address + Index);
  }
}

EFI_STATUS CrbSendCommand(CONST UINT8 *Command, UINT32 CommandSize) {
  if (!CrbInterfacePresent()) {
    return EFI_UNSUPPORTED;
  }
  EFI_STATUS Status = CrbRequestLocality();
  if (EFI_ERROR(Status)) {
    return Status;
  }
  // Without idle bypass a ready TPM is cycled through idle before each command.
  if (!CrbIdleBypassSupported() && CrbReadIdleState() == CrbStateReady) {
    Status = CrbGoIdle();
    if (EFI_ERROR(Status)) {
      return Status;
    }
  }
  Status = CrbCommandReady();
  if (EFI_ERROR(Status)) {
    return Status;
  }
  if (RegRead32(TPM_CRB_CTRL_CMD_LADDR_0) == 0) {
    RegWrite32(TPM_CRB_CTRL_CMD_LADDR_0, CRB_BUFFER_ADDRESS);
    RegWrite32(TPM_CRB_CTRL_CMD_SIZE_0, CRB_BUFFER_SIZE);
    RegWrite32(TPM_CRB_CTRL_RSP_ADDR_0, CRB_BUFFER_ADDRESS);
    RegWrite32(TPM_CRB_CTRL_RSP_SIZE_0, CRB_BUFFER_SIZE);
  }
  UINT32 CommandAddress = RegRead32(TPM_CRB_CTRL_CMD_LADDR_0);
  if (CommandAddress == 0) {
    return EFI_ABORTED;
  }
  // A command longer than the TPM's command buffer would be written past it.
  if (CommandSize > RegRead32(TPM_CRB_CTRL_CMD_SIZE_0)) {
    return EFI_BAD_BUFFER_SIZE;
  }
  CrbWriteBytes(CommandAddress, CommandSize, Command);
  Status = CrbWaitStartClear();
  if (EFI_ERROR(Status)) {
    return Status;
  }
  RegWrite32(TPM_CRB_CTRL_START_0, TPM_CRB_CTRL_START_COMMAND);
  return EFI_SUCCESS;
}

EFI_STATUS CrbReceiveResponse(UINT8 *Response, UINT32 *ResponseSize) {
  if (!CrbInterfacePresent()) {
    return EFI_UNSUPPORTED;
  }
  UINT32 Capacity = *ResponseSize;
  // The header read alone fills 12 bytes of the caller's buffer.
  if (Capacity < CRB_RESPONSE_HEADER_READ) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_STATUS Status = CrbWaitStartClear();
  if (EFI_ERROR(Status)) {
    return Status;
  }
  UINT32 ResponseAddress = RegRead32(TPM_CRB_CTRL_RSP_ADDR_0);
  if (ResponseAddress == 0) {
    return EFI_ABORTED;
  }
  CrbReadBytes(ResponseAddress, CRB_RESPONSE_HEADER_READ, Response);

  UINT16 Tag = 0;
  CopyBytes(reinterpret_cast<UINT8 *>(&Tag), Response, sizeof(Tag));
  if (ReverseBytes16(Tag) == CRB_REFUSED_RESPONSE_TAG) {
    return EFI_DEVICE_ERROR;
  }
  UINT32 Size = 0;
  CopyBytes(reinterpret_cast<UINT8 *>(&Size), Response + sizeof(Tag), sizeof(Size));
  Size = ReverseBytes32(Size);
  *ResponseSize = Size;
  if (Size > RegRead32(TPM_CRB_CTRL_RSP_SIZE_0) || Size > Capacity) {
    return EFI_BUFFER_TOO_SMALL;
  }
  if (Size < CRB_RESPONSE_MINIMUM) {
    return EFI_DEVICE_ERROR;
  }
  CrbReadBytes(ResponseAddress, Size, Response);
  return CrbGoIdle();
}

EFI_STATUS CrbSendReceive(CONST UINT8 *Command, UINT32 CommandSize, UINT8 *Response,
                          UINT32 *ResponseSize) {
  if (Command == NULL || Response == NULL || CommandSize == 0) {
    return EFI_INVALID_PARAMETER;
  }
  // Refused before the TPM runs a command whose response could not be kept.
  if (ResponseSize == NULL || *ResponseSize < CRB_RESPONSE_HEADER_READ) {
    return EFI_INVALID_PARAMETER;
  }
  if (!CrbInterfacePresent()) {
    return EFI_UNSUPPORTED;
  }
  EFI_STATUS Status = CrbSendCommand(Command, CommandSize);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  return CrbReceiveResponse(Response, ResponseSize);
}
