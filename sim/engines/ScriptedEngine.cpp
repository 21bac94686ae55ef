/*
 * Answers TPM commands from an ordered list of rules. Execute first applies the optional startup
 * gate, then lets FromRules pick the first matching rule with uses left, and falls back to the
 * default response. Rules with a limited count are used up as they answer, so earlier commands
 * affect later answers.
 */
#include "sim/engines/ScriptedEngine.h"

#include <algorithm>

#include "facts/PlatformFacts.h"

namespace zulsim {

namespace {

namespace tpm = zulfacts::tpm;

bool IsStartup(TpmFamily family, std::span<const uint8_t> command) {
  return TpmCode(command) ==
         (family == TpmFamily::kTpm20 ? tpm::kTpm20CcStartup : tpm::kTpm12OrdStartup);
}

uint16_t ResponseTag(TpmFamily family) {
  return family == TpmFamily::kTpm20 ? tpm::kTpm20NoSessions : tpm::kTpm12ResponseCommand;
}

}  // namespace

ScriptedEngine::ScriptedEngine(TpmFamily family) : family_(family) {
  default_ = TpmResponse(ResponseTag(family), 0);
}

void ScriptedEngine::Answer(uint32_t command_code, std::vector<uint8_t> response,
                            uint64_t execution_ps) {
  Rule rule;
  rule.command_code = command_code;
  rule.response = std::move(response);
  rule.execution_ps = execution_ps;
  AddRule(std::move(rule));
}

void ScriptedEngine::AnswerInTurn(std::vector<std::vector<uint8_t>> responses,
                                  uint64_t execution_ps) {
  // These rules name neither a code nor a command, so they match everything and the use counts do
  // the sequencing. Three responses get uses 1, 1 and -1: the third answers from the third command
  // on, and rules added later are not reached.
  for (size_t index = 0; index < responses.size(); ++index) {
    Rule rule;
    rule.response = std::move(responses[index]);
    rule.execution_ps = execution_ps;
    rule.uses = index + 1 < responses.size() ? 1 : -1;
    AddRule(std::move(rule));
  }
}

void ScriptedEngine::RequireStartup(bool started, uint64_t startup_ps, uint64_t refusal_ps) {
  gate_ = true;
  started_ = started;
  startup_ps_ = startup_ps;
  refusal_ps_ = refusal_ps;
}

void ScriptedEngine::Reset() {
  ++resets_;
  // Uses the rules have already spent are not given back.
  started_ = false;
}

TpmExecution ScriptedEngine::Refusal() const {
  const uint32_t code =
      family_ == TpmFamily::kTpm20 ? tpm::kTpm20RcInitialize : tpm::kTpm12InvalidPostInit;
  return TpmExecution{TpmResponse(ResponseTag(family_), code), refusal_ps_};
}

std::optional<TpmExecution> ScriptedEngine::FromRules(std::span<const uint8_t> command) {
  for (Rule &rule : rules_) {
    if (rule.uses == 0) {
      continue;
    }
    bool match = false;
    if (!rule.command.empty()) {
      // Lengths are compared too, so a prefix does not match. A rule that also sets command_code
      // is matched on the bytes alone.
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
  return std::nullopt;
}

TpmExecution ScriptedEngine::Execute(std::span<const uint8_t> command, unsigned locality) {
  (void)locality;
  if (gate_) {
    const bool startup = IsStartup(family_, command);
    // Both refusals leave the rules' use counts untouched.
    if (startup == started_) {
      return Refusal();  // a command before Startup, or a second Startup
    }
    if (startup) {
      TpmExecution execution =
          FromRules(command).value_or(TpmExecution{TpmResponse(ResponseTag(family_), 0),
                                                   startup_ps_});
      // The code in the answer decides: a rule that scripts a failing Startup leaves the gate
      // shut, and Startup can be tried again.
      started_ = TpmCode(execution.response) == 0;
      return execution;
    }
  }
  return FromRules(command).value_or(TpmExecution{default_, default_ps_});
}

}  // namespace zulsim
