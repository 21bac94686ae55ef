// Worst-case virtual time of the module's exchanges, summed from the limits of
// their busy-waits. Every wait is made of StallMicroseconds calls; on the
// chaotic machine a stall of S microseconds lasts at most S plus one PAUSE and
// two counter reads. Register accesses take no virtual time.
#ifndef ZUL_FUZZ_WAITBOUNDS_H_
#define ZUL_FUZZ_WAITBOUNDS_H_

#include <cstdint>

#include "ZulTxtTcgPeim/Tpm/Crb.h"
#include "ZulTxtTcgPeim/Tpm/TisFifo.h"
#include "ZulTxtTcgPeim/ZulTxtTcgPeim.h"
#include "fuzz/ChaosMachine.h"

namespace zulfuzz {

constexpr uint64_t StallTicks(uint64_t microseconds) {
  return microseconds * kTicksPerMicrosecond + kPauseTicks + 2 * kRdtscTicks;
}

constexpr uint64_t kTisPollTicks = TIS_POLL_STALLS * StallTicks(TIS_POLL_STALL_MICROSECONDS);
constexpr uint64_t kTisValidWaitPolls = TIS_VALID_WAIT_POLLS;
constexpr uint64_t kTisBurstWaitPolls = TIS_BURST_WAIT_POLLS;

// TisRequestLocality, TisSendReceive with a command of CommandSize bytes and a
// response capacity of Capacity bytes, and TisReleaseLocality.
constexpr uint64_t FifoExchangeTicks(uint64_t command_size, uint64_t capacity) {
  uint64_t polls = 0;
  polls += TIS_LOCALITY_WAIT_POLLS;                                         // request
  polls += kTisValidWaitPolls + TIS_COMMAND_READY_ATTEMPTS * uint64_t{TIS_COMMAND_READY_POLLS};
  polls += (command_size + 1) * kTisBurstWaitPolls + 2 * kTisValidWaitPolls;  // write
  polls += TIS_DATA_AVAIL_WAIT_POLLS + kTisValidWaitPolls;  // the last pass may start late
  // Read: each pass of the outer loop tests dataAvail, reads a burst count
  // and tests dataAvail before each byte it stores. Counted here: one pass per
  // byte stored and one that ends the loop. (The loop itself does not bound
  // passes that store nothing; a TPM whose dataAvail flickers can add them.)
  uint64_t passes = capacity + 1;
  polls += passes * (2 * kTisValidWaitPolls + kTisBurstWaitPolls) +
           capacity * kTisValidWaitPolls + kTisValidWaitPolls;
  // Release: two tests, up to 7,500 passes of a poll and a test, a last test.
  polls += 3 * kTisValidWaitPolls + TIS_RELEASE_WAIT_PASSES * (1 + kTisValidWaitPolls);
  return polls * kTisPollTicks;
}

constexpr uint64_t kCrbStepTicks = StallTicks(CRB_STALL_US);

// One CrbSendReceive: locality, go-idle and ready before the command, START
// clear before and after it, go-idle after the response.
constexpr uint64_t CrbExchangeTicks() {
  uint64_t steps = uint64_t{CRB_LOCALITY_WAIT_STEPS} + CRB_IDLE_WAIT_STEPS +
                   CRB_READY_WAIT_STEPS + 2 * (uint64_t{CRB_START_WAIT_STEPS} + 1) +
                   CRB_IDLE_WAIT_STEPS;
  return steps * kCrbStepTicks;
}

// The entry point's wait for a valid access register.
constexpr uint64_t kGateTicks = TPM_ACCESS_VALID_PASSES * StallTicks(TPM_ACCESS_VALID_STALL_US);

}  // namespace zulfuzz

#endif  // ZUL_FUZZ_WAITBOUNDS_H_
