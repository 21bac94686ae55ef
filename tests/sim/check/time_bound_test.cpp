// The one bound on a boot's virtual time, pinned to the sums of the module's
// wait limits (worked out here by hand, so that a bound made looser, or
// tighter, fails), and seen to fire on a whole boot whose waits are known.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sim/Scenario.h"
#include "sim/check/TimeBound.h"
#include "tests/support/FaultRequests.h"

namespace {

using zulsim::BootReport;
using zulsim::MachineCosts;
using zulsim::ScenarioConfig;
using zulsim::TpmInterface;

constexpr uint64_t kUs = 1'000'000;  // picoseconds
constexpr uint64_t kSecond = 1'000'000 * kUs;
constexpr MachineCosts kFree{};      // stalls end on time, accesses cost nothing

TEST(TimeBound, TheEntryGateIs750StallsOf1000Us) {
  EXPECT_EQ(zulsim::time_bound::GatePs(kFree), 750'000 * kUs);
}

// Locality 15,000 steps; go-idle twice and command-ready once, 15,001 each;
// START before the command and after it, 1,200,001 each: 2,460,005 steps.
TEST(TimeBound, ACrbExchangeIs2460005StepsOf50Us) {
  EXPECT_EQ(zulsim::time_bound::CrbExchangeSteps(), 2'460'005u);
  EXPECT_EQ(zulsim::time_bound::CrbExchangePs(26, 1024, kFree), 123'000'250 * kUs);
}

// The module's longest command (26 bytes) and its 1,024-byte capacity, in
// polls of 150 us:
//   locality request                                     30,000
//   command ready: the locality test, 2 attempts       + 90,000
//   write: 27 burst counts, Expect on both sides       + 262,500
//   dataAvail: its limit and one more valid-bit wait   + 90,000
//   read: 1,025 passes (two tests and a burst count),
//         1,024 byte tests and a last test             + 99,937,500
//   release: 3 tests, 7,500 passes of a poll and a test + 225,097,500
//                                                      = 325,507,500
TEST(TimeBound, AFifoExchangeIs325507500Polls) {
  EXPECT_EQ(zulsim::time_bound::FifoExchangePolls(26, 1024), 325'507'500u);
  EXPECT_EQ(zulsim::time_bound::FifoExchangePs(26, 1024, kFree), 325'507'500ull * 150 * kUs);
}

// The gate and four commands at the worse transport's worst (the FIFO's):
// 0.75 s + 4 x 48,826.125 s.
TEST(TimeBound, ABootIsTheGateAndFourFifoExchanges) {
  EXPECT_EQ(zulsim::BootBoundPs(kFree), 195'305'250'000 * kUs);
}

// A boot's own ceiling, at the simulated machine's costs with free bus
// accesses: each stall may end 1.141 us late (a CPUID, three counter reads,
// a PAUSE and a picosecond-level margin), so the gate's 750 stalls take
// 750 x 1,001.141 us and each FIFO poll 5 x 31.141 us.
TEST(TimeBound, ABootsCeilingIsTheBoundAtItsMachinesCosts) {
  ScenarioConfig config;
  config.bus_latency_ns = 0;
  const BootReport report = zulsim::RunBoot(config);
  EXPECT_EQ(report.ceiling_ps, 750 * 1'001'141'000ull + 4 * 325'507'500ull * 155'705'000ull);
  EXPECT_EQ(report.ceiling_ps, 202'733'332'005'750'000ull);
  EXPECT_FALSE(report.stopped_at_ceiling);
}

// A CRB part whose START never clears: the first command waits 1,200,001
// stalls of 50 us for it; the TPM, left busy, never reaches idle when each of
// the three others sends it there first: 15,001 stalls each. 62.2502 s of
// stalls at least, and within the boot's bound ...
TEST(TimeBound, AStartThatNeverClearsWaitsItsLimitsWithinTheBound) {
  ScenarioConfig config;
  config.interface = TpmInterface::kCrb;
  config.faults = faulttest::Requests({"crb.start-stuck"});
  const BootReport report = zulsim::RunBoot(config);
  EXPECT_GE(report.stall_ps, (1'200'001 + 3 * 15'001) * 50 * kUs);
  EXPECT_LT(report.virtual_ps, 64 * kSecond);
  EXPECT_FALSE(report.stopped_at_ceiling);
  EXPECT_THAT(report.violations, ::testing::IsEmpty());
}

// ... and stopped, and reported, at a ceiling tightened to 30 s, within one
// 50 us step of it.
TEST(TimeBound, ABootPastATightenedCeilingIsStoppedThereAndReported) {
  ScenarioConfig config;
  config.interface = TpmInterface::kCrb;
  config.faults = faulttest::Requests({"crb.start-stuck"});
  config.tightened_ceiling_ps = 30 * kSecond;
  const BootReport report = zulsim::RunBoot(config);
  EXPECT_EQ(report.ceiling_ps, 30 * kSecond);
  EXPECT_TRUE(report.stopped_at_ceiling);
  EXPECT_GE(report.virtual_ps, 30 * kSecond);
  EXPECT_LT(report.virtual_ps, 30 * kSecond + 100 * kUs);
  ASSERT_EQ(report.violations.size(), 1u);
  EXPECT_EQ(report.violations[0].id, zulsim::invariant::kWithinTimeBound);
  EXPECT_EQ(report.violations[0].message,
            "the boot was stopped at its ceiling of 30.000000 s of virtual time");
}

}  // namespace
