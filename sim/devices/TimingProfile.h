// How long a TPM takes: its execution time per command class and the delays
// of its register interface (locality grant, command ready, go idle,
// relinquish, FIFO drain, stsValid settling). A boot runs under one profile
// (zulsim --timing NAME); the device models and the engine take their times
// from it.
#ifndef ZULSIM_DEVICES_TIMINGPROFILE_H_
#define ZULSIM_DEVICES_TIMINGPROFILE_H_

#include <cstdint>
#include <span>

#include "sim/Names.h"
#include "sim/devices/CrbModel.h"
#include "sim/devices/TisFifoModel.h"
#include "sim/engines/TpmEngine.h"

namespace zulsim {

enum class TimingChoice { kTypical, kFirmware, kSlow };
const NameTable<TimingChoice> &TimingNames();

struct TimingProfile {
  // Execution time per command class, either family.
  uint64_t startup_ps = 0;     // TPM2_Startup, TPM_Startup
  uint64_t state_save_ps = 0;  // TPM2_Shutdown, TPM_SaveState
  uint64_t pcr_read_ps = 0;    // TPM2_PCR_Read, TPM_PcrRead
  uint64_t other_ps = 0;       // any other command
  // Register interface delays.
  uint64_t locality_grant_ps = 0;  // request -> locality assigned / activeLocality
  uint64_t command_ready_ps = 0;   // cmdReady / commandReady -> ready
  uint64_t go_idle_ps = 0;         // goIdle -> idle (CRB)
  uint64_t relinquish_ps = 0;      // relinquish -> activeLocality clear (FIFO)
  uint64_t fifo_drain_ps_per_byte = 0;
  uint64_t sts_valid_settle_ps = 0;  // FIFO write or tpmGo -> stsValid
  // The shortest time between two reads of the status register (TPM_STS_0,
  // TPM_CRB_CTRL_STS_0) a part answers properly; what a part does when polled
  // faster is a fault knob (fifo.sts-polled-too-fast, crb.sts-polled-too-fast).
  uint64_t min_sts_poll_interval_ps = 0;

  uint64_t ExecutionPs(TpmFamily family, std::span<const uint8_t> command) const;
  void ApplyTo(TisFifoSettings &settings) const;
  void ApplyTo(CrbConfig &config) const;
  // From now on the engine's commands take this profile's times.
  void ApplyTo(TpmEngine &engine) const;
};

const TimingProfile &Timing(TimingChoice choice);

}  // namespace zulsim

#endif  // ZULSIM_DEVICES_TIMINGPROFILE_H_
