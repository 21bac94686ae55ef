#include "sim/engines/ScriptedEngine.h"

#include <algorithm>

namespace zulsim {

ScriptedEngine::ScriptedEngine(TpmFamily family) : family_(family) {
  default_ = TpmResponse(family == TpmFamily::kTpm20 ? 0x8001 : 0x00C4, 0);
}

void ScriptedEngine::Answer(uint32_t command_code, std::vector<uint8_t> response,
                            uint64_t execution_ps) {
  Rule rule;
  rule.command_code = command_code;
  rule.response = std::move(response);
  rule.execution_ps = execution_ps;
  AddRule(std::move(rule));
}

TpmExecution ScriptedEngine::Execute(std::span<const uint8_t> command, unsigned locality) {
  (void)locality;
  for (Rule &rule : rules_) {
    if (rule.uses == 0) {
      continue;
    }
    bool match = false;
    if (!rule.command.empty()) {
      match = std::equal(rule.command.begin(), rule.command.end(), command.begin(), command.end());
    } else if (rule.command_code) {
      match = TpmCode(command) == *rule.command_code;
    } else {
      match = true;
    }
    if (match) {
      if (rule.uses > 0) {
        --rule.uses;
      }
      return TpmExecution{rule.response, rule.execution_ps};
    }
  }
  return TpmExecution{default_, 0};
}

}  // namespace zulsim
