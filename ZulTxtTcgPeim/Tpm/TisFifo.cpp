// FIFO transport (TCG PC Client TIS 1.3 / PTP FIFO interface), locality 0.
#include "ZulTxtTcgPeim/Tpm/TisFifoInternal.h"

#include "ZulTxtTcgPeim/Platform/Primitives.h"
#include "ZulTxtTcgPeim/Tpm/TpmRegisters.h"

// Moves one command into the TPM's FIFO and its response back out, polling registers with a delay
// before each poll. TisSendReceive drives the exchange: commandReady, the command bytes, go, the
// wait for dataAvail, the response bytes, then commandReady again. It does not request the
// locality itself, so TisRequestLocality has to succeed first, and TisReleaseLocality gives the
// locality up afterwards. Progress lives in the TPM's registers, and no variable outlasts a call.
VOID TisPollDelay(VOID) {
  for (UINT32 Index = 0; Index < TIS_POLL_STALLS; Index++) {
    StallMicroseconds(TIS_POLL_STALL_MICROSECONDS);
  }
}

// Returns the masked bits once the register reports itself valid. Zero has two meanings, bits
// clear or never valid in time, and the caller cannot tell them apart. The count drops before the
// register is read, so a limit of 4 would give four delays but only three looks; PollDelays
// receives the delays, not the looks.
UINT8 TisWaitValidAndTestCounted(UINTN Register, UINT8 Mask, UINT32 *PollDelays) {
  UINT32 Count = TIS_VALID_WAIT_POLLS;
  UINT32 Spent = 0;
  UINT8 Result = 0;
  for (;;) {
    TisPollDelay();
    Spent++;
    Count--;
    if (Count == 0) {
      break;
    }
    // Bit 7 (tpmRegValidSts / stsValid) says the other bits mean something.
    if ((RegRead8(Register) & 0x80) == 0) {
      continue;
    }
    Result = (UINT8)(RegRead8(Register) & Mask);
    break;
  }
  if (PollDelays != NULL) {
    *PollDelays = Spent;
  }
  return Result;
}

UINT8 TisWaitValidAndTest(UINTN Register, UINT8 Mask) {
  return TisWaitValidAndTestCounted(Register, Mask, NULL);
}

// Both bits must be set in the same read, so activeLocality is not believed while the register is
// still invalid.
BOOLEAN TisWaitActiveLocality(VOID) {
  CONST UINT8 Granted = TPM_ACCESS_ACTIVE_LOCALITY | TPM_ACCESS_VALID;
  for (UINT32 Pass = 0; Pass < TIS_LOCALITY_WAIT_POLLS; Pass++) {
    TisPollDelay();
    if ((RegRead8(TPM_ACCESS_0) & Granted) == Granted) {
      return TRUE;
    }
  }
  return FALSE;
}

// The count is joined from two byte reads: low 0x40 and high 0x01 give 0x0140, or 320 bytes. Zero
// means that no room or data was offered within the poll limit.
UINT16 TisReadBurstCount(VOID) {
  for (UINT32 Pass = 0; Pass < TIS_BURST_WAIT_POLLS; Pass++) {
    TisPollDelay();
    UINT8 Low = RegRead8(TPM_BURST_COUNT_LOW_0);
    UINT8 High = RegRead8(TPM_BURST_COUNT_HIGH_0);
    UINT16 Burst = (UINT16)(((UINT16)High << 8) | Low);
    if (Burst != 0) {
      return Burst;
    }
  }
  return 0;
}

EFI_STATUS TisRequestLocality(VOID) {
  if ((RegRead8(TPM_ACCESS_0) & TPM_ACCESS_ACTIVE_LOCALITY) != 0) {
    return EFI_SUCCESS;
  }
  RegWrite8(TPM_ACCESS_0, TPM_ACCESS_REQUEST_USE);
  return TisWaitActiveLocality() ? EFI_SUCCESS : EFI_NOT_READY;
}

