/*
 * Builds the zulsim command line for a configuration. TPM, interface, boot mode and start state
 * are written every time. The later options appear only when set or when they differ from a
 * freshly built ScenarioConfig, so the defaults in that struct also decide what the line leaves
 * out.
 */
#include "sim/scenario/ScenarioConfig.h"

#include <cstdio>

namespace zulsim {

std::string ReplayCommand(const ScenarioConfig &config) {
  std::string line = "zulsim boot --tpm " + std::string(TpmChoiceNames().Name(config.family)) +
                     " --interface " + std::string(InterfaceNames().Name(config.interface)) +
                     " --boot-mode " + BootModeText(config.boot_mode) + " --tpm-state " +
                     std::string(StartStateNames().Name(config.state));
  const ScenarioConfig defaults;
  if (config.setup_activation != defaults.setup_activation) {
    line += " --setup-activation " + std::to_string(config.setup_activation);
  }
  if (config.wait_bypass != defaults.wait_bypass) {
    line += " --wait-bypass " + std::to_string(config.wait_bypass);
  }
  if (config.access) {
    // The longest text is 0xff: four characters and the terminator, which fit in 8 bytes.
    char text[8];
    std::snprintf(text, sizeof(text), "0x%02x", *config.access);
    line += std::string(" --access ") + text;
  }
  if (config.establishment) {
    line += " --establishment";
  }
  for (const auto &fault : config.faults) {
    line += " --fault " + fault;
  }
  if (config.bus_latency_ns != defaults.bus_latency_ns) {
    line += " --bus-latency-ns " + std::to_string(config.bus_latency_ns);
  }
  if (config.timing != defaults.timing) {
    line += " --timing " + std::string(TimingNames().Name(config.timing));
  }
  if (config.engine != defaults.engine) {
    line += " --engine " + std::string(EngineNames().Name(config.engine));
  }
  return line;
}

}  // namespace zulsim
