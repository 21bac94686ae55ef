// zulsim soak: many boots over random configurations, each with at least
// one fault knob drawn from those that apply to it (unless clean boots are
// allowed), every invariant checked. Boot k's draw comes from the seed and k
// alone, so a run is the same however many workers share it.
#ifndef ZULSIM_TOOL_SOAK_H_
#define ZULSIM_TOOL_SOAK_H_

#include <CLI/CLI.hpp>

#include <cstdint>
#include <string>
#include <vector>

#include "tools/zulsim/ScenarioOptions.h"
#include "tools/zulsim/WorkerPool.h"

namespace zulsim::tool {

struct SoakOptions {
  uint64_t seed = 1;
  uint64_t boots = 2000;
  unsigned max_faults = 2;
  std::vector<FaultRequest> faults;  // carried by every boot they apply to
  bool allow_clean = false;
  std::string shard;  // "I/N": only the boots k with k % N == I (empty: every boot)
  ConfigFilters filters;            // what the draws choose from (empty: everything)
  std::string engine = "libtpms";
  BatchOptions batch;
};

CLI::App *AddSoakCommand(CLI::App &app, SoakOptions &options);

// Boot k of a soak: its configuration, the knobs drawn for it (in `drawn`),
// then the forced ones that apply.
ScenarioConfig DrawBoot(const SoakOptions &options, uint64_t k, std::vector<FaultRequest> &drawn);

// `args`: the program's arguments, for the workers. Exit status.
int RunSoak(const SoakOptions &options, const std::vector<std::string> &args);

}  // namespace zulsim::tool

#endif  // ZULSIM_TOOL_SOAK_H_
