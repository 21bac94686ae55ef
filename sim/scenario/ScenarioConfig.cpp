#include "sim/scenario/ScenarioConfig.h"

#include <cstdio>
#include <filesystem>

namespace zulsim {

namespace {

// A word as a POSIX shell reads it back: quoted unless it needs no quotes.
std::string ShellWord(const std::string &word) {
  if (!word.empty() && word.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                              "0123456789-_./=:,+@%") == std::string::npos) {
    return word;
  }
  std::string quoted = "'";
  for (char c : word) {
    quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  }
  return quoted + "'";
}

}  // namespace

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
  if (config.time != defaults.time) {
    line += " --time " + std::string(TimeModeNames().Name(config.time));
  }
  if (config.engine != defaults.engine) {
    line += " --engine " + std::string(EngineNames().Name(config.engine));
  }
  if (!config.tpm_state_dir.empty()) {
    line += " --tpm-state-dir " + ShellWord(config.tpm_state_dir);
  }
  return line;
}

std::optional<std::string> ConfigRefusal(const ScenarioConfig &config) {
  if (!config.tpm_state_dir.empty() && config.engine != EngineKind::kSwtpm) {
    return "--tpm-state-dir needs --engine swtpm";
  }
  if (!config.tpm_state_dir.empty() && !std::filesystem::is_directory(config.tpm_state_dir)) {
    return "--tpm-state-dir: '" + config.tpm_state_dir + "' is not a directory";
  }
  if (config.engine == EngineKind::kSwtpm && config.family == TpmFamily::kTpm20 &&
      config.state == TpmStartState::kFailed) {
    return "--tpm-state failed does not apply to --engine swtpm with --tpm 2.0: a TPM 2.0 enters "
           "failure mode when an NV write fails, which swtpm cannot make happen";
  }
  return std::nullopt;
}

}  // namespace zulsim
