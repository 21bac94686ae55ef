// The reports as JSON documents (zulsim boot --json, matrix --json, soak
// --json), version kSchemaVersion of tools/zulsim/report.schema.json, which
// documents every field.
#ifndef ZULSIM_TOOL_JSONREPORT_H_
#define ZULSIM_TOOL_JSONREPORT_H_

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "sim/Scenario.h"

namespace zulsim::tool {

// Raised whenever a field's meaning changes or one is removed; new fields
// that consumers may ignore do not raise it.
inline constexpr int kSchemaVersion = 2;

nlohmann::json ToJson(const std::vector<Violation> &violations);
// The list ToJson wrote, read back (a worker's rows and boots come over a
// pipe as JSON): each id one of Invariants(). Throws std::runtime_error for
// an id no invariant has or an entry that is not {id, message}.
std::vector<Violation> ViolationsFromJson(const nlohmann::json &list);
// `register_name`: the register it names (RegisterName), "" for none.
nlohmann::json ToJson(const BusAccess &access, uint64_t index, const std::string &register_name);
// The outcome of a boot, told apart: the fields a matrix row shares with the
// boot report.
nlohmann::json OutcomeJson(const BootReport &report);
// The configuration as the boot's options name it.
nlohmann::json ConfigurationJson(const ScenarioConfig &config);
nlohmann::json ToJson(const BootReport &report);

}  // namespace zulsim::tool

#endif  // ZULSIM_TOOL_JSONREPORT_H_