// Needs the locality to be active already. Each attempt writes commandReady again and gets a full
// set of polls.
EFI_STATUS TisMakeCommandReady(VOID) {
  if (TisWaitValidAndTest(TPM_ACCESS_0, TPM_ACCESS_ACTIVE_LOCALITY) == 0) {
    return EFI_DEVICE_ERROR;
  }
  for (UINT32 Attempt = 0; Attempt < TIS_COMMAND_READY_ATTEMPTS; Attempt++) {
    RegWrite8(TPM_STS_0, TPM_STS_COMMAND_READY);
    UINT32 Count = TIS_COMMAND_READY_POLLS;
    UINT8 Status = 0;
    do {
      Count--;
      TisPollDelay();
      Status = RegRead8(TPM_STS_0);
    } while ((Status & TPM_STS_COMMAND_READY) == 0 && Count != 0);
    // Seen only on the last poll counts as not seen.
    if (Count != 0) {
      return EFI_SUCCESS;
    }
  }
  return EFI_TIMEOUT;
}

EFI_STATUS TisWriteFifo(CONST UINT8 *Data, UINT64 Size) {
  if (Size == 0) {
    return EFI_INVALID_PARAMETER;
  }
  if ((RegRead8(TPM_ACCESS_0) & TPM_ACCESS_ACTIVE_LOCALITY) == 0) {
    return EFI_ABORTED;
  }
  // All bytes but the last, a burst at a time; the last goes out on its own
  // so that Expect can be checked on both sides of it.
  UINT64 Index = 0;
  UINT16 Burst = 0;
  // With Size 10 and bursts of 8, the first burst carries bytes 0 to 7 and the second carries byte
  // 8, leaving byte 9 for the separate write below.
  while (Index < Size - 1) {
    Burst = TisReadBurstCount();
    if (Burst == 0) {
      return EFI_TIMEOUT;
    }
    while (Burst > 0 && Index < Size - 1) {
      RegWrite8(TPM_DATA_FIFO_0, Data[Index]);
      Index++;
      Burst--;
    }
  }
  // The last byte needs burst credit too. None is left when the final burst was used up exactly,
  // or when Size is 1 and the loop never ran.
  if (Burst == 0 && TisReadBurstCount() == 0) {
    return EFI_TIMEOUT;
  }
  // The TPM knows the length from the command header. Expect clear at this point means it wants
  // fewer bytes than Size; Expect still set after the last byte means it wants more.
  if (TisWaitValidAndTest(TPM_STS_0, TPM_STS_EXPECT) == 0) {
    return EFI_ABORTED;
  }
  RegWrite8(TPM_DATA_FIFO_0, Data[Size - 1]);
  if (TisWaitValidAndTest(TPM_STS_0, TPM_STS_EXPECT) != 0) {
    return EFI_ABORTED;
  }
  RegWrite8(TPM_STS_0, TPM_STS_GO);
  return EFI_SUCCESS;
}

// The unsigned subtraction gives the elapsed ticks even if the counter wraps. The limit is clamped
// to the largest value when the product would overflow.
BOOLEAN TisDataAvailTimeUp(UINT64 Start) {
  UINT64 Frequency = TscFrequencyFromCpuid();
  if (Frequency == 0) {
    Frequency = TIS_FASTEST_TSC_HZ;
  }
  UINT64 Limit = Frequency > ~0ULL / TIS_DATA_AVAIL_WAIT_SECONDS
                     ? ~0ULL
                     : MultU64x32(Frequency, TIS_DATA_AVAIL_WAIT_SECONDS);
  return ReadTimeStampCounter() - Start >= Limit ? TRUE : FALSE;
}

EFI_STATUS TisWaitDataAvail(VOID) {
  UINT64 Start = ReadTimeStampCounter();
  UINT32 Spent = 0;
  for (;;) {
    UINT32 Pass = 0;
    if (TisWaitValidAndTestCounted(TPM_STS_0, TPM_STS_DATA_AVAIL, &Pass) != 0) {
      return EFI_SUCCESS;
    }
    // Spent stops growing at its limit, so it cannot wrap while the time stamp counter is still
    // short of its own.
    if (Spent < TIS_DATA_AVAIL_WAIT_POLLS) {
      Spent += Pass;
    }
    // Poll delays last no time when leaf 0x15 gives no frequency: the
    // counter must show the nine seconds as well.
    if (Spent >= TIS_DATA_AVAIL_WAIT_POLLS && TisDataAvailTimeUp(Start)) {
      return EFI_TIMEOUT;
    }
  }
}

