// The fuzzers' machine: its CPUID, its time model under the module's own
// stalls and waits, the time limit that turns a wait past its bound into a
// finding, and the answers it gives once the input is used up.
#include "machine/chaos/ChaosMachine.h"

#include <fuzzer/FuzzedDataProvider.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "ZulTxtTcgPeim/Platform/Machine.h"
#include "ZulTxtTcgPeim/Platform/Primitives.h"
#include "ZulTxtTcgPeim/Tpm/TisFifoInternal.h"
#include "facts/PlatformFacts.h"
#include "sim/check/TimeBound.h"
#include "tests/machine/HostMachineSuite.h"

namespace zulfuzz {
namespace {

namespace fifo = zulfacts::fifo;
namespace crb = zulfacts::crb;
namespace limits = zulfacts::limits;

class ChaosMachineTest : public ::testing::Test {
 protected:
  void SetUp() override { machine().Begin(&answers_); }
  void TearDown() override { machine().End(); }
  static ChaosMachine &machine() { return ChaosMachine::Get(); }

  // No input: every read answers the fixed values, here a silent TPM.
  FuzzedDataProvider input_{nullptr, 0};
  FuzzInputAnswers answers_{input_, FixedAnswers{0x00, 0, false}};
};

TEST_F(ChaosMachineTest, CpuidLeaf15AnswersOnlyWithTheLeafAsSubLeaf) {
  struct Case {
    uint32_t leaf;
    uint32_t subleaf;
    uint32_t eax, ebx, ecx, edx;
  };
  const Case cases[] = {
      {0x15, 0x15, 2, 176, 0, 0},
      {0x15, 0x00, 0, 0, 0, 0},
      {0x15, 0x01, 0, 0, 0, 0},
      {0x16, 0x16, 0, 0, 0, 0},
  };
  for (const Case &c : cases) {
    uint32_t registers[4] = {1, 1, 1, 1};
    MachineCpuid(c.leaf, c.subleaf, registers);
    EXPECT_EQ(registers[0], c.eax) << c.leaf << "/" << c.subleaf;
    EXPECT_EQ(registers[1], c.ebx) << c.leaf << "/" << c.subleaf;
    EXPECT_EQ(registers[2], c.ecx) << c.leaf << "/" << c.subleaf;
    EXPECT_EQ(registers[3], c.edx) << c.leaf << "/" << c.subleaf;
  }
  // The module asks with the leaf as its sub-leaf: 24 MHz x 176 / 2.
  EXPECT_EQ(TscFrequencyFromCpuid(), 2'112'000'000u);
}

// Each stall of the module ends one tick past its end (after the start read's
// 42 ticks) when its length is one the waits use; any other length is charged
// as the next of those, and one past the longest goes on in PAUSEs of 50 us.
TEST_F(ChaosMachineTest, StallsEndJustPastTheirEnd) {
  struct Case {
    unsigned microseconds;
    uint64_t ticks;
  };
  const Case cases[] = {
      {30, 42 + 63'360 + 1},
      {50, 42 + 105'600 + 1},
      {1000, 42 + 2'112'000 + 1},
      {40, 42 + 105'600 + 1},
      // 2,112,043 after the three jumps, then a PAUSE and a read (105,642
      // ticks) at a time until past 4,224,042.
      {2000, 2'112'043 + 20 * 105'642},
  };
  for (const Case &c : cases) {
    machine().Begin(&answers_);
    StallMicroseconds(c.microseconds);
    EXPECT_EQ(machine().tsc(), c.ticks) << c.microseconds << " us";
  }
  // Back to back, each stall is timed on its own.
  machine().Begin(&answers_);
  StallMicroseconds(50);
  StallMicroseconds(30);
  EXPECT_EQ(machine().tsc(), uint64_t{105'643 + 63'403});
}

// The FIFO valid-bit wait against a TPM that never sets stsValid: it spends
// its 30,000 poll delays, which the shared time bound allows; one poll delay
// more is past the bound and a finding.
TEST_F(ChaosMachineTest, TimeLimitFiresOnePollDelayPastTheValidWait) {
  const uint64_t bound = TicksFromPs(
      uint64_t{limits::kTisValidWaitPolls} * limits::kTisPollStalls *
      zulsim::time_bound::StallPs(limits::kTisPollStallUs, kMachineCosts));
  machine().SetTimeLimit(bound, "the valid wait");
  EXPECT_EQ(TisWaitValidAndTest(zulfacts::TpmAddress(fifo::kSts), fifo::kStsDataAvail), 0);
  EXPECT_EQ(machine().accesses().size(), limits::kTisValidWaitPolls - 1u);
  EXPECT_DEATH(TisPollDelay(), "unbounded wait: the valid wait passed its bound");
}

TEST(FixedAnswersTest, TheInputsFirstByteChoosesThem) {
  struct Case {
    // The choice is the last byte; a stuck value the four before it, the
    // last of them its most significant byte.
    std::vector<uint8_t> input;
    uint8_t read8;
    uint32_t wide;
    bool settled;
  };
  const Case cases[] = {
      {{0x00}, 0xFF, 0, true},
      {{0x0C}, 0xFF, 0, true},
      {{0x1D}, 0xFF, 0, true},  // 29: 13 in 16, not in 256
      {{0x0D}, 0x00, 0, false},
      {{0x11, 0x22, 0x33, 0x44, 0x0E}, 0xFF, 0x44332211, false},
      {{0x01, 0x00, 0x00, 0x40, 0x0F}, 0x00, 0x40000001, false},
  };
  for (const Case &c : cases) {
    FuzzedDataProvider input(c.input.data(), c.input.size());
    FixedAnswers fixed = ReadFixedAnswers(input);
    EXPECT_EQ(fixed.read8, c.read8) << int{c.input.back()};
    EXPECT_EQ(fixed.wide, c.wide) << int{c.input.back()};
    EXPECT_EQ(fixed.settled, c.settled) << int{c.input.back()};
  }
}

TEST(FixedAnswersTest, ByDefaultNoWaitOutlastsItsFirstStep) {
  const uint64_t access = zulfacts::TpmAddress(fifo::kAccess);
  const uint64_t loc_state = zulfacts::TpmAddress(crb::kLocState);
  const uint64_t ctrl_sts = zulfacts::TpmAddress(crb::kCtrlSts);
  const uint64_t start = zulfacts::TpmAddress(crb::kCtrlStart);
  struct Case {
    FixedAnswers fixed;
    uint64_t address;
    unsigned width;
    bool released;
    uint32_t value;
  };
  const FixedAnswers settled{};
  const FixedAnswers stuck{0xFF, 0x4001, false};
  const Case cases[] = {
      {settled, access, 1, false, 0xFF},
      {settled, access, 1, true, 0xDF},  // activeLocality dropped
      {settled, loc_state, 4, false, 0x82},  // locAssigned, tpmRegValidSts, locality 0
      {settled, ctrl_sts, 4, false, 0x01},  // tpmSts
      {settled, start, 4, false, 0},
      {settled, start, 2, false, 0},
      {stuck, access, 1, true, 0xFF},
      {stuck, loc_state, 4, false, 0x4001},
      {stuck, ctrl_sts, 4, false, 0x4001},
      {stuck, start, 2, false, 0x4001},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(c.fixed.Read(c.address, c.width, c.released), c.value)
        << std::hex << c.address << " width " << c.width << " settled " << c.fixed.settled;
  }
}

TEST(FixedAnswersTest, ARelinquishReleasesTheLocalityUntilTheNextRequest) {
  FuzzedDataProvider input(nullptr, 0);
  FuzzInputAnswers answers(input, FixedAnswers{});
  const uint64_t access = zulfacts::TpmAddress(fifo::kAccess);
  EXPECT_EQ(answers.MmioRead(access, 1), 0xFFu);
  answers.MmioWritten(access, 1, fifo::kAccessActiveLocality);
  EXPECT_EQ(answers.MmioRead(access, 1), 0xDFu);
  answers.MmioWritten(zulfacts::TpmAddress(fifo::kSts), 1, fifo::kAccessRequestUse);
  EXPECT_EQ(answers.MmioRead(access, 1), 0xDFu);  // another register
  answers.MmioWritten(access, 1, fifo::kAccessRequestUse);
  EXPECT_EQ(answers.MmioRead(access, 1), 0xFFu);
}

// The host machines' suite (tests/machine/HostMachineSuite.h), on the chaos
// machine with its fixed leaf 0x15 (24 MHz x 176 / 2) and no input.
class ChaosRig {
 public:
  ChaosRig() { ChaosMachine::Get().Begin(&answers_); }
  ~ChaosRig() { ChaosMachine::Get().End(); }
  std::array<uint32_t, 4> CpuidRegisters() const { return {2, 176, 0, 0}; }
  uint64_t TscHz() const { return 2'112'000'000; }
  zulsim::MachineCosts Costs() const { return kMachineCosts; }
  uint64_t CounterReadPs() const { return PsFromTicks(kRdtscTicks); }
  uint64_t LastTapLevel() const { return ChaosMachine::Get().tap().back().level; }
  std::string LastTapText() const { return ChaosMachine::Get().tap().back().text; }

 private:
  FuzzedDataProvider input_{nullptr, 0};
  FuzzInputAnswers answers_{input_, FixedAnswers{0x00, 0, false}};
};

}  // namespace
}  // namespace zulfuzz

namespace hostmachine {
INSTANTIATE_TYPED_TEST_SUITE_P(Chaos, HostMachineSuite, zulfuzz::ChaosRig);
}  // namespace hostmachine
