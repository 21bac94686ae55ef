// zulsim boot's options and their parser: the command line of one boot, read
// back into the configuration it describes (a replay command too).
#ifndef ZULSIM_TOOL_BOOTCOMMAND_H_
#define ZULSIM_TOOL_BOOTCOMMAND_H_

#include <CLI/CLI.hpp>

#include <string>

#include "sim/scenario/ScenarioConfig.h"
#include "tools/zulsim/Diff.h"
#include "tools/zulsim/ScenarioOptions.h"

namespace zulsim::tool {

struct BootOptions {
  PlatformOptions platform;
  std::string tpm = "2.0";
  std::string interface = "crb";
  std::string boot_mode = "normal";
  std::string state = "fresh";
  bool trace = false;
  bool json_out = false;
  bool wall_time = false;
  std::string timeline;
  std::string expect;
  DiffChoices compare;  // with --expect (its trace is the boot's --trace)
};

// --times and --ignore-setting, for diff and boot --expect.
void AddCompareOptions(CLI::App *command, DiffChoices &choices);

CLI::App *AddBootCommand(CLI::App &app, BootOptions &options);

// The configuration the options describe; throws CLI::ValidationError for one
// no boot can be set up from, or a fault knob that cannot show in it.
ScenarioConfig ToConfig(const BootOptions &options);

}  // namespace zulsim::tool

#endif  // ZULSIM_TOOL_BOOTCOMMAND_H_
