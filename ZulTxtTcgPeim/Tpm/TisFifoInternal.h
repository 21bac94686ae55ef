// The FIFO transport's wait limits and inner steps, for the transport and its
// tests.
#ifndef ZUL_TPM_TISFIFOINTERNAL_H_
#define ZUL_TPM_TISFIFOINTERNAL_H_

#include "ZulTxtTcgPeim/Tpm/TisFifo.h"

// Wait limits, each counted in poll delays (TisPollDelay) or passes.
constexpr UINTN TIS_POLL_STALL_MICROSECONDS = 30;
constexpr UINT32 TIS_POLL_STALLS = 5;                // 150 us per poll delay
constexpr UINT32 TIS_VALID_WAIT_POLLS = 30000;       // 4.5 s
constexpr UINT32 TIS_LOCALITY_WAIT_POLLS = 30000;
constexpr UINT32 TIS_BURST_WAIT_POLLS = 7500;        // 1.125 s
constexpr UINT32 TIS_RELEASE_WAIT_PASSES = 7500;
constexpr UINT32 TIS_COMMAND_READY_POLLS = 30000;
constexpr UINT32 TIS_COMMAND_READY_ATTEMPTS = 2;
// Overall bound of the wait for a response, twice the longest single wait
// above, which the slowest TPM commands still fit inside: 60,000 poll delays,
// and no less than 9 s by the time-stamp counter. When leaf 0x15 reports no
// frequency every stall is zero-length and the poll delays take only as long
// as their register reads; the counter is then read as running at 6 GHz,
// faster than any processor's counter runs, so that the wait still lasts at
// least 9 s.
constexpr UINT32 TIS_DATA_AVAIL_WAIT_POLLS = 60000;
constexpr UINT32 TIS_DATA_AVAIL_WAIT_SECONDS = 9;
constexpr UINT64 TIS_FASTEST_TSC_HZ = 6000000000ULL;

VOID TisPollDelay(VOID);
UINT8 TisWaitValidAndTest(UINTN Register, UINT8 Mask);
// As TisWaitValidAndTest; also stores how many poll delays it spent.
UINT8 TisWaitValidAndTestCounted(UINTN Register, UINT8 Mask, UINT32 *PollDelays);
BOOLEAN TisWaitActiveLocality(VOID);
UINT16 TisReadBurstCount(VOID);
EFI_STATUS TisMakeCommandReady(VOID);
EFI_STATUS TisWriteFifo(CONST UINT8 *Data, UINT64 Size);
EFI_STATUS TisReadFifo(UINT8 *Data, UINT64 *Size);
// EFI_SUCCESS once dataAvail reads 1; EFI_TIMEOUT once the wait has spent
// TIS_DATA_AVAIL_WAIT_POLLS poll delays and 9 s by the counter without it.
EFI_STATUS TisWaitDataAvail(VOID);
// Whether 9 s have passed by the counter since Start (see TIS_FASTEST_TSC_HZ).
BOOLEAN TisDataAvailTimeUp(UINT64 Start);

#endif  // ZUL_TPM_TISFIFOINTERNAL_H_
