// The description of one simulated boot.
#ifndef ZULSIM_SCENARIO_SCENARIOCONFIG_H_
#define ZULSIM_SCENARIO_SCENARIOCONFIG_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ZulTxtTcgPeim/Platform/PiPei.h"
#include "sim/BootChoices.h"
#include "sim/devices/TimingProfile.h"
#include "sim/faults/FaultTrigger.h"

namespace zulsim {

struct ScenarioConfig {
  TpmChoice family = TpmFamily::kTpm20;  // nullopt: nothing at the window
  TpmInterface interface = TpmInterface::kCrb;
  EFI_BOOT_MODE boot_mode = BOOT_WITH_FULL_CONFIGURATION;
  TpmStartState state = TpmStartState::kFresh;
  uint8_t setup_activation = 1;
  uint8_t wait_bypass = 0;
  std::optional<uint8_t> access;   // force what TPM_ACCESS_0 reads
  bool establishment = false;      // tpmEstablishment as the device reports it
  // Fault knobs, each with when it holds (sim/faults/FaultTrigger.h), parsed
  // where the command line or a soak draw makes them.
  std::vector<FaultRequest> faults;
  uint64_t bus_latency_ns = 1000;
  bool trace = false;
  // The timeline's busy-wait spans, one per wait between two accesses (a
  // timed-out wait makes millions): only zulsim boot --timeline shows them.
  bool wait_spans = false;
  EngineKind engine = EngineKind::kLibtpms;
  TimingChoice timing = TimingChoice::kTypical;  // the TPM's times (sim/devices/TimingProfile.h)
  TimeMode time = TimeMode::kSkipIdle;           // how busy-waits pass (sim/BootChoices.h)
  // The swtpm engine's TPM state to start from (copied, never written);
  // empty: a newly manufactured TPM.
  std::string tpm_state_dir;
  // The module's entry point; a test may put a deliberately wrong double of
  // the module here. Not part of the replay line.
  EFI_PEIM_ENTRY_POINT2 entry_point = nullptr;
  // A ceiling below the one summed from the module's waits, to see a boot
  // that passes it reported (0: that sum). Not part of the replay line.
  uint64_t tightened_ceiling_ps = 0;
};

// Why no boot can be set up from this configuration, as one line (an engine
// that cannot reach the TPM state asked for, a state directory without the
// swtpm engine); nullopt when one can. The fault knobs are asked apart
// (FaultRegistry::Refusal).
std::optional<std::string> ConfigRefusal(const ScenarioConfig &config);

}  // namespace zulsim

#endif  // ZULSIM_SCENARIO_SCENARIOCONFIG_H_
