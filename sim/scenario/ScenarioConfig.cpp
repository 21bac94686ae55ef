/*
 * Refuses boot configurations whose engine, TPM family, start state and state directory cannot go
 * together, returning only the first refusal its ordered checks reach.
 */
#include "sim/scenario/ScenarioConfig.h"

#include <filesystem>

namespace zulsim {

std::optional<std::string> ConfigRefusal(const ScenarioConfig &config) {
  if (!config.tpm_state_dir.empty() && config.engine != EngineKind::kSwtpm) {
    return "--tpm-state-dir needs --engine swtpm";
  }
  // The engine check above comes first, so the file system is asked only about a directory meant
  // for swtpm.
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
