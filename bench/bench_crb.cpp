// Cost of CRB exchanges on the simulated platform.
//
// BM_CrbPcrRead*: one TPM2_PCR_Read through CrbSendReceive on a fresh discrete
// CRB part (buffer registers reading 0, locality not yet held), at the bus
// latency given as the argument in nanoseconds. The counters are virtual
// figures: time from the call to its return, register accesses, 50 us stalls.
// "Scripted" answers at once (transport cost alone); "Libtpms" is a real TPM
// 2.0 that spends 1 ms of virtual time on the read. *Submit goes through the
// whole front end (TpmSubmitCommand: presence check, interface choice, dumps).
//
// BM_CrbStartTimeout: START never clears; CrbWaitStartClear runs its
// 1,200,000 counted 50 us steps (60 s of virtual time). Arguments: 0 = the
// default CPU costs (a spin step of ~1 us: ~50 counter reads per stall),
// 1 = a PAUSE of 50 us (3 counter reads per stall).
#include <benchmark/benchmark.h>

#include <vector>
#include <iterator>

#include "facts/PlatformFacts.h"
#include "ZulTxtTcgPeim/Tpm/CrbInternal.h"
#include "ZulTxtTcgPeim/Tpm/TpmCommand.h"
#include "sim/devices/CrbModel.h"
#include "sim/engines/LibtpmsEngine.h"
#include "sim/Platform.h"
#include "sim/engines/ScriptedEngine.h"

namespace {

const std::vector<uint8_t> kPcrRead(std::begin(zulfacts::tpm::kTpm20PcrReadCommand),
                                    std::end(zulfacts::tpm::kTpm20PcrReadCommand));

// The 90-byte answer of a started TPM: counter, selection, two digests.
std::vector<uint8_t> PcrReadAnswer() {
  return zulsim::TpmResponse(0x8001, 0, std::vector<uint8_t>(80, 0x11));
}

enum class Path { kTransport, kFrontEnd };

void RunPcrRead(benchmark::State &state, zulsim::TpmEngine &engine, Path path) {
  uint64_t virtual_ps = 0;
  uint64_t accesses = 0;
  uint64_t stalls = 0;
  uint64_t response = 0;
  for (auto _ : state) {
    zulsim::Platform platform;
    platform.bus().set_latency_ps(static_cast<uint64_t>(state.range(0)) * 1000);
    zulsim::CrbModel model(platform.clock(), engine);
    platform.bus().MapMmio(zulsim::kTpmWindowBase, zulsim::kTpmWindowSize, &model);
    const uint64_t start_ps = platform.clock().now_ps();
    EFI_STATUS status;
    std::vector<uint8_t> buffer(1024);
    UINT32 size = 1024;
    if (path == Path::kTransport) {
      status = CrbSendReceive(kPcrRead.data(), static_cast<UINT32>(kPcrRead.size()),
                              buffer.data(), &size);
    } else {
      status = TpmSubmitCommand(kPcrRead.data());
    }
    if (status != EFI_SUCCESS) {
      state.SkipWithError("the exchange failed");
      return;
    }
    virtual_ps = platform.clock().now_ps() - start_ps;
    accesses = platform.bus().access_count();
    stalls = platform.cpu().leaf15_count();
    response = size;
  }
  state.counters["virtual_us"] = static_cast<double>(virtual_ps) / 1e6;
  state.counters["bus_accesses"] = static_cast<double>(accesses);
  state.counters["stalls_50us"] = static_cast<double>(stalls);
  if (path == Path::kTransport) {
    state.counters["response_bytes"] = static_cast<double>(response);
  }
}

void BM_CrbPcrReadScripted(benchmark::State &state) {
  zulsim::ScriptedEngine engine;
  engine.set_default(PcrReadAnswer());
  RunPcrRead(state, engine, Path::kTransport);
}

zulsim::LibtpmsEngine &StartedTpm() {
  // libtpms is one TPM per process; every benchmark here shares this one.
  static zulsim::LibtpmsEngine engine(zulsim::TpmFamily::kTpm20,
                                      zulsim::LibtpmsEngine::State::kStartedClear);
  return engine;
}

void BM_CrbPcrReadLibtpms(benchmark::State &state) {
  RunPcrRead(state, StartedTpm(), Path::kTransport);
}

void BM_CrbPcrReadLibtpmsSubmit(benchmark::State &state) {
  RunPcrRead(state, StartedTpm(), Path::kFrontEnd);
}

void BM_CrbStartTimeout(benchmark::State &state) {
  uint64_t virtual_ps = 0;
  uint64_t stalls = 0;
  uint64_t rdtsc = 0;
  for (auto _ : state) {
    zulsim::Platform platform;
    if (state.range(0) == 1) {
      zulsim::CpuCosts costs;
      costs.pause_ps = 50'000'000;
      platform.cpu().set_costs(costs);
    }
    zulsim::ScriptedEngine engine;
    zulsim::CrbConfig config;
    config.locality_assigned_at_reset = true;
    config.ready_at_reset = true;
    zulsim::CrbModel model(platform.clock(), engine, config);
    platform.bus().MapMmio(zulsim::kTpmWindowBase, zulsim::kTpmWindowSize, &model);
    model.faults().start_stuck = true;
    model.MmioWrite(0x4C, 4, 1);
    const uint64_t start_ps = platform.clock().now_ps();
    if (CrbWaitStartClear() != EFI_DEVICE_ERROR) {
      state.SkipWithError("START wait did not time out");
      return;
    }
    virtual_ps = platform.clock().now_ps() - start_ps;
    stalls = platform.cpu().leaf15_count();
    rdtsc = platform.cpu().rdtsc_count();
  }
  state.counters["virtual_s"] = static_cast<double>(virtual_ps) / 1e12;
  state.counters["stalls_50us"] = static_cast<double>(stalls);
  state.counters["rdtsc"] = static_cast<double>(rdtsc);
}

BENCHMARK(BM_CrbPcrReadScripted)->Arg(1000)->Arg(100)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CrbPcrReadLibtpms)->Arg(1000)->Arg(100)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CrbPcrReadLibtpmsSubmit)->Arg(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CrbStartTimeout)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
