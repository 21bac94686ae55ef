// Cost of FIFO exchanges on the simulated platform.
//
// BM_FifoPcrRead: one TPM2_PCR_Read (26-byte command, 90-byte response) as the
// front end carries it: TisRequestLocality, TisSendReceive, TisReleaseLocality,
// on a TPM whose locality 0 is not yet held, that answers at once (scripted
// engine: the transport's own cost). Argument: bus latency in nanoseconds per
// register access (1000: an LPC/SPI part). Counters are virtual figures per
// exchange: time, register accesses, 30 us stalls.
//
// BM_FifoWorstWait: the longest waits of the transport, each a fault of the
// model, run as the front end runs them (request, exchange, release after a
// good exchange). Host time is what the benchmark measures; virtual_s is the
// time the module spent waiting.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>
#include <iterator>

#include "facts/PlatformFacts.h"
#include "ZulTxtTcgPeim/Platform/Primitives.h"
#include "ZulTxtTcgPeim/Tpm/TisFifo.h"
#include "sim/Platform.h"
#include "sim/engines/ScriptedEngine.h"
#include "sim/devices/TisFifoModel.h"

namespace {

const std::vector<uint8_t> kPcrRead(std::begin(zulfacts::tpm::kTpm20PcrReadCommand),
                                    std::end(zulfacts::tpm::kTpm20PcrReadCommand));

// The 90-byte answer of a started TPM 2.0: counter, selection, two digests.
std::vector<uint8_t> PcrReadAnswer() {
  return zulsim::TpmResponse(0x8001, 0, std::vector<uint8_t>(80, 0x11));
}

struct Rig {
  explicit Rig(uint64_t latency_ps) : model(platform.clock(), engine) {
    platform.bus().set_latency_ps(latency_ps);
    platform.bus().MapMmio(zulsim::kTpmWindowBase, zulsim::kTpmWindowSize, &model);
    engine.Answer(0x17E, PcrReadAnswer());
  }

  // As the front end does it: the locality is released only after a good exchange.
  EFI_STATUS Exchange(uint64_t *response_size) {
    std::vector<uint8_t> buffer(1024);
    TisBufferEntry command{AddressOf(kPcrRead.data()), kPcrRead.size()};
    TisBufferEntry response{AddressOf(buffer.data()), buffer.size()};
    TisRequestLocality();
    EFI_STATUS status = TisSendReceive(&command, &response);
    if (!EFI_ERROR(status)) {
      status = TisReleaseLocality();
    }
    *response_size = response.Size;
    return status;
  }

  zulsim::Platform platform;
  zulsim::ScriptedEngine engine;
  zulsim::TisFifoModel model;
};

void BM_FifoPcrRead(benchmark::State &state) {
  Rig rig(static_cast<uint64_t>(state.range(0)) * 1000);
  uint64_t virtual_ps = 0;
  uint64_t accesses = 0;
  uint64_t stalls = 0;
  for (auto _ : state) {
    const uint64_t start_ps = rig.platform.clock().now_ps();
    const uint64_t start_accesses = rig.platform.bus().access_count();
    const uint64_t start_stalls = rig.platform.cpu().leaf15_count();
    uint64_t size = 0;
    if (rig.Exchange(&size) != EFI_SUCCESS || size != 90) {
      state.SkipWithError("the exchange failed");
      break;
    }
    virtual_ps = rig.platform.clock().now_ps() - start_ps;
    accesses = rig.platform.bus().access_count() - start_accesses;
    stalls = rig.platform.cpu().leaf15_count() - start_stalls;
  }
  state.counters["virtual_us"] = static_cast<double>(virtual_ps) / 1e6;
  state.counters["register_accesses"] = static_cast<double>(accesses);
  state.counters["stalls_30us"] = static_cast<double>(stalls);
}

BENCHMARK(BM_FifoPcrRead)->Arg(0)->Arg(1000)->Unit(benchmark::kMicrosecond);

void BM_FifoWorstWait(benchmark::State &state, const char *fault, EFI_STATUS expected) {
  Rig rig(1'000'000);
  zulsim::FaultTargets targets{.fifo = &rig.model};
  zulsim::FindKnob(zulsim::TisFifoModel::FaultKnobs(), fault)->set(targets, true);
  uint64_t virtual_ps = 0;
  for (auto _ : state) {
    rig.model.Reset();
    const uint64_t start_ps = rig.platform.clock().now_ps();
    uint64_t size = 0;
    if (rig.Exchange(&size) != expected) {
      state.SkipWithError("unexpected status");
      break;
    }
    virtual_ps = rig.platform.clock().now_ps() - start_ps;
  }
  state.counters["virtual_s"] = static_cast<double>(virtual_ps) / 1e12;
}

// 7,500 polls of the burst count after tpmGo.
BENCHMARK_CAPTURE(BM_FifoWorstWait, burst_stuck_read, "fifo.burst-stuck-read", EFI_TIMEOUT)
    ->Unit(benchmark::kMillisecond);
// 30,000 polls of TPM_ACCESS_0, then the exchange finds no locality.
BENCHMARK_CAPTURE(BM_FifoWorstWait, locality_never_granted, "fifo.locality-never-granted",
                  EFI_DEVICE_ERROR)
    ->Unit(benchmark::kMillisecond);
// 30,000 poll delays of the valid-bit wait before the last byte.
BENCHMARK_CAPTURE(BM_FifoWorstWait, sts_valid_never, "fifo.sts-valid-never", EFI_ABORTED)
    ->Unit(benchmark::kMillisecond);
// Two attempts of 30,000 polls for commandReady.
BENCHMARK_CAPTURE(BM_FifoWorstWait, command_ready_never, "fifo.command-ready-never",
                  EFI_DEVICE_ERROR)
    ->Unit(benchmark::kMillisecond);
// The response wait's overall bound: 60,000 poll delays.
BENCHMARK_CAPTURE(BM_FifoWorstWait, data_avail_never, "fifo.data-avail-never", EFI_TIMEOUT)
    ->Unit(benchmark::kMillisecond);
// 7,500 release passes, each a poll delay and a valid-bit test.
BENCHMARK_CAPTURE(BM_FifoWorstWait, relinquish_ignored, "fifo.relinquish-ignored",
                  EFI_DEVICE_ERROR)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
