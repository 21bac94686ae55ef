// Host cost of simulating the entry gate: the 750-pass access-valid wait
// (750 stalls of 1000 us: 750 ms of virtual time), and a gate that passes.
#include <benchmark/benchmark.h>

#include "sim/devices/FixedTpmWindow.h"
#include "sim/Platform.h"

namespace {

void BootGate(benchmark::State &state, uint8_t access) {
  for (auto _ : state) {
    zulsim::Platform platform;
    zulsim::FixedTpmWindow window({access});
    platform.bus().MapMmio(zulsim::kTpmWindowBase, zulsim::kTpmWindowSize, &window);
    platform.SetSetupVariable(1);
    platform.SetCpuSetupVariable(0);
    benchmark::DoNotOptimize(platform.DispatchModule());
    state.counters["virtual_ms"] = static_cast<double>(platform.clock().now_ps()) / 1e9;
    state.counters["stalls"] = static_cast<double>(platform.cpu().leaf15_count());
  }
}

void BM_AccessNeverValid750Passes(benchmark::State &state) { BootGate(state, 0x01); }
void BM_AccessValidAtOnce(benchmark::State &state) { BootGate(state, 0x80); }

BENCHMARK(BM_AccessNeverValid750Passes)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AccessValidAtOnce)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
