// Two boot reports compared as a regression check (zulsim diff, boot
// --expect): first the configuration (a golden boot recorded with other
// settings is a difference), then the verdict (outcomes, PPI, entry status,
// the entry gate's reason, invariants), the counts (commands, register
// accesses, ...), the commands (as sent, as received, as the TPM answered),
// the debug messages and, on request, the register access sequence and the
// virtual times.
#ifndef ZULSIM_TOOL_DIFF_H_
#define ZULSIM_TOOL_DIFF_H_

#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

namespace zulsim::tool {

// A report that cannot be compared: unreadable, not JSON, not a boot report
// of this schema version, or without the trace asked for.
struct BadReport : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Reads a boot report (zulsim boot --json) from a file; throws BadReport.
nlohmann::json LoadBootReport(const std::string &path, bool need_trace);
// Checks a document read some other way; throws BadReport naming `name`.
void CheckBootReport(const nlohmann::json &report, const std::string &name, bool need_trace);

// What a comparison takes in beyond the default.
struct DiffChoices {
  bool trace = false;  // the register access sequence (both reports recorded with --trace)
  bool times = false;  // the virtual times
  std::vector<std::string> ignored_settings;  // configuration fields left out
};

// The configuration fields a comparison can leave out (--ignore-setting).
const std::vector<std::string> &ComparedSettings();

// The differences as readable lines, by section; empty when there is none.
std::vector<std::string> DiffReports(const nlohmann::json &a, const nlohmann::json &b,
                                     const DiffChoices &choices);

}  // namespace zulsim::tool

#endif  // ZULSIM_TOOL_DIFF_H_
