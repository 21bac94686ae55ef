// LibtpmsEngine figures: TPM2_PCR_Read commands per second, and resident
// memory over 1,000 reset cycles. Resets and boots of every engine are in
// bench_engines.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>
#include <iterator>

#include "facts/PlatformFacts.h"
#include "sim/engines/LibtpmsEngine.h"

namespace {

using zulsim::LibtpmsEngine;
using zulsim::TpmFamily;

const std::vector<uint8_t> kTpm20PcrRead(std::begin(zulfacts::tpm::kTpm20PcrReadCommand),
                                         std::end(zulfacts::tpm::kTpm20PcrReadCommand));
const std::vector<uint8_t> kTpm20StartupClear(std::begin(zulfacts::tpm::kTpm20StartupClearCommand),
                                              std::end(zulfacts::tpm::kTpm20StartupClearCommand));
const std::vector<uint8_t> kTpm12PcrRead(std::begin(zulfacts::tpm::kTpm12PcrReadCommand),
                                         std::end(zulfacts::tpm::kTpm12PcrReadCommand));
const std::vector<uint8_t> kTpm12StartupClear(std::begin(zulfacts::tpm::kTpm12StartupClearCommand),
                                              std::end(zulfacts::tpm::kTpm12StartupClearCommand));

TpmFamily FamilyOf(const benchmark::State &state) {
  return state.range(0) == 20 ? TpmFamily::kTpm20 : TpmFamily::kTpm12;
}

// Resident memory of a process (this one by default).
double ResidentMiB(const std::string &pid = "self") {
  long pages_total = 0;
  long pages_resident = 0;
  FILE *statm = std::fopen(("/proc/" + pid + "/statm").c_str(), "r");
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

// Resident memory of this process's descendants: a TPM 1.2's snapshots and
// its copy (each counts its pages shared with the others in full).
double DescendantsResidentMiB(const std::string &pid = "self") {
  double total = 0;
  std::ifstream children("/proc/" + pid + "/task/" +
                         (pid == "self" ? std::to_string(getpid()) : pid) + "/children");
  std::string child;
  while (children >> child) {
    total += ResidentMiB(child) + DescendantsResidentMiB(child);
  }
  return total;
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

// Resident memory after 1,000 reset cycles (Startup and a PCR read in each), against
// the figure after the first 100, of this process and of its helpers: flat
// means nothing accumulates per reset.
void BM_ResetCycleMemory(benchmark::State &state) {
  const bool tpm20 = FamilyOf(state) == TpmFamily::kTpm20;
  for (auto _ : state) {
    LibtpmsEngine engine(FamilyOf(state));
    double after_100 = 0;
    double helpers_after_100 = 0;
    for (int cycle = 1; cycle <= 1000; ++cycle) {
      engine.Reset();
      engine.Submit(tpm20 ? kTpm20StartupClear : kTpm12StartupClear, 0);
      engine.Submit(tpm20 ? kTpm20PcrRead : kTpm12PcrRead, 0);
      engine.ClearHistory();
      if (cycle == 100) {
        after_100 = ResidentMiB();
        helpers_after_100 = DescendantsResidentMiB();
      }
    }
    state.counters["rss_after_100_MiB"] = after_100;
    state.counters["rss_after_1000_MiB"] = ResidentMiB();
    state.counters["helpers_rss_after_100_MiB"] = helpers_after_100;
    state.counters["helpers_rss_after_1000_MiB"] = DescendantsResidentMiB();
  }
}
BENCHMARK(BM_ResetCycleMemory)->Arg(20)->Arg(12)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
