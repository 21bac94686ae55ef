// The virtual CPU's CPUID: leaf 0x15 answers for the sub-leaf the module
// loads with it, and reads zeros for any other. Skipping idle stretches: a
// busy-wait of the stalls' form ends at the very time, after the very
// reading, that exact time gives, with fewer counter reads; a stall of a
// length it was not told of is caught as an overshoot.
#include <gtest/gtest.h>

#include <vector>

#include "sim/VirtualCpu.h"

namespace {

using zulsim::CpuCosts;
using zulsim::CpuidLeaf15;
using zulsim::VirtualClock;
using zulsim::VirtualCpu;

struct Machine {
  CpuidLeaf15 leaf;
  uint64_t tsc_hz = 0;  // 0: the rate the leaf reports
  CpuCosts costs;
  uint64_t start_ps = 0;
  std::vector<uint64_t> listed = {30, 50, 1000};  // for the skipping CPU
};

struct Stalled {
  uint64_t end_ps = 0;        // the clock when the loop has ended
  uint64_t last_reading = 0;  // the reading that ended it
  uint64_t reads = 0;
  uint64_t skipped = 0;
  uint64_t overshoots = 0;
};

// A stall as the module's StallMicroseconds makes it: CPUID 0x15, the rate
// rounded to the nearest hertz, then end = RDTSC + ticks and
// while (RDTSC <= end) PAUSE; then something else (a register access).
Stalled Stall(const Machine &machine, bool skip, uint64_t us) {
  VirtualClock clock;
  clock.Advance(machine.start_ps);
  VirtualCpu cpu(clock);
  cpu.set_leaf15(machine.leaf);
  if (machine.tsc_hz != 0) {
    cpu.set_tsc_hz(machine.tsc_hz);
  }
  cpu.set_costs(machine.costs);
  if (skip) {
    cpu.SkipIdleSpins(machine.listed);
  }
  uint32_t r[4];
  cpu.Cpuid(0x15, 0x15, r);
  const uint64_t crystal = r[2] != 0 ? r[2] : 24'000'000;
  const uint64_t rate = r[0] != 0 && r[1] != 0 ? (crystal * r[1] + r[0] / 2) / r[0] : 0;
  const uint64_t end = cpu.Rdtsc() + us * rate / 1'000'000;
  uint64_t reading = 0;
  while ((reading = cpu.Rdtsc()) <= end) {
    cpu.Pause();
  }
  cpu.NoteOtherActivity();
  return {clock.now_ps(), reading, cpu.rdtsc_count(), cpu.skipped_spins(), cpu.skip_overshoots()};
}

TEST(VirtualCpuSkipping, StallsEndWhereExactTimeEndsThem) {
  const CpuCosts odd{7, 333'331, 100'000};  // a spin of 333.338 ns
  const CpuidLeaf15 rated{9, 4, 25'000'000};  // 11.111111 MHz: ticks of 90 ns
  struct Case {
    const char *name;
    CpuidLeaf15 leaf;
    uint64_t tsc_hz;
    CpuCosts costs;
    uint64_t start_ps;
  };
  const CpuidLeaf15 leaf;
  const CpuCosts costs;
  const Case cases[] = {
      {"default", leaf, 0, costs, 0},
      {"start phase", leaf, 0, costs, 123'456'789},
      {"odd costs", leaf, 0, odd, 7},
      {"counter faster than the leaf says", leaf, 2'400'000'000, costs, 0},
      {"counter slower than the leaf says", leaf, 1'000'000'000, costs, 5},
      {"slow counter, rounded rate", rated, 0, odd, 0},
      {"fast pauses", leaf, 0, CpuCosts{20'000, 50'000'000, 100'000}, 0},
  };
  for (const Case &c : cases) {
    Machine machine;
    machine.leaf = c.leaf;
    machine.tsc_hz = c.tsc_hz;
    machine.costs = c.costs;
    machine.start_ps = c.start_ps;
    for (uint64_t us : {30, 50, 1000, 2000}) {
      SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(us) + " us");
      const Stalled exact = Stall(machine, false, us);
      const Stalled skipped = Stall(machine, true, us);
      EXPECT_EQ(skipped.end_ps, exact.end_ps);
      EXPECT_EQ(skipped.last_reading, exact.last_reading);
      EXPECT_EQ(skipped.overshoots, 0u);
      EXPECT_EQ(exact.skipped, 0u);
      // Every spin is either executed or leapt over.
      EXPECT_EQ(skipped.reads + skipped.skipped, exact.reads);
      if (us != 2000 && exact.reads > 200) {
        // A leap per listed length passed, a few spins around each end
        // (past the longest listed length every spin is executed).
        EXPECT_LT(skipped.reads * 10, exact.reads);
      }
    }
  }
}

// A stall shorter than the listed length a leap aims at ends right after
// the leap: counted, since it may have ended before.
TEST(VirtualCpuSkipping, UnlistedStallLengthIsAnOvershoot) {
  struct Case {
    std::vector<uint64_t> listed;
    uint64_t us;
  };
  for (const Case &c : {Case{{50}, 40}, Case{{30, 50}, 40}, Case{{30}, 20}, Case{{1000}, 990}}) {
    SCOPED_TRACE(c.us);
    Machine machine;
    machine.listed = c.listed;
    const Stalled exact = Stall(machine, false, c.us);
    const Stalled skipped = Stall(machine, true, c.us);
    EXPECT_EQ(skipped.overshoots, 1u);
    EXPECT_GT(skipped.end_ps, exact.end_ps);
  }
}

// Longer than every listed length, or with a leaf that gives no rate: no
// overshoot, the exact end.
TEST(VirtualCpuSkipping, LongerStallsAndNoRateEndExactly) {
  Machine machine;
  machine.listed = {30};
  for (uint64_t us : {31, 33, 500}) {
    EXPECT_EQ(Stall(machine, true, us).end_ps, Stall(machine, false, us).end_ps) << us;
    EXPECT_EQ(Stall(machine, true, us).overshoots, 0u) << us;
  }
  // 20 s, more ticks ahead than one leap's arithmetic holds: several leaps.
  Machine far;
  far.costs.pause_ps = 50'000'000;
  far.listed = {20'000'000};
  const Stalled exact = Stall(far, false, 20'000'000);
  const Stalled skipped = Stall(far, true, 20'000'000);
  EXPECT_EQ(skipped.end_ps, exact.end_ps);
  EXPECT_EQ(skipped.overshoots, 0u);
  EXPECT_LT(skipped.reads, 20'000u);
  machine.leaf = CpuidLeaf15{0, 0, 0};
  EXPECT_EQ(Stall(machine, true, 1000).end_ps, Stall(machine, false, 1000).end_ps);
  EXPECT_EQ(Stall(machine, true, 1000).skipped, 0u);
}

// The clock's deadline inside a stretch a leap would cover: it is passed by
// the same instruction, at the same time, as in exact time.
TEST(VirtualCpuSkipping, DeadlinePassedWhereExactTimePassesIt) {
  struct Passed {};
  for (uint64_t deadline : {500'000'000ull, 500'010'000ull, 500'990'000ull, 999'999'999ull}) {
    uint64_t passed_at[2] = {};
    for (int skip = 0; skip < 2; ++skip) {
      VirtualClock clock;
      VirtualCpu cpu(clock);
      if (skip != 0) {
        cpu.SkipIdleSpins({1000});
      }
      clock.set_deadline(deadline, [] { throw Passed{}; });
      uint32_t r[4];
      cpu.Cpuid(0x15, 0x15, r);
      const uint64_t end = cpu.Rdtsc() + 1000 * 2'112'000'000ull / 1'000'000;
      try {
        while (cpu.Rdtsc() <= end) {
          cpu.Pause();
        }
        ADD_FAILURE() << "the deadline was not passed";
      } catch (const Passed &) {
        passed_at[skip] = clock.now_ps();
      }
    }
    EXPECT_EQ(passed_at[1], passed_at[0]) << deadline;
    EXPECT_GT(passed_at[0], deadline);
  }
}

// A scripted counter is read as scripted: nothing is leapt over.
TEST(VirtualCpuSkipping, ScriptedCounterIsNeverLeapt) {
  VirtualClock clock;
  VirtualCpu cpu(clock);
  cpu.SkipIdleSpins({30});
  cpu.ScriptTsc({100, 101, 102, 500'000});
  uint32_t r[4];
  cpu.Cpuid(0x15, 0x15, r);
  EXPECT_EQ(cpu.Rdtsc(), 100u);
  EXPECT_EQ(cpu.Rdtsc(), 101u);
  cpu.Pause();
  EXPECT_EQ(cpu.Rdtsc(), 102u);
  EXPECT_EQ(cpu.skipped_spins(), 0u);
  EXPECT_EQ(clock.now_ps(), 100'000u + 3 * 20'000u + 980'000u);
}

TEST(VirtualCpuCpuid, Leaf15AnswersOnlyForSubLeaf15) {
  zulsim::VirtualClock clock;
  zulsim::VirtualCpu cpu(clock);
  cpu.set_leaf15({9, 4, 25'000'000});
  struct Case {
    uint32_t subleaf;
    uint32_t eax, ebx, ecx;
  };
  for (const Case &c : {Case{0x15, 9, 4, 25'000'000}, Case{0, 0, 0, 0}, Case{1, 0, 0, 0},
                        Case{0x16, 0, 0, 0}}) {
    uint32_t registers[4] = {0xAA, 0xAA, 0xAA, 0xAA};
    cpu.Cpuid(0x15, c.subleaf, registers);
    EXPECT_EQ(registers[0], c.eax) << c.subleaf;
    EXPECT_EQ(registers[1], c.ebx) << c.subleaf;
    EXPECT_EQ(registers[2], c.ecx) << c.subleaf;
    EXPECT_EQ(registers[3], 0u) << c.subleaf;
  }
  uint32_t registers[4] = {};
  cpu.Cpuid(0, 7, registers);
  EXPECT_EQ(registers[0], 0x16u);
}

}  // namespace
