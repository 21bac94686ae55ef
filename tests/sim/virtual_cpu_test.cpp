// The virtual CPU's CPUID: leaf 0x15 answers for the sub-leaf the module
// loads with it, and reads zeros for any other.
#include <gtest/gtest.h>

#include "sim/VirtualCpu.h"

namespace {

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
