// Every fault knob of the simulated platform, gathered from the tables of the
// models that own them: the FIFO and CRB device models, the PTT status
// register, the CMOS/RTC, the Foundation's services and the TPM engines. The
// tool's --help, its bad-input checks, the matrix and the soak's draws all
// read this one list.
#ifndef ZULSIM_FAULTS_FAULTREGISTRY_H_
#define ZULSIM_FAULTS_FAULTREGISTRY_H_

#include <optional>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sim/faults/FaultKnob.h"
#include "sim/scenario/ScenarioConfig.h"

namespace zulsim {

struct FaultKnobGroup {
  std::string_view owner;  // "FIFO", "CRB", ...
  std::span<const FaultKnob> knobs;
};

class FaultRegistry {
 public:
  static const FaultRegistry &Get();

  std::span<const FaultKnobGroup> groups() const { return groups_; }
  const FaultKnob *Find(std::string_view name) const;

  // Why the knob of the request cannot be set for this boot, as one line;
  // nullopt when it can.
  std::optional<std::string> Refusal(const FaultRequest &request, const ScenarioConfig &config) const;
  // The knobs a soak may draw for this boot: those that apply and that the
  // module is meant to survive.
  std::vector<const FaultKnob *> Drawable(const ScenarioConfig &config) const;
  // A soak's draw for a boot: the knob, and a trigger drawn for it.
  static FaultRequest DrawRequest(const FaultKnob &knob, std::mt19937_64 &random);

  // One line per knob, grouped by owner, with where it applies; then the
  // trigger syntax.
  std::string Help() const;
  // Where a knob applies, e.g. "fifo only", "libtpms engine only".
  static std::string ScopeText(const FaultScope &scope);

 private:
  FaultRegistry();
  std::vector<FaultKnobGroup> groups_;
};

}  // namespace zulsim

#endif  // ZULSIM_FAULTS_FAULTREGISTRY_H_
