// LibtpmsEngine figures: TPM2_PCR_Read commands per second, the cost of a
// reset (TPM_Init) for each family, and resident memory over 1,000 reset cycles.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <vector>

#include "sim/engines/LibtpmsEngine.h"

namespace {

using zulsim::LibtpmsEngine;
using zulsim::TpmFamily;

const std::vector<uint8_t> kTpm20PcrRead = {0x80, 0x01, 0x00, 0x00, 0x00, 0x1A, 0x00, 0x00, 0x01,
                                            0x7E, 0x00, 0x00, 0x00, 0x02, 0x00, 0x04, 0x03, 0x01,
                                            0x00, 0x00, 0x00, 0x0B, 0x03, 0x01, 0x00, 0x00};
const std::vector<uint8_t> kTpm20StartupClear = {0x80, 0x01, 0, 0, 0, 0x0C, 0, 0, 0x01, 0x44, 0, 0};
const std::vector<uint8_t> kTpm12PcrRead = {0x00, 0xC1, 0, 0, 0, 0x0E, 0, 0, 0, 0x15, 0, 0, 0, 0};
const std::vector<uint8_t> kTpm12StartupClear = {0x00, 0xC1, 0, 0, 0, 0x0C, 0, 0, 0, 0x99, 0, 1};

TpmFamily FamilyOf(const benchmark::State &state) {
  return state.range(0) == 20 ? TpmFamily::kTpm20 : TpmFamily::kTpm12;
}

double ResidentMiB() {
  long pages_total = 0;
  long pages_resident = 0;
  FILE *statm = std::fopen("/proc/self/statm", "r");
  if (!statm) {
    return 0;
  }
  if (std::fscanf(statm, "%ld %ld", &pages_total, &pages_resident) != 2) {
    pages_resident = 0;
  }
  std::fclose(statm);
  return static_cast<double>(pages_resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) /
         (1024.0 * 1024.0);
}

// Submit, as the device models call it (the history is emptied each time).
void BM_Tpm20PcrRead(benchmark::State &state) {
  LibtpmsEngine engine(TpmFamily::kTpm20, LibtpmsEngine::State::kStartedClear);
  for (auto _ : state) {
    benchmark::DoNotOptimize(engine.Submit(kTpm20PcrRead, 0));
    engine.ClearHistory();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_Tpm20PcrRead);

// TPM_Init alone: the cost a scenario pays for every platform reset.
void BM_Reset(benchmark::State &state) {
  LibtpmsEngine engine(FamilyOf(state));
  for (auto _ : state) {
    engine.Reset();
  }
}
BENCHMARK(BM_Reset)->Arg(20)->Arg(12)->Unit(benchmark::kMillisecond);

// What one simulated boot costs the TPM side: reset, probe, Startup(CLEAR), probe.
void BM_ResetAndStartup(benchmark::State &state) {
  const bool tpm20 = FamilyOf(state) == TpmFamily::kTpm20;
  LibtpmsEngine engine(FamilyOf(state));
  for (auto _ : state) {
    engine.Reset();
    engine.Submit(tpm20 ? kTpm20PcrRead : kTpm12PcrRead, 0);
    engine.Submit(tpm20 ? kTpm20StartupClear : kTpm12StartupClear, 0);
    engine.Submit(tpm20 ? kTpm20PcrRead : kTpm12PcrRead, 0);
    engine.ClearHistory();
  }
}
BENCHMARK(BM_ResetAndStartup)->Arg(20)->Arg(12)->Unit(benchmark::kMillisecond);

// Resident memory after 1,000 reset cycles (Startup and a PCR read in each), against
// the figure after the first 100: flat means nothing accumulates per reset.
void BM_ResetCycleMemory(benchmark::State &state) {
  const bool tpm20 = FamilyOf(state) == TpmFamily::kTpm20;
  for (auto _ : state) {
    LibtpmsEngine engine(FamilyOf(state));
    double after_100 = 0;
    for (int cycle = 1; cycle <= 1000; ++cycle) {
      engine.Reset();
      engine.Submit(tpm20 ? kTpm20StartupClear : kTpm12StartupClear, 0);
      engine.Submit(tpm20 ? kTpm20PcrRead : kTpm12PcrRead, 0);
      engine.ClearHistory();
      if (cycle == 100) {
        after_100 = ResidentMiB();
      }
    }
    state.counters["rss_after_100_MiB"] = after_100;
    state.counters["rss_after_1000_MiB"] = ResidentMiB();
  }
}
BENCHMARK(BM_ResetCycleMemory)->Arg(20)->Arg(12)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