// Size is the capacity on entry and the number of bytes stored on return, but stays unchanged on
// EFI_TIMEOUT. The break inside the burst loop leaves only that loop; the outer loop then tests
// dataAvail again and ends the read.
EFI_STATUS TisReadFifo(UINT8 *Data, UINT64 *Size) {
  UINT64 Capacity = *Size;
  UINT64 Count = 0;
  while (Count < Capacity) {
    if (TisWaitValidAndTest(TPM_STS_0, TPM_STS_DATA_AVAIL) == 0) {
      break;
    }
    UINT16 Burst = TisReadBurstCount();
    if (Burst == 0) {
      return EFI_TIMEOUT;
    }
    for (; Burst > 0 && Count < Capacity; Burst--) {
      // The response ends where dataAvail clears, whatever its header says.
      if (TisWaitValidAndTest(TPM_STS_0, TPM_STS_DATA_AVAIL) == 0) {
        break;
      }
      Data[Count] = RegRead8(TPM_DATA_FIFO_0);
      Count++;
    }
  }
  *Size = Count;
  // Data still waiting here means the buffer filled up before the response ended.
  if (TisWaitValidAndTest(TPM_STS_0, TPM_STS_DATA_AVAIL) != 0) {
    return EFI_BUFFER_TOO_SMALL;
  }
  return EFI_SUCCESS;
}

// Response->Size is the buffer's capacity on entry. It is updated on success and on
// EFI_BUFFER_TOO_SMALL, where it counts the bytes stored, not the size needed.
EFI_STATUS TisSendReceive(CONST TisBufferEntry *Command, TisBufferEntry *Response) {
  if (Command == NULL || Response == NULL) {
    return EFI_INVALID_PARAMETER;
  }
  if (EFI_ERROR(TisMakeCommandReady())) {
    return EFI_DEVICE_ERROR;
  }
  // From here on every return sends the TPM back with commandReady.
  EFI_STATUS Status = TisWriteFifo(BytesAt(Command->Address), Command->Size);
  if (EFI_ERROR(Status)) {
    RegWrite8(TPM_STS_0, TPM_STS_COMMAND_READY);
    return Status;
  }
  Status = TisWaitDataAvail();
  if (EFI_ERROR(Status)) {
    RegWrite8(TPM_STS_0, TPM_STS_COMMAND_READY);
    return Status;
  }
  UINT64 Size = Response->Size;
  Status = TisReadFifo(BytesAt(Response->Address), &Size);
  if (Status == EFI_SUCCESS || Status == EFI_BUFFER_TOO_SMALL) {
    Response->Size = Size;
  }
  RegWrite8(TPM_STS_0, TPM_STS_COMMAND_READY);
  return Status;
}

EFI_STATUS TisReleaseLocality(VOID) {
  if (TisWaitValidAndTest(TPM_ACCESS_0, TPM_ACCESS_ACTIVE_LOCALITY) == 0) {
    return EFI_DEVICE_ERROR;
  }
  // Writing activeLocality relinquishes it.
  RegWrite8(TPM_ACCESS_0, TPM_ACCESS_ACTIVE_LOCALITY);
  if (TisWaitValidAndTest(TPM_ACCESS_0, TPM_ACCESS_ACTIVE_LOCALITY) == 0) {
    return EFI_SUCCESS;
  }
  UINT32 Count = TIS_RELEASE_WAIT_PASSES;
  do {
    TisPollDelay();
    Count--;
  } while (TisWaitValidAndTest(TPM_ACCESS_0, TPM_ACCESS_ACTIVE_LOCALITY) != 0 && Count != 0);
  // This fresh test decides the result rather than Count, so a release seen on the very last pass
  // still succeeds.
  if (TisWaitValidAndTest(TPM_ACCESS_0, TPM_ACCESS_ACTIVE_LOCALITY) != 0) {
    return EFI_DEVICE_ERROR;
  }
  return EFI_SUCCESS;
}
