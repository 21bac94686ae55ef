// One command of a boot as zulsim shows it: the bytes the bus carried, what
// the TPM answered, what the module read back and why it failed. Made from a
// boot for its reports, read back from a report's JSON by zulsim diff;
// CommandLine is its one text.
#ifndef ZULSIM_TOOL_REPORTCOMMAND_H_
#define ZULSIM_TOOL_REPORTCOMMAND_H_

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "sim/scenario/BootReport.h"

namespace zulsim::tool {

struct ReportCommand {
  std::string name;                              // DescribeCommand
  std::optional<std::vector<uint8_t>> sent;      // nullopt: no exchange on the bus holds it
  std::optional<std::vector<uint8_t>> answered;  // the TPM's response; nullopt: did not reach it
  std::optional<std::vector<uint8_t>> received;  // read back by the module; nullopt: nothing
  std::string failure;                           // empty: none
  // Where it came from in the boot (BootReport::exchanges, ::commands);
  // nullopt when read back from a report.
  std::optional<size_t> exchange;
  std::optional<size_t> tpm_command;
};

// The boot's commands in the report's order: its exchanges on the bus, then
// the commands the TPM executed outside any of them.
std::vector<ReportCommand> ReportCommands(const BootReport &report);

// An entry of a boot report's "commands" read back. Throws
// nlohmann::json::exception for a missing field or one of another type, and
// std::invalid_argument for bytes that are not hexadecimal pairs.
ReportCommand ReportCommandFromJson(const nlohmann::json &entry);

// "TPM2_PCR_Read: sent [80 01 ...], TPM answered [...], module received [...]",
// then ", failed: <why>" when it failed.
std::string CommandLine(const ReportCommand &command);

}  // namespace zulsim::tool

#endif  // ZULSIM_TOOL_REPORTCOMMAND_H_
