// zulsim matrix: one boot per row of TPM family x interface x boot mode x TPM
// state, as the filters choose them; by default only the combinations real
// parts have (a TPM 1.2 only behind FIFO).
#ifndef ZULSIM_TOOL_MATRIX_H_
#define ZULSIM_TOOL_MATRIX_H_

#include <CLI/CLI.hpp>

#include <string>
#include <vector>

#include "tools/zulsim/ScenarioOptions.h"
#include "tools/zulsim/WorkerPool.h"

namespace zulsim::tool {

struct MatrixOptions {
  PlatformOptions platform;
  ConfigFilters filters;
  bool all_combinations = false;
  BatchOptions batch;
};

CLI::App *AddMatrixCommand(CLI::App &app, MatrixOptions &options);

// The configuration of each row, in the matrix's order.
std::vector<ScenarioConfig> MatrixConfigs(const MatrixOptions &options);

// `args`: the program's arguments, for the workers. Exit status.
int RunMatrix(const MatrixOptions &options, const std::vector<std::string> &args);

}  // namespace zulsim::tool

#endif  // ZULSIM_TOOL_MATRIX_H_
