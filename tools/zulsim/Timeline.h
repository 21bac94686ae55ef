// A boot as Chrome trace events (zulsim boot --timeline), for Perfetto or
// chrome://tracing.
#ifndef ZULSIM_TOOL_TIMELINE_H_
#define ZULSIM_TOOL_TIMELINE_H_

#include <nlohmann/json.hpp>

#include "sim/Scenario.h"

namespace zulsim::tool {

nlohmann::json Timeline(const BootReport &report);

}  // namespace zulsim::tool

#endif  // ZULSIM_TOOL_TIMELINE_H_
