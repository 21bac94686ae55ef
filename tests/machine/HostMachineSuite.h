// What every host machine backend gives the module, the same for each: the
// simulated machine (tests/machine/sim_machine_test.cpp) and the fuzzers'
// chaos machine (tests/fuzz/ChaosMachineTest.cpp) instantiate this suite with
// a rig of their own, so that the two cannot drift apart: a time-stamp
// counter that never goes back, stalls that last their length and end within
// the time bound's overshoot, CPUID leaf 0x15 as the rig configured it, and
// the debug tap keeping each message's level.
//
// A rig is default-constructible, makes its machine the current one, and has
//   CpuidRegisters()  what it configured leaf 0x15 (sub-leaf 0x15) to answer
//   TscHz()           the counter's rate that follows from it
//   Costs()           its costs as the time bound counts them
//   CounterReadPs()   what one read of the counter costs
//   LastTapLevel(), LastTapText()  the last message the debug tap took
#ifndef ZUL_TESTS_MACHINE_HOSTMACHINESUITE_H_
#define ZUL_TESTS_MACHINE_HOSTMACHINESUITE_H_

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>

#include "ZulTxtTcgPeim/Diagnostics/DebugLog.h"
#include "ZulTxtTcgPeim/Platform/Machine.h"
#include "ZulTxtTcgPeim/Platform/Primitives.h"
#include "facts/PlatformFacts.h"
#include "sim/check/TimeBound.h"

namespace hostmachine {

template <typename Rig>
class HostMachineSuite : public ::testing::Test {
 protected:
  Rig rig_;
};

TYPED_TEST_SUITE_P(HostMachineSuite);

TYPED_TEST_P(HostMachineSuite, CounterNeverGoesBack) {
  uint64_t last = MachineReadTsc();
  for (unsigned step = 0; step < 2000; step++) {
    if (step % 3 == 0) {
      MachinePause();
    }
    if (step % 101 == 0) {
      StallMicroseconds(zulfacts::limits::kTisPollStallUs);
    }
    (void)MachineMmioRead8(zulfacts::TpmAddress(zulfacts::fifo::kAccess));
    const uint64_t now = MachineReadTsc();
    ASSERT_GE(now, last) << "step " << step;
    last = now;
  }
}

// The lengths the module's waits stall for.
TYPED_TEST_P(HostMachineSuite, StallsLastTheirLengthAndEndWithinTheBound) {
  for (const unsigned microseconds : zulfacts::limits::kStallLengthsUs) {
    const uint64_t hz = this->rig_.TscHz();
    const uint64_t before = MachineReadTsc();
    StallMicroseconds(microseconds);
    const uint64_t ticks = MachineReadTsc() - before;
    EXPECT_GE(ticks, microseconds * hz / 1'000'000) << microseconds << " us";
    const uint64_t ceiling_ps =
        zulsim::time_bound::StallPs(microseconds, this->rig_.Costs()) + this->rig_.CounterReadPs();
    EXPECT_LE(ticks * 1'000'000 / (hz / 1'000'000), ceiling_ps) << microseconds << " us";
  }
}

TYPED_TEST_P(HostMachineSuite, CpuidLeaf15AsConfigured) {
  uint32_t registers[4] = {1, 1, 1, 1};
  MachineCpuid(0x15, 0x15, registers);
  const std::array<uint32_t, 4> expected = this->rig_.CpuidRegisters();
  for (unsigned index = 0; index < 4; index++) {
    EXPECT_EQ(registers[index], expected[index]) << "register " << index;
  }
  EXPECT_EQ(TscFrequencyFromCpuid(), this->rig_.TscHz());
}

TYPED_TEST_P(HostMachineSuite, DebugTapKeepsTheLevel) {
  for (const UINTN level : {DBG_ERROR, DBG_INFO}) {
    const std::string text = level == DBG_ERROR ? "an error\n" : "for information\n";
    MachineDebugTap(level, text.c_str(), text.size());
    EXPECT_EQ(this->rig_.LastTapLevel(), level);
    EXPECT_EQ(this->rig_.LastTapText(), text);
  }
}

REGISTER_TYPED_TEST_SUITE_P(HostMachineSuite, CounterNeverGoesBack,
                            StallsLastTheirLengthAndEndWithinTheBound, CpuidLeaf15AsConfigured,
                            DebugTapKeepsTheLevel);

}  // namespace hostmachine

#endif  // ZUL_TESTS_MACHINE_HOSTMACHINESUITE_H_
