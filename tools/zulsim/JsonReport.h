// A boot report as one JSON document (zulsim boot --json, matrix, soak).
#ifndef ZULSIM_TOOL_JSONREPORT_H_
#define ZULSIM_TOOL_JSONREPORT_H_

#include <nlohmann/json.hpp>
#include <vector>

#include "sim/Scenario.h"

namespace zulsim::tool {

nlohmann::json ToJson(const std::vector<Violation> &violations);
nlohmann::json ToJson(const BootReport &report);

}  // namespace zulsim::tool

#endif  // ZULSIM_TOOL_JSONREPORT_H_
