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
  std::vector<std::string> faults; // fault knob names (sim/faults/FaultRegistry.h)
  uint64_t bus_latency_ns = 1000;
  bool trace = false;
  EngineKind engine = EngineKind::kLibtpms;
  TimingChoice timing = TimingChoice::kTypical;  // the TPM's times (sim/devices/TimingProfile.h)
  // The module's entry point; a test may put a deliberately wrong double of
  // the module here. Not part of the replay line.
  EFI_PEIM_ENTRY_POINT2 entry_point = nullptr;
};

// The zulsim command line that replays a configuration.
std::string ReplayCommand(const ScenarioConfig &config);

}  // namespace zulsim

#endif  // ZULSIM_SCENARIO_SCENARIOCONFIG_H_
