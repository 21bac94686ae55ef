// The command-line conventions every zulsim subcommand keeps: numbers in
// decimal or 0x hexadecimal (never octal), refusals that name the real
// problem, output files checked before any boot runs and written whole or not
// at all, and a failed write to stdout reported as a failure.
#ifndef ZULSIM_TOOL_COMMANDLINE_H_
#define ZULSIM_TOOL_COMMANDLINE_H_

#include <CLI/CLI.hpp>

#include <cstdint>
#include <string>

namespace zulsim::tool {

// A number as the user wrote it: decimal digits, or 0x and hexadecimal
// digits (a leading 0 is still decimal). Throws CLI::ValidationError naming
// `what`: "not a number" or "not in range MIN to MAX".
uint64_t ParseNumber(const std::string &text, const std::string &what, uint64_t min,
                     uint64_t max);

// An option whose value ParseNumber reads into `target`; its default shown.
template <typename Integer>
CLI::Option *AddNumber(CLI::App *command, const std::string &name, Integer &target,
                       uint64_t min, uint64_t max, const std::string &help) {
  return command
      ->add_option_function<std::string>(
          name,
          [&target, name, min, max](const std::string &text) {
            target = static_cast<Integer>(ParseNumber(text, name, min, max));
          },
          help)
      ->type_name("N")
      ->default_str(std::to_string(target));
}

// Throws CLI::ValidationError naming `option` when a file cannot be written
// at `path` (no such directory, not writable, a directory).
void CheckOutputPath(const std::string &path, const std::string &option);

// Writes `text` to `path` through a temporary file beside it, renamed over
// it once whole. False, with one line on stderr, when that fails.
bool WriteFileWhole(const std::string &path, const std::string &text);

// Flushes stdout; false, with one line on stderr, when anything written to
// it was lost (a full disk, a closed pipe).
bool FinishStdout();

}  // namespace zulsim::tool

#endif  // ZULSIM_TOOL_COMMANDLINE_H_
