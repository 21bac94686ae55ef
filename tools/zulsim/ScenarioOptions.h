// The options that describe the platform of a boot, shared by boot, matrix
// and soak, and the help texts every subcommand shows.
#ifndef ZULSIM_TOOL_SCENARIOOPTIONS_H_
#define ZULSIM_TOOL_SCENARIOOPTIONS_H_

#include <CLI/CLI.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sim/scenario/ScenarioConfig.h"

namespace zulsim::tool {

struct PlatformOptions {
  unsigned activation = 1;
  unsigned wait_bypass = 0;
  std::optional<uint8_t> access;
  bool establishment = false;
  std::vector<FaultRequest> faults;
  uint64_t latency_ns = 1000;
  std::string engine = "libtpms";
  std::string tpm_state_dir;
  std::string timing = "typical";
  std::string time = "skip-idle";
};

// --setup-activation, --wait-bypass, --access, --establishment, --fault,
// --bus-latency-ns, --engine, --tpm-state-dir, --timing, --time. `fault_help` says what
// --fault does here.
void AddPlatformOptions(CLI::App *command, PlatformOptions &options, const std::string &fault_help);

// The row filters matrix and soak share: --tpm, --interface, --boot-mode,
// --tpm-state (repeatable, or a,b). `tpm_names` are the families --tpm takes.
struct ConfigFilters {
  std::vector<std::string> tpm;
  std::vector<std::string> interface;
  std::vector<std::string> boot_mode;
  std::vector<std::string> tpm_state;
};
void AddFilterOptions(CLI::App *command, ConfigFilters &filters,
                      const std::vector<std::string> &tpm_names);

// The configuration's platform part (everything but the faults).
void ApplyPlatform(const PlatformOptions &options, ScenarioConfig &config);

// A boot mode by name ("normal", "s3") or as a number; throws CLI::ValidationError.
uint32_t ParseBootMode(const std::string &text, const std::string &option);

// --fault KNOB[@TRIGGER] (repeatable): each parsed as it is read, a trigger
// that does not parse refused in one line.
CLI::Option *AddFaultOption(CLI::App *command, std::vector<FaultRequest> &faults,
                            const std::string &help);
// The requests as the command line spells them.
std::vector<std::string> FaultTexts(const std::vector<FaultRequest> &faults);

// A fault knob that no boot can show (unknown, or of a part no boot reaches)
// is refused with the registry's reason; empty when the knob can show in some boot.
std::string FaultShowsInSomeBoot(const FaultRequest &fault);

// The options of zulsim boot that replay a configuration, one argument each:
// the boot choices, then each platform setting that differs from its default,
// spelled as AddPlatformOptions and zulsim boot read them (the entry point,
// the tightened ceiling, --trace and --timeline are no part of it).
std::vector<std::string> ReplayArgs(const ScenarioConfig &config);
// Arguments as one line a POSIX shell splits back into the same arguments.
std::string ShellLine(const std::vector<std::string> &args);
// "zulsim boot" and replay arguments, as such a line.
std::string ReplayLine(const std::vector<std::string> &replay_args);
std::string ReplayCommand(const ScenarioConfig &config);

// The invariants every boot is checked against, and the help's examples.
std::string HelpFooter(const std::string &examples);

}  // namespace zulsim::tool

#endif  // ZULSIM_TOOL_SCENARIOOPTIONS_H_
