// The one worst-case bound on a boot's virtual time, and on one exchange of
// each transport, summed from the limits of the module's waits (the facts
// header's, not the module's own constants, so that a wrong constant shows).
// Every wait is made of StallMicroseconds calls and register accesses; the
// machine says what those cost. The simulator and the fuzzers use the same
// bound with their own costs.
#ifndef ZULSIM_CHECK_TIMEBOUND_H_
#define ZULSIM_CHECK_TIMEBOUND_H_

#include <algorithm>
#include <cstdint>

#include "facts/PlatformFacts.h"

namespace zulsim {

struct MachineCosts {
  uint64_t stall_overshoot_ps = 0;  // how far past its due time one stall may end
  uint64_t access_ps = 0;           // one register or port access
};

namespace time_bound {

namespace limits = zulfacts::limits;
inline constexpr uint64_t kPsPerUs = 1'000'000;
// Accesses of an exchange that no wait step accounts for: the front end's
// presence and interface checks, the transports' set-up reads and writes.
inline constexpr uint64_t kSpareAccesses = 64;

constexpr uint64_t StallPs(uint64_t microseconds, const MachineCosts &costs) {
  return microseconds * kPsPerUs + costs.stall_overshoot_ps;
}

// FIFO: every wait counts poll delays of five 30 us stalls; a wait step reads
// at most two registers.
constexpr uint64_t FifoExchangePolls(uint64_t command_size, uint64_t capacity) {
  uint64_t polls = limits::kTisLocalityWaitPolls;  // request
  polls += limits::kTisValidWaitPolls +             // command ready
           limits::kTisCommandReadyAttempts * limits::kTisCommandReadyPolls;
  // Write: a burst count before each burst (each moves a byte at least) and
  // before the last byte, and Expect tested on both sides of the last byte.
  polls += (command_size + 1) * limits::kTisBurstWaitPolls + 2 * limits::kTisValidWaitPolls;
  // dataAvail: passes of the valid-bit wait until the limit; the last may
  // start just before it.
  polls += limits::kTisDataAvailWaitPolls + limits::kTisValidWaitPolls;
  // Read: per pass of the outer loop a dataAvail test, a burst count and a
  // dataAvail test before each byte stored; one pass per byte and one more.
  polls += (capacity + 1) * (2 * limits::kTisValidWaitPolls + limits::kTisBurstWaitPolls) +
           capacity * limits::kTisValidWaitPolls + limits::kTisValidWaitPolls;
  // Release: two tests, passes of a poll and a test, a last test.
  polls += 3 * limits::kTisValidWaitPolls +
           limits::kTisReleaseWaitPasses * (1 + uint64_t{limits::kTisValidWaitPolls});
  return polls;
}

constexpr uint64_t FifoExchangePs(uint64_t command_size, uint64_t capacity,
                                  const MachineCosts &costs) {
  const uint64_t poll_ps = limits::kTisPollStalls * StallPs(limits::kTisPollStallUs, costs);
  return FifoExchangePolls(command_size, capacity) * (poll_ps + 2 * costs.access_ps) +
         (command_size + capacity + kSpareAccesses) * costs.access_ps;
}

// CRB: every step is one 50 us stall and at most four accesses. The ready
// and idle loops stall once more before they test their count; START is
// waited for before the command and after it; go-idle runs before the
// command and after the response.
constexpr uint64_t CrbExchangeSteps() {
  return limits::kCrbLocalityWaitSteps + 2 * (uint64_t{limits::kCrbIdleWaitSteps} + 1) +
         (uint64_t{limits::kCrbReadyWaitSteps} + 1) +
         2 * (uint64_t{limits::kCrbStartWaitSteps} + 1);
}

constexpr uint64_t CrbExchangePs(uint64_t command_size, uint64_t capacity,
                                 const MachineCosts &costs) {
  return CrbExchangeSteps() * (StallPs(limits::kCrbStallUs, costs) + 4 * costs.access_ps) +
         (command_size + limits::kCrbResponseHeaderRead + capacity + kSpareAccesses) *
             costs.access_ps;
}

// One of the module's commands through either transport.
constexpr uint64_t CommandPs(const MachineCosts &costs) {
  return std::max(FifoExchangePs(zulfacts::tpm::kLongestCommand, limits::kResponseBufferSize,
                                 costs),
                  CrbExchangePs(zulfacts::tpm::kLongestCommand, limits::kResponseBufferSize,
                                costs));
}

// The entry gate's access-valid wait.
constexpr uint64_t GatePs(const MachineCosts &costs) {
  return limits::kAccessValidPasses *
             (StallPs(limits::kAccessValidStallUs, costs) + costs.access_ps) +
         kSpareAccesses * costs.access_ps;
}

}  // namespace time_bound

// Entry point and notify function: the gate, then the most commands a boot
// sends, each at its transport's worst.
constexpr uint64_t BootBoundPs(const MachineCosts &costs) {
  return time_bound::GatePs(costs) + zulfacts::limits::kCommandsPerBoot * time_bound::CommandPs(costs);
}

}  // namespace zulsim

#endif  // ZULSIM_CHECK_TIMEBOUND_H_
