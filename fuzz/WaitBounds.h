// Worst-case virtual time of the module's exchanges, summed from the limits of
// their busy-waits. The limits are written here as the documented figures,
// not taken from the module's constants, so that a wrong constant shows.
// Every wait is made of StallMicroseconds calls; on the chaotic machine a
// stall of S microseconds lasts at most S plus one PAUSE and two counter
// reads. Register accesses take no virtual time.
#ifndef ZUL_FUZZ_WAITBOUNDS_H_
#define ZUL_FUZZ_WAITBOUNDS_H_

#include <cstdint>

#include "ZulTxtTcgPeim/Tpm/TisFifoInternal.h"
#include "fuzz/ChaosMachine.h"

namespace zulfuzz {

constexpr uint64_t StallTicks(uint64_t microseconds) {
  return microseconds * kTicksPerMicrosecond + kPauseTicks + 2 * kRdtscTicks;
}

// FIFO: a poll delay is five 30 us stalls; the waits count poll delays.
constexpr uint64_t kTisPollTicks = 5 * StallTicks(30);
constexpr uint64_t kTisValidWait = 30000;     // 4.5 s
constexpr uint64_t kTisLocalityWait = 30000;
constexpr uint64_t kTisBurstWait = 7500;      // 1.125 s
constexpr uint64_t kTisReleasePasses = 7500;
constexpr uint64_t kTisCommandReadyWait = 30000;  // per attempt, two attempts
// The overall limit of the wait for dataAvail is the module's own choice.
constexpr uint64_t kTisDataAvailWait = TIS_DATA_AVAIL_WAIT_POLLS;

// TisRequestLocality, TisSendReceive with a command of CommandSize bytes and a
// response capacity of Capacity bytes, and TisReleaseLocality.
constexpr uint64_t FifoExchangeTicks(uint64_t command_size, uint64_t capacity) {
  uint64_t polls = kTisLocalityWait;                   // request
  polls += kTisValidWait + 2 * kTisCommandReadyWait;   // command ready
  // Write: a burst count before each burst (each moves a byte at least) and
  // before the last byte, and Expect tested on both sides of the last byte.
  polls += (command_size + 1) * kTisBurstWait + 2 * kTisValidWait;
  // dataAvail: passes of the valid-bit wait until the limit; the last may
  // start just before it.
  polls += kTisDataAvailWait + kTisValidWait;
  // Read: each pass of the outer loop tests dataAvail, reads a burst count
  // and tests dataAvail before each byte it stores. Counted here: one pass per
  // byte stored and one that ends the loop. (The loop itself does not bound
  // passes that store nothing; a TPM whose dataAvail flickers can add them.)
  uint64_t passes = capacity + 1;
  polls += passes * (2 * kTisValidWait + kTisBurstWait) + capacity * kTisValidWait + kTisValidWait;
  // Release: two tests, passes of a poll and a test, a last test.
  polls += 3 * kTisValidWait + kTisReleasePasses * (1 + kTisValidWait);
  return polls * kTisPollTicks;
}

// CRB: every step is one 50 us stall. The ready and idle loops stall once
// more before they test their count.
constexpr uint64_t kCrbStepTicks = StallTicks(50);
constexpr uint64_t kCrbLocalitySteps = 15000;         // 0.75 s
constexpr uint64_t kCrbReadySteps = 15000 + 1;        // 0.75 s
constexpr uint64_t kCrbIdleSteps = 15000 + 1;         // 0.75 s
constexpr uint64_t kCrbStartSteps = 1200000 + 1;      // 60 s

// One CrbSendReceive: locality, go-idle and ready before the command, START
// clear before and after it, go-idle after the response.
constexpr uint64_t CrbExchangeTicks() {
  return (kCrbLocalitySteps + 2 * kCrbIdleSteps + kCrbReadySteps + 2 * kCrbStartSteps) *
         kCrbStepTicks;
}

// The entry point's wait for a valid access register: 750 stalls of 1 ms.
constexpr uint64_t kGateTicks = 750 * StallTicks(1000);

}  // namespace zulfuzz

#endif  // ZUL_FUZZ_WAITBOUNDS_H_
