#include "sim/devices/TimingProfile.h"

#include "facts/PlatformFacts.h"

namespace zulsim {

namespace {

namespace tpm = zulfacts::tpm;

constexpr uint64_t kUs = 1'000'000;
constexpr uint64_t kMs = 1000 * kUs;

// A discrete TPM 2.0 on LPC or SPI: Startup in tens of milliseconds, and
// interface delays longer than one of the module's poll steps (50 us CRB,
// 150 us FIFO), so that each wait of a whole exchange polls more than once.
constexpr TimingProfile kTypical = {
    .startup_ps = 20 * kMs,
    .state_save_ps = 10 * kMs,
    .pcr_read_ps = 2 * kMs,
    .other_ps = 5 * kMs,
    .locality_grant_ps = 200 * kUs,
    .command_ready_ps = 300 * kUs,
    .go_idle_ps = 100 * kUs,
    .relinquish_ps = 200 * kUs,
    .fifo_drain_ps_per_byte = 8 * kUs,
    .sts_valid_settle_ps = kDefaultStsValidSettlePs,
    .min_sts_poll_interval_ps = 20 * kUs,
};

// A firmware TPM (such as PTT): commands and interface within microseconds.
constexpr TimingProfile kFirmware = {
    .startup_ps = 1 * kMs,
    .state_save_ps = 1 * kMs,
    .pcr_read_ps = 100 * kUs,
    .other_ps = 200 * kUs,
    .locality_grant_ps = 10 * kUs,
    .command_ready_ps = 20 * kUs,
    .go_idle_ps = 20 * kUs,
    .relinquish_ps = 10 * kUs,
    .fifo_drain_ps_per_byte = 0,
    .sts_valid_settle_ps = 10 * kUs,
    .min_sts_poll_interval_ps = 5 * kUs,
};

// A slow part of the TPM 1.2 era: Startup takes 400 ms (its self-test), and
// every interface step a millisecond or so.
constexpr TimingProfile kSlow = {
    .startup_ps = 400 * kMs,
    .state_save_ps = 200 * kMs,
    .pcr_read_ps = 20 * kMs,
    .other_ps = 50 * kMs,
    .locality_grant_ps = 1 * kMs,
    .command_ready_ps = 2 * kMs,
    .go_idle_ps = 1 * kMs,
    .relinquish_ps = 1 * kMs,
    .fifo_drain_ps_per_byte = 10 * kUs,
    .sts_valid_settle_ps = 500 * kUs,
    .min_sts_poll_interval_ps = 100 * kUs,
};

}  // namespace

const NameTable<TimingChoice> &TimingNames() {
  static constexpr Named<TimingChoice> kNames[] = {
      {TimingChoice::kTypical, "typical",
       "a discrete TPM: Startup 20 ms, PCR read 2 ms, interface delays 100-300 us"},
      {TimingChoice::kFirmware, "firmware",
       "a firmware TPM: Startup 1 ms, PCR read 100 us, interface delays 10-20 us"},
      {TimingChoice::kSlow, "slow",
       "a slow TPM 1.2-era part: Startup 400 ms, PCR read 20 ms, interface delays 1-2 ms"},
  };
  static constexpr NameTable<TimingChoice> table(kNames);
  return table;
}

const TimingProfile &Timing(TimingChoice choice) {
  switch (choice) {
    case TimingChoice::kFirmware: return kFirmware;
    case TimingChoice::kSlow: return kSlow;
    case TimingChoice::kTypical: break;
  }
  return kTypical;
}

uint64_t TimingProfile::ExecutionPs(TpmFamily family, std::span<const uint8_t> command) const {
  const uint32_t code = TpmCode(command);
  const bool tpm20 = family == TpmFamily::kTpm20;
  if (code == (tpm20 ? tpm::kTpm20CcStartup : tpm::kTpm12OrdStartup)) {
    return startup_ps;
  }
  if (code == (tpm20 ? tpm::kTpm20CcShutdown : tpm::kTpm12OrdSaveState)) {
    return state_save_ps;
  }
  if (code == (tpm20 ? tpm::kTpm20CcPcrRead : tpm::kTpm12OrdPcrRead)) {
    return pcr_read_ps;
  }
  return other_ps;
}

void TimingProfile::ApplyTo(TisFifoSettings &settings) const {
  settings.grant_delay_ps = locality_grant_ps;
  settings.command_ready_delay_ps = command_ready_ps;
  settings.relinquish_delay_ps = relinquish_ps;
  settings.fifo_drain_ps_per_byte = fifo_drain_ps_per_byte;
  settings.sts_valid_settle_ps = sts_valid_settle_ps;
  settings.min_sts_poll_interval_ps = min_sts_poll_interval_ps;
}

void TimingProfile::ApplyTo(CrbConfig &config) const {
  config.grant_ps = locality_grant_ps;
  config.ready_ps = command_ready_ps;
  config.idle_ps = go_idle_ps;
  config.min_sts_poll_interval_ps = min_sts_poll_interval_ps;
}

void TimingProfile::ApplyTo(TpmEngine &engine) const {
  const TimingProfile profile = *this;
  engine.set_execution_time([profile, &engine](std::span<const uint8_t> command) {
    return profile.ExecutionPs(engine.family(), command);
  });
}

}  // namespace zulsim
