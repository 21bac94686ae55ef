// The TPM engines on their own, in wall time (a TPM 1.2 from a snapshot and
// swtpm do their work in other processes): a reset (TPM_Init), and the TPM
// side of one simulated boot (Prepare for the scenario's state, then the
// commands the module sends in that scenario, then the post-boot oracle),
// for each engine, family and state.
#include <benchmark/benchmark.h>

#include <memory>
#include <span>

#include "facts/PlatformFacts.h"
#include "sim/engines/LibtpmsEngine.h"
#include "sim/engines/SwtpmEngine.h"

namespace {

using zulsim::LibtpmsEngine;
using zulsim::SwtpmEngine;
using zulsim::TpmEmulatorEngine;
using zulsim::TpmFamily;
using State = TpmEmulatorEngine::State;

enum Engine { kLibtpmsSnapshot, kLibtpmsMainInit, kSwtpm };
const char *const kEngineNames[] = {"LibtpmsSnapshot", "LibtpmsMainInit", "Swtpm"};

std::unique_ptr<TpmEmulatorEngine> MakeEngine(Engine engine, TpmFamily family) {
  switch (engine) {
    case kLibtpmsSnapshot:
      return std::make_unique<LibtpmsEngine>(family);
    case kLibtpmsMainInit:
      return std::make_unique<LibtpmsEngine>(family, State::kFresh,
                                             LibtpmsEngine::Tpm12Reset::kMainInit);
    case kSwtpm:
      return std::make_unique<SwtpmEngine>(family);
  }
  return nullptr;
}

// What the module sends when nothing goes wrong on the bus (its command
// images): the TPM 2.0 probe, Startup if it failed, and the TPM 1.2 sequence
// after a TPM 2.0 one that failed.
void ModuleSequence(TpmEmulatorEngine &engine, bool s3) {
  namespace tpm = zulfacts::tpm;
  const std::span<const uint8_t> commands[] = {
      tpm::kTpm20PcrReadCommand,
      s3 ? std::span(tpm::kTpm20StartupStateCommand) : tpm::kTpm20StartupClearCommand,
      tpm::kTpm12PcrReadCommand,
      s3 ? std::span(tpm::kTpm12StartupStateCommand) : tpm::kTpm12StartupClearCommand};
  for (std::span<const uint8_t> command : commands) {
    if (zulsim::TpmCode(engine.Submit(command, 0).response) == 0) {
      return;
    }
  }
}

TpmFamily FamilyOf(int64_t arg) { return arg == 20 ? TpmFamily::kTpm20 : TpmFamily::kTpm12; }

void BM_Reset(benchmark::State &state, Engine which) {
  auto engine = MakeEngine(which, FamilyOf(state.range(0)));
  for (auto _ : state) {
    engine->Reset();
  }
  state.counters["resets_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// The TPM side of one boot, per scenario state.
void BM_Boot(benchmark::State &state, Engine which) {
  auto engine = MakeEngine(which, FamilyOf(state.range(0)));
  const auto tpm_state = static_cast<State>(state.range(1));
  const bool s3 = tpm_state == State::kResumeWithSavedState ||
                  tpm_state == State::kResumeWithoutSavedState;
  for (auto _ : state) {
    engine->Prepare(tpm_state);
    ModuleSequence(*engine, s3);
    benchmark::DoNotOptimize(engine->AcceptsCommands());
  }
  state.counters["boots_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void Register() {
  for (Engine engine : {kLibtpmsSnapshot, kLibtpmsMainInit, kSwtpm}) {
    const std::string name = kEngineNames[engine];
    benchmark::RegisterBenchmark(("Reset/" + name).c_str(), BM_Reset, engine)
        ->ArgName("tpm")
        ->Arg(20)
        ->Arg(12)
        ->UseRealTime()
        ->Unit(benchmark::kMicrosecond);
    auto *boot = benchmark::RegisterBenchmark(("Boot/" + name).c_str(), BM_Boot, engine)
                     ->ArgNames({"tpm", "state"})
                     ->UseRealTime()
                     ->Unit(benchmark::kMicrosecond);
    for (int family : {20, 12}) {
      for (State s : {State::kFresh, State::kStartedClear, State::kResumeWithSavedState,
                      State::kResumeWithoutSavedState, State::kFailureMode}) {
        if (engine == kSwtpm && family == 20 && s == State::kFailureMode) {
          continue;  // swtpm cannot put a TPM 2.0 into failure mode
        }
        boot->Args({family, static_cast<int64_t>(s)});
      }
    }
  }
}

const int kRegistered = (Register(), 0);

}  // namespace

BENCHMARK_MAIN();
