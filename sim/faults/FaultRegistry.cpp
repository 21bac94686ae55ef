/*
 * Gathers the knob tables of the device models, the Foundation and the engine, and answers which
 * knobs fit a given boot. Refusal holds the rules of fit and words the reason when a knob does
 * not. Drawable filters the tables through the same rules, so a drawn knob is one a user could
 * also have named for that configuration. ScopeText and Help turn the same scopes into text for
 * the command line.
 */
#include "sim/faults/FaultRegistry.h"

#include "sim/devices/CmosRtcModel.h"
#include "sim/devices/CrbModel.h"
#include "sim/devices/PttStatusRegister.h"
#include "sim/devices/TisFifoModel.h"
#include "sim/engines/EngineFaults.h"
#include "sim/faults/FaultTrigger.h"
#include "sim/faults/FoundationFaults.h"

namespace zulsim {

namespace {

// "fifo, crb": the names of a table's values that the set holds.
template <typename Value, typename Enum>
std::string Members(const NameTable<Value> &names, const EnumSet<Enum> &set) {
  std::string text;
  for (const auto &entry : names.entries()) {
    // The optional takes both plain enum values and tables whose values are themselves optional;
    // an entry without a value, such as the choice of no TPM, is left out.
    const std::optional<Enum> value = entry.value;
    if (value && set.Has(*value)) {
      text.append(text.empty() ? "" : ", ").append(entry.name);
    }
  }
  return text;
}

}  // namespace

FaultRegistry::FaultRegistry()
    : groups_{{"FIFO", TisFifoModel::FaultKnobs()},
              {"CRB", CrbModel::FaultKnobs()},
              {"PTT status register", PttStatusRegister::FaultKnobs()},
              {"CMOS/RTC", CmosRtcModel::FaultKnobs()},
              {"PEI Foundation", FoundationFaultKnobs()},
              {"TPM engine", EngineFaultKnobs()}} {}

const FaultRegistry &FaultRegistry::Get() {
  // Built on the first call, so it does not depend on the initialization order of globals in other
  // source files.
  static const FaultRegistry registry;
  return registry;
}

// Groups are searched in constructor order, so if two tables shared a name, the earlier one would
// win.
const FaultKnob *FaultRegistry::Find(std::string_view name) const {
  for (const FaultKnobGroup &group : groups_) {
    if (const FaultKnob *knob = FindKnob(group.knobs, name)) {
      return knob;
    }
  }
  return nullptr;
}

// Returns the first reason found, or nullopt when the knob fits. Only the request's name is looked
// at, not its trigger. A knob that breaks invariants is not refused here, so it can still be asked
// for by name.
std::optional<std::string> FaultRegistry::Refusal(const FaultRequest &request,
                                                  const ScenarioConfig &config) const {
  const std::string_view name = request.name;
  const FaultKnob *knob = Find(name);
  const std::string quoted = std::string("'").append(name).append("'");
  if (knob == nullptr) {
    return "unknown fault " + quoted + " (zulsim boot --help lists them)";
  }
  const FaultScope &scope = knob->scope;
  if (!scope.in_boot) {
    return quoted + " cannot show in a boot: the module touches CMOS only to record "
                    "module-entry messages, and none of its own messages is one";
  }
  if (scope.needs_tpm && !config.family) {
    return quoted + " does not apply to --tpm none";
  }
  // Without a TPM there is no family to compare, so a knob that needs none passes this test
  // whatever its families are.
  if (config.family && !scope.families.Has(*config.family)) {
    return quoted + " does not apply to --tpm " +
           std::string(TpmChoiceNames().Name(config.family)) + " (only to " +
           Members(TpmChoiceNames(), scope.families) + ")";
  }
  if (!scope.interfaces.Has(config.interface)) {
    return quoted + " does not apply to --interface " +
           std::string(InterfaceNames().Name(config.interface)) + " (only to " +
           Members(InterfaceNames(), scope.interfaces) + ")";
  }
  // The engine matters only to knobs that need a TPM, and those were already refused above when
  // the boot has none.
  if (scope.needs_tpm && !scope.engines.Has(config.engine)) {
    return quoted + " does not apply to --engine " +
           std::string(EngineNames().Name(config.engine)) + " (only to " +
           Members(EngineNames(), scope.engines) + ")";
  }
  return std::nullopt;
}

std::vector<const FaultKnob *> FaultRegistry::Drawable(const ScenarioConfig &config) const {
  std::vector<const FaultKnob *> knobs;
  for (const FaultKnobGroup &group : groups_) {
    for (const FaultKnob &knob : group.knobs) {
      // Knobs meant to break an invariant are dropped here, since a random draw of one would
      // report a failure that is expected.
      if (!knob.breaks_invariants && !Refusal(FaultRequest{std::string(knob.name), {}}, config)) {
        knobs.push_back(&knob);
      }
    }
  }
  return knobs;
}

FaultRequest FaultRegistry::DrawRequest(const FaultKnob &knob, std::mt19937_64 &random) {
  return {std::string(knob.name), DrawTrigger(random)};
}

std::string FaultRegistry::ScopeText(const FaultScope &scope) {
  if (!scope.in_boot) {
    return "device tests only: no boot reaches it";
  }
  std::string text;
  auto add = [&text](const std::string &part) { text.append(text.empty() ? "" : "; ").append(part); };
  // IsAll is true only for the set made by All(). A set that lists every enum value by hand still
  // counts as a restriction and is spelled out.
  if (!scope.interfaces.IsAll()) {
    add(Members(InterfaceNames(), scope.interfaces));
  }
  if (!scope.families.IsAll()) {
    add("TPM " + Members(TpmChoiceNames(), scope.families));
  }
  if (!scope.engines.IsAll()) {
    add(Members(EngineNames(), scope.engines) + " engine");
  }
  // The need for a TPM is mentioned only when nothing else narrows the scope. With interfaces and
  // families both limited, the parts are joined by "; " and end in " only".
  if (text.empty()) {
    return scope.needs_tpm ? "any boot with a TPM" : "any boot";
  }
  return text + " only";
}

// The text begins with a line break, so it can follow directly on a caller's heading.
std::string FaultRegistry::Help() const {
  std::string text;
  for (const FaultKnobGroup &group : groups_) {
    text += "\n  " + std::string(group.owner) + ":";
    for (const FaultKnob &knob : group.knobs) {
      text += "\n    " + std::string(knob.name) + ": " + std::string(knob.help) + " [" +
              ScopeText(knob.scope) + "]";
    }
  }
  return text + "\n  " + FaultTriggerHelp();
}

}  // namespace zulsim
