// zulsim merge: the reports of a soak's shards (zulsim soak --shard I/N),
// each run anywhere (the parallel jobs of a CI pipeline), joined into the
// report the whole soak gives: its JSON document from the shards' --json
// output, or its JUnit XML from the shards' --junit files. The result is
// byte for byte the unsharded run's, but for wall time (the longest shard's).
#ifndef ZULSIM_TOOL_MERGE_H_
#define ZULSIM_TOOL_MERGE_H_

#include <CLI/CLI.hpp>

#include <string>
#include <vector>

namespace zulsim::tool {

struct MergeOptions {
  std::vector<std::string> reports;
};

CLI::App *AddMergeCommand(CLI::App &app, MergeOptions &options);

// Prints the merged report on stdout. Exit status: 0, or 1 when a boot broke
// an invariant (as the soak exits); shards that are not one soak's whole set
// are refused with CLI::ValidationError.
int RunMerge(const MergeOptions &options);

}  // namespace zulsim::tool

#endif  // ZULSIM_TOOL_MERGE_H_
