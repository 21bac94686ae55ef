// The processor, register and timing primitives against the virtual CPU.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <numeric>

#include "ZulTxtTcgPeim/Platform/Primitives.h"
#include "sim/Platform.h"

namespace {

using zulsim::CpuidLeaf15;
using zulsim::Platform;

struct FrequencyCase {
  CpuidLeaf15 leaf;
  uint64_t expected_hz;
};

class TscFrequency : public ::testing::TestWithParam<FrequencyCase> {};

TEST_P(TscFrequency, FollowsLeaf15WithRounding) {
  Platform platform;
  platform.cpu().set_leaf15(GetParam().leaf);
  EXPECT_EQ(TscFrequencyFromCpuid(), GetParam().expected_hz);
  EXPECT_EQ(platform.cpu().leaf15_count(), 1u);  // nothing cached: one CPUID per call
  TscFrequencyFromCpuid();
  EXPECT_EQ(platform.cpu().leaf15_count(), 2u);
}

INSTANTIATE_TEST_SUITE_P(
    Leaf15, TscFrequency,
    ::testing::Values(
        FrequencyCase{{2, 176, 0}, 2'112'000'000},      // 88 x the 24 MHz default crystal
        FrequencyCase{{9, 4, 0}, 10'666'667},           // 10,666,666.67 rounds up, not down
        FrequencyCase{{2, 1, 25}, 13},                  // 12.5 Hz: halves round upward
        FrequencyCase{{3, 250, 19'200'000}, 1'600'000'000},  // reported crystal used
        FrequencyCase{{0, 176, 25'000'000}, 0},         // no ratio denominator
        FrequencyCase{{2, 0, 25'000'000}, 0}));         // no ratio numerator

struct StallCase {
  CpuidLeaf15 leaf;
  uint64_t microseconds;
  uint64_t expected_ticks;
};

class StallTicks : public ::testing::TestWithParam<StallCase> {};

// The counter is scripted so that the wait's end value shows: the reading
// equal to start + ticks keeps waiting, the next one ends it.
TEST_P(StallTicks, WaitsExactlyTheComputedTicks) {
  Platform platform;
  platform.cpu().set_leaf15(GetParam().leaf);
  const uint64_t start = 1'000'000;
  const uint64_t end = start + GetParam().expected_ticks;
  platform.cpu().ScriptTsc({start, end - (end > start ? 1 : 0), end, end + 1});
  EXPECT_EQ(StallMicroseconds(GetParam().microseconds), GetParam().microseconds);
  EXPECT_EQ(platform.cpu().rdtsc_count(), 4u);
  EXPECT_EQ(platform.cpu().pause_count(), 2u);
}

INSTANTIATE_TEST_SUITE_P(
    Stall, StallTicks,
    ::testing::Values(StallCase{{2, 176, 0}, 1000, 2'112'000},
                      StallCase{{2, 176, 0}, 50, 105'600},
                      StallCase{{2, 176, 0}, 0, 0},
                      StallCase{{0, 176, 0}, 1000, 0},
                      StallCase{{2, 0, 0}, 30, 0},
                      // 10,666,667 Hz: 1000 us x 10,666,667 / 1,000,000 = 10,666.667,
                      // truncated; dividing first would give 0 or 10,000.
                      StallCase{{9, 4, 0}, 1000, 10'666},
                      StallCase{{9, 4, 0}, 30, 320},
                      // 5 GHz and 6 GHz, above what 32 bits hold.
                      StallCase{{1, 200, 25'000'000}, 1000, 5'000'000},
                      StallCase{{1, 250, 24'000'000}, 50, 300'000}));

TEST(WaitTscTicks, EndsOnlyOnAReadingStrictlyAboveTheEnd) {
  Platform platform;
  // end = 100 + 10; readings equal to 110 keep it waiting.
  platform.cpu().ScriptTsc({100, 105, 110, 110, 111});
  WaitTscTicks(10);
  EXPECT_EQ(platform.cpu().rdtsc_count(), 5u);
  EXPECT_EQ(platform.cpu().pause_count(), 3u);
}

TEST(WaitTscTicks, NoPauseBeforeTheFirstComparison) {
  Platform platform;
  platform.cpu().ScriptTsc({100, 200});
  WaitTscTicks(10);
  EXPECT_EQ(platform.cpu().pause_count(), 0u);
}

TEST(StallMicroseconds, PassesAsMuchVirtualTimeAsAsked) {
  Platform platform;
  const uint64_t before = platform.clock().now_ps();
  StallMicroseconds(1000);
  const uint64_t elapsed = platform.clock().now_ps() - before;
  EXPECT_GE(elapsed, 1'000'000'000u);
  // One spin iteration of overshoot at most, plus the CPUID and first read.
  const auto &costs = platform.cpu().costs();
  EXPECT_LE(elapsed, 1'000'000'000u + 2 * (costs.rdtsc_ps + costs.pause_ps) + costs.cpuid_ps);
}

TEST(CopyBytes, SameAreaReturnsAtOnceWhateverTheLength) {
  uint8_t area[4] = {1, 2, 3, 4};
  // A length this large would fault if anything were touched.
  EXPECT_EQ(CopyBytes(area, area, ~(UINTN)0), area);
  EXPECT_EQ(area[0], 1);
}

struct CopyCase {
  const char *name;
  ptrdiff_t destination_offset;  // from the source
  size_t length;
};

class CopyOverlap : public ::testing::TestWithParam<CopyCase> {};

TEST_P(CopyOverlap, DestinationGetsTheSourceAsItWas) {
  std::array<uint8_t, 96> arena{};
  std::iota(arena.begin(), arena.end(), 1);
  uint8_t *source = arena.data() + 20;
  uint8_t *destination = source + GetParam().destination_offset;
  std::array<uint8_t, 40> before{};
  std::memcpy(before.data(), source, GetParam().length);
  EXPECT_EQ(CopyBytes(destination, source, GetParam().length), destination);
  EXPECT_EQ(std::memcmp(destination, before.data(), GetParam().length), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Overlap, CopyOverlap,
    ::testing::Values(CopyCase{"DestinationThreeAbove", 3, 10},
                      CopyCase{"DestinationThreeBelow", -3, 10},
                      CopyCase{"DestinationOneAboveLong", 1, 33},
                      CopyCase{"DisjointWordsAndTail", 30, 19},
                      CopyCase{"Empty", 5, 0}),
    [](const auto &info) { return std::string(info.param.name); });

// Every length from 0 to 40 bytes, with the destination disjoint from the
// source or overlapping it from either side, inside an arena whose other
// bytes are guards: the destination gets the source as it stood before the
// call, and not a byte around it changes.
TEST(CopyBytes, EveryLengthAndOverlapLeavesTheGuardsAlone) {
  for (size_t length = 0; length <= 40; ++length) {
    for (ptrdiff_t offset : {-64, -9, -8, -7, -3, -1, 1, 3, 7, 8, 9, 64}) {
      std::array<uint8_t, 256> arena;
      for (size_t i = 0; i < arena.size(); ++i) arena[i] = static_cast<uint8_t>(0xC0 ^ i);
      uint8_t *source = arena.data() + 96;
      uint8_t *destination = source + offset;
      std::array<uint8_t, 256> expected = arena;
      std::memmove(expected.data() + 96 + offset, arena.data() + 96, length);
      EXPECT_EQ(CopyBytes(destination, source, length), destination);
      ASSERT_EQ(arena, expected) << "length " << length << ", destination " << offset
                                 << " from the source";
    }
  }
}

TEST(ReverseBytes, SwapsByteOrder) {
  EXPECT_EQ(ReverseBytes16(0x1234), 0x3412);
  EXPECT_EQ(ReverseBytes32(0x12345678u), 0x78563412u);
  EXPECT_EQ(ReverseBytes32(0x000000FFu), 0xFF000000u);
}

TEST(QueryCpuid, NullOutputsStillExecuteCpuid) {
  Platform platform;
  EXPECT_EQ(QueryCpuid(0x15, nullptr, nullptr, nullptr, nullptr), 0x15u);
  EXPECT_EQ(platform.cpu().cpuid_count(), 1u);
  UINT32 eax = 0, ebx = 0, ecx = 7;
  QueryCpuid(0x15, &eax, &ebx, &ecx, nullptr);
  EXPECT_EQ(eax, 2u);
  EXPECT_EQ(ebx, 176u);
  EXPECT_EQ(ecx, 0u);
}

TEST(RegisterAccess, EachCallIsOneAccessOfItsWidth) {
  Platform platform;
  platform.bus().set_tracing(true);
  EXPECT_EQ(RegRead8(0xFED40000), 0xFFu);  // nothing mapped: all ones
  EXPECT_EQ(RegRead16(0xFED40030), 0xFFFFu);
  EXPECT_EQ(RegRead32(0xFED40044), 0xFFFFFFFFu);
  EXPECT_EQ(RegWrite8(0xFED40018, 0x40), 0x40u);
  EXPECT_EQ(RegWrite32(0xFED40040, 2), 2u);
  EXPECT_EQ(PortWrite8(0x72, 0xA0), 0xA0u);
  EXPECT_EQ(PortRead8(0x73), 0xFFu);
  const auto &trace = platform.bus().trace();
  ASSERT_EQ(trace.size(), 7u);
  const unsigned widths[] = {1, 2, 4, 1, 4, 1, 1};
  const uint64_t addresses[] = {0xFED40000, 0xFED40030, 0xFED40044, 0xFED40018,
                                0xFED40040, 0x72,       0x73};
  for (size_t i = 0; i < trace.size(); ++i) {
    EXPECT_EQ(trace[i].width, widths[i]) << i;
    EXPECT_EQ(trace[i].address, addresses[i]) << i;
  }
  EXPECT_EQ(trace[3].value, 0x40u);
  EXPECT_EQ(trace[4].value, 2u);
}

TEST(PtttStatusRegister, ReadsZeroUnlessThePlatformIsPtt) {
  Platform platform;
  EXPECT_EQ(RegRead32(0xFED30800), 0u);
  platform.ptt_status().set_present(true);
  EXPECT_EQ(RegRead32(0xFED30800), 0x00070000u);
  EXPECT_TRUE(platform.bus().strays().empty());
}

TEST(BootModeQuery, ReachesTheFoundationThroughTheIdt) {
  Platform platform(BOOT_ON_S3_RESUME);
  EFI_PEI_SERVICES **services = GetPeiServicesFromIdt();
  EXPECT_EQ(reinterpret_cast<const void *>(services),
            reinterpret_cast<const void *>(PeiFoundationServices(platform.foundation())));
  EXPECT_EQ(QueryBootMode(), BOOT_ON_S3_RESUME);
  platform.InstallMasterBootMode(BOOT_WITH_FULL_CONFIGURATION);
  EXPECT_EQ(QueryBootMode(), BOOT_WITH_FULL_CONFIGURATION);
}

TEST(DivRemU64ByU32, QuotientAndOptionalRemainder) {
  UINT32 remainder = 0;
  EXPECT_EQ(DivRemU64ByU32(0xFFFFFFFFFFFFFFFFULL, 10, &remainder), 1844674407370955161ULL);
  EXPECT_EQ(remainder, 5u);
  EXPECT_EQ(DivRemU64ByU32(255, 16, nullptr), 15u);
  EXPECT_EQ(DivRemU64ByU32(1'000'000'007ULL * 3 + 2, 3, &remainder), 1'000'000'007ULL);
  EXPECT_EQ(remainder, 2u);
  EXPECT_EQ(DivRemU64ByU32(0xFFFFFFFFFFFFFFFFULL, 0xFFFFFFFFu, &remainder), 0x100000001ULL);
  EXPECT_EQ(remainder, 0u);
}

}  // namespace
