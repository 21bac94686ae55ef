// Runs the boots of a matrix or a soak, in this process or spread over
// worker processes. The libtpms engine is one per process, so parallel boots
// need processes: each worker is this program run again with the same
// command line and "--worker I/N", runs every task k with k % N == I, and
// prints one JSON line per task; the results come back keyed by k, so the
// caller's output does not depend on how many workers ran.
#ifndef ZULSIM_TOOL_WORKERPOOL_H_
#define ZULSIM_TOOL_WORKERPOOL_H_

#include <CLI/CLI.hpp>

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace zulsim::tool {

// The options matrix and soak share: the output's form, JUnit, the workers.
struct BatchOptions {
  bool json = false;
  bool wall_time = false;
  std::string junit;
  unsigned jobs = 1;
  std::string worker;  // set in a worker: its share, "I/N"
};

// --json, --junit, --jobs, --wall-time and the hidden --worker; `cases`
// names what each JUnit test case is ("row", "boot").
void AddBatchOptions(CLI::App *command, BatchOptions &options, const std::string &cases);

// A worker's share of the tasks; {0, 1} for all of them.
struct Shard {
  unsigned index = 0;
  unsigned count = 1;
};

// "I/N" (I below N, N from 1 to 1024) as --worker or --shard gives it;
// throws CLI::ValidationError naming `option` when it is not one.
Shard ParseShard(const std::string &text, const std::string &option = "--worker");

// How many of the tasks k < total are the shard's (k % count == index).
uint64_t ShardTasks(uint64_t total, Shard shard);

using Task = std::function<nlohmann::json(uint64_t)>;
using Take = std::function<void(uint64_t, nlohmann::json &&)>;

// Runs task(k) for every k < total, with `jobs` workers that rerun `args`
// (this program's arguments, without its name); with one job, here, in order.
// take() receives each result as it arrives. Throws std::runtime_error when a
// worker fails.
void RunTasks(uint64_t total, unsigned jobs, const std::vector<std::string> &args,
              const Task &task, const Take &take);

// The worker's side: runs its share and prints one line per task. Exit status.
int ServeShard(uint64_t total, Shard shard, const Task &task);

}  // namespace zulsim::tool

#endif  // ZULSIM_TOOL_WORKERPOOL_H_
