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
  std::vector<std::string> faults;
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

// A fault knob (with its trigger, if any) that no boot can show (unknown, of
// a part no boot reaches, or a trigger that does not parse) is refused with
// the registry's reason; empty when the knob can show in some boot.
std::string FaultShowsInSomeBoot(const std::string &fault);

// The invariants every boot is checked against, and the help's examples.
std::string HelpFooter(const std::string &examples);

}  // namespace zulsim::tool

#endif  // ZULSIM_TOOL_SCENARIOOPTIONS_H_
