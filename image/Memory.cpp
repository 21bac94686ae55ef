// The few C library routines the compilers emit calls to for block copies
// and clears (the Foundation's zeroing loop, struct copies in the image).
#include "ZulTxtTcgPeim/Platform/Uefi.h"

extern "C" {

// Works one byte at a time, so the buffers need no alignment and a zero length touches no memory.
// The plain copy runs upward and expects buffers that do not overlap; the move picks its direction
// so that overlap does no harm.
void *memcpy(void *Destination, const void *Source, UINTN Length) {
  UINT8 *To = static_cast<UINT8 *>(Destination);
  const UINT8 *From = static_cast<const UINT8 *>(Source);
  for (UINTN Index = 0; Index < Length; Index++) {
    To[Index] = From[Index];
  }
  return Destination;
}

void *memmove(void *Destination, const void *Source, UINTN Length) {
  UINT8 *To = static_cast<UINT8 *>(Destination);
  const UINT8 *From = static_cast<const UINT8 *>(Source);
  if (To < From) {
    for (UINTN Index = 0; Index < Length; Index++) {
      To[Index] = From[Index];
    }
  } else {
    // When the destination lies above the source, the last byte goes first, so overlapping source
    // bytes are read before they are overwritten. Index stops at 1 because an unsigned counter
    // cannot go below zero.
    for (UINTN Index = Length; Index > 0; Index--) {
      To[Index - 1] = From[Index - 1];
    }
  }
  return Destination;
}

void *memset(void *Destination, int Value, UINTN Length) {
  UINT8 *To = static_cast<UINT8 *>(Destination);
  for (UINTN Index = 0; Index < Length; Index++) {
    To[Index] = static_cast<UINT8>(Value);
  }
  return Destination;
}

int memcmp(const void *Left, const void *Right, UINTN Length) {
  const UINT8 *A = static_cast<const UINT8 *>(Left);
  const UINT8 *B = static_cast<const UINT8 *>(Right);
  for (UINTN Index = 0; Index < Length; Index++) {
    if (A[Index] != B[Index]) {
      // Bytes compare as unsigned, so 0x80 ranks above 0x7F.
      return A[Index] < B[Index] ? -1 : 1;
    }
  }
  return 0;
}

}  // extern "C"
