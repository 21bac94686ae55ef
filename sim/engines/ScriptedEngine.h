// A TPM engine that answers from a table: for tests that need an exact byte
// response or a misbehaving TPM.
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
  // The answer when no rule matches (by default a success header).
  void set_default(std::vector<uint8_t> response) { default_ = std::move(response); }
  void set_save_state_result(bool accepted) { save_state_result_ = accepted; }

  TpmFamily family() const override { return family_; }
  void Reset() override { ++resets_; }
  bool SaveState() override { return save_state_result_; }
  int resets() const { return resets_; }

 protected:
  TpmExecution Execute(std::span<const uint8_t> command, unsigned locality) override;

 private:
  TpmFamily family_;
  std::vector<Rule> rules_;
  std::vector<uint8_t> default_;
  bool save_state_result_ = true;
  int resets_ = 0;
};

}  // namespace zulsim

#endif  // ZULSIM_SCRIPTEDENGINE_H_
