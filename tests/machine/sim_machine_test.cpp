// The simulated machine backend (machine/sim/) held to the host machines'
// suite, on a platform whose leaf 0x15 reports 24 MHz x 200 / 2 = 2.4 GHz.
#include <array>
#include <string>

#include "sim/Platform.h"
#include "tests/machine/HostMachineSuite.h"

namespace {

class SimRig {
 public:
  SimRig() { platform_.cpu().set_leaf15({.eax = 2, .ebx = 200, .ecx = 0}); }
  std::array<uint32_t, 4> CpuidRegisters() const { return {2, 200, 0, 0}; }
  uint64_t TscHz() const { return 2'400'000'000; }
  zulsim::MachineCosts Costs() const { return platform_.machine_costs(); }
  uint64_t CounterReadPs() const { return platform_.cpu().costs().rdtsc_ps; }
  uint64_t LastTapLevel() const { return platform_.messages().back().level; }
  std::string LastTapText() const { return platform_.messages().back().text; }

 private:
  zulsim::Platform platform_;
};

}  // namespace

namespace hostmachine {
INSTANTIATE_TYPED_TEST_SUITE_P(Sim, HostMachineSuite, SimRig);
}  // namespace hostmachine
