// The one scripted TPM engine: answers from a table, for tests that need an
// exact byte response or a misbehaving TPM, for the simulator's fixed-answer
// boots and for the fuzzers' seeds. Optionally it keeps the one state a
// table cannot: whether the TPM has been started.
#ifndef ZULSIM_SCRIPTEDENGINE_H_
#define ZULSIM_SCRIPTEDENGINE_H_

#include <optional>
#include <vector>

#include "sim/engines/TpmEngine.h"

namespace zulsim {

class ScriptedEngine : public TpmEngine {
 public:
  struct Rule {
    std::optional<uint32_t> command_code;   // match on the code ...
    std::vector<uint8_t> command;           // ... or on the whole command (when non-empty)
    std::vector<uint8_t> response;
    uint64_t execution_ps = 0;
    int uses = -1;                          // -1: unlimited
  };

  explicit ScriptedEngine(TpmFamily family = TpmFamily::kTpm20);

  // Rules are tried in the order added; the first that matches answers.
  void AddRule(Rule rule) { rules_.push_back(std::move(rule)); }
  void Answer(uint32_t command_code, std::vector<uint8_t> response, uint64_t execution_ps = 0);
  // Every command gets these responses in turn, the last one from then on.
  void AnswerInTurn(std::vector<std::vector<uint8_t>> responses, uint64_t execution_ps = 0);
  // The answer when no rule matches (by default a success header).
  void set_default(std::vector<uint8_t> response, uint64_t execution_ps = 0) {
    default_ = std::move(response);
    default_ps_ = execution_ps;
  }
  void set_save_state_result(bool accepted) { save_state_result_ = accepted; }

  // A TPM that needs Startup: until a Startup succeeds every other command is
  // refused (TPM_RC_INITIALIZE, TPM_INVALID_POSTINIT), and once started a
  // further Startup is refused the same way. Startup is answered by the rules
  // if one matches, with success otherwise. Reset() makes it need Startup again.
  void RequireStartup(bool started, uint64_t startup_ps = 0, uint64_t refusal_ps = 0);
  bool started() const { return started_; }

  TpmFamily family() const override { return family_; }
  void Reset() override;
  bool SaveState() override { return save_state_result_; }
  // Without RequireStartup the table answers whatever it holds: it counts as
  // started.
  bool AcceptsCommands() override { return !gate_ || started_; }
  int resets() const { return resets_; }

 protected:
  TpmExecution Execute(std::span<const uint8_t> command, unsigned locality) override;

 private:
  std::optional<TpmExecution> FromRules(std::span<const uint8_t> command);
  TpmExecution Refusal() const;

  TpmFamily family_;
  std::vector<Rule> rules_;
  std::vector<uint8_t> default_;
  uint64_t default_ps_ = 0;
  bool save_state_result_ = true;
  int resets_ = 0;
  bool gate_ = false;
  bool started_ = false;
  uint64_t startup_ps_ = 0;
  uint64_t refusal_ps_ = 0;
};

}  // namespace zulsim

#endif  // ZULSIM_SCRIPTEDENGINE_H_
