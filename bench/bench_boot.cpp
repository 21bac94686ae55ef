// Whole simulated boots: boots per second of the default scenario (TPM 2.0
// over CRB, not yet started, normal boot) with each engine and in exact
// time (every spin of the busy-waits executed), and, for each
// scenario class, the module's virtual boot time split into time on the bus,
// time in busy-waits and the TPM's own execution time (which the busy-waits
// cover), at the bus latency of the argument (ns per register access).
#include <benchmark/benchmark.h>

#include "sim/Scenario.h"

namespace {

using zulsim::ScenarioConfig;
using zulsim::TpmFamily;
using zulsim::TpmInterface;
using zulsim::TpmStartState;

void Boot(benchmark::State &state, ScenarioConfig config) {
  config.bus_latency_ns = static_cast<uint64_t>(state.range(0));
  zulsim::BootReport report;
  for (auto _ : state) {
    report = zulsim::RunBoot(config);
    benchmark::DoNotOptimize(report.tpm_started);
  }
  state.counters["boots_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["virtual_ms"] = static_cast<double>(report.virtual_ps) / 1e9;
  state.counters["bus_ms"] = static_cast<double>(report.bus_ps) / 1e9;
  state.counters["busy_wait_ms"] = static_cast<double>(report.stall_ps) / 1e9;
  state.counters["tpm_exec_ms"] = static_cast<double>(report.tpm_ps) / 1e9;
  state.counters["commands"] = static_cast<double>(report.commands.size());
  state.counters["accesses"] = static_cast<double>(report.register_accesses);
  state.counters["counter_reads"] = static_cast<double>(report.counter_reads);
  state.counters["skipped_spins"] = static_cast<double>(report.skipped_spins);
  if (!report.violations.empty()) {
    state.SkipWithError(report.violations[0].message.c_str());
  }
}

ScenarioConfig Config(TpmFamily family, TpmInterface interface, TpmStartState tpm_state,
                      EFI_BOOT_MODE mode = BOOT_WITH_FULL_CONFIGURATION,
                      zulsim::EngineKind engine = zulsim::EngineKind::kLibtpms,
                      zulsim::TimeMode time = zulsim::TimeMode::kSkipIdle) {
  ScenarioConfig config;
  config.time = time;
  config.family = family;
  config.interface = interface;
  config.state = tpm_state;
  config.boot_mode = mode;
  config.engine = engine;
  return config;
}

void Register() {
  struct Class {
    const char *name;
    ScenarioConfig config;
  };
  const Class classes[] = {
      {"Default_Libtpms", Config(TpmFamily::kTpm20, TpmInterface::kCrb, TpmStartState::kFresh)},
      {"Default_Scripted", Config(TpmFamily::kTpm20, TpmInterface::kCrb, TpmStartState::kFresh,
                                  BOOT_WITH_FULL_CONFIGURATION, zulsim::EngineKind::kScripted)},
      {"Default_Libtpms_ExactTime",
       Config(TpmFamily::kTpm20, TpmInterface::kCrb, TpmStartState::kFresh,
              BOOT_WITH_FULL_CONFIGURATION, zulsim::EngineKind::kLibtpms, zulsim::TimeMode::kExact)},
      {"Default_Swtpm", Config(TpmFamily::kTpm20, TpmInterface::kCrb, TpmStartState::kFresh,
                               BOOT_WITH_FULL_CONFIGURATION, zulsim::EngineKind::kSwtpm)},
      {"Tpm20_Crb_Started", Config(TpmFamily::kTpm20, TpmInterface::kCrb, TpmStartState::kStarted)},
      {"Tpm20_Ptt_Fresh", Config(TpmFamily::kTpm20, TpmInterface::kPtt, TpmStartState::kFresh)},
      {"Tpm20_Crb_S3Resume",
       Config(TpmFamily::kTpm20, TpmInterface::kCrb, TpmStartState::kS3Saved, BOOT_ON_S3_RESUME)},
      {"Tpm20_Fifo_Fresh", Config(TpmFamily::kTpm20, TpmInterface::kFifo, TpmStartState::kFresh)},
      {"Tpm20_Fifo_Started",
       Config(TpmFamily::kTpm20, TpmInterface::kFifo, TpmStartState::kStarted)},
      {"Tpm12_Fifo_Fresh", Config(TpmFamily::kTpm12, TpmInterface::kFifo, TpmStartState::kFresh)},
      {"Tpm12_Fifo_S3Resume", Config(TpmFamily::kTpm12, TpmInterface::kFifo,
                                     TpmStartState::kS3Saved, BOOT_ON_S3_RESUME)},
      {"Tpm20_Crb_RefusesAll",
       Config(TpmFamily::kTpm20, TpmInterface::kCrb, TpmStartState::kFailed)},
  };
  for (const Class &c : classes) {
    // Wall time: a TPM 1.2 from snapshots executes in helper processes.
    benchmark::RegisterBenchmark(c.name, Boot, c.config)
        ->Arg(1000)
        ->Arg(100)
        ->UseRealTime()
        ->Unit(benchmark::kMicrosecond);
  }
}

const int kRegistered = (Register(), 0);

}  // namespace

BENCHMARK_MAIN();
