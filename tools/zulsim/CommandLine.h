// The command-line conventions every zulsim subcommand keeps: numbers in
// decimal or 0x hexadecimal (never octal), refusals that name the real
// problem, outputs checked before any boot runs, files written whole or not
// at all and never a device or a FIFO replaced, and a failed write to any
// output (stdout included) reported as a failure.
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

// Every output option (--timeline, --junit, ...) names a path, or "-" for
// standard output. A path that does not exist yet or a regular file is
// written whole: a temporary file beside it, renamed over it (a regular
// file keeps its mode). Anything else is written in place and never
// replaced: a character or block device, a FIFO; a symbolic link stands for
// its target, by the same rules (a dangling one for the file it names).

// Adds an output option whose value, checked as it is parsed (CheckOutputPath),
// lands in `target`.
CLI::Option *AddOutputOption(CLI::App *command, const std::string &name, std::string &target,
                             const std::string &help);

// Adds an option naming a file read (or "-" for standard input); an empty
// name is refused as it is parsed.
CLI::Option *AddInputOption(CLI::App *command, const std::string &name, std::string &target,
                            const std::string &help);

// Throws CLI::ValidationError naming `option` when nothing can be written at
// `path`: empty, a directory, a socket, no such directory, a directory or a
// file that is not writable, a loop of symbolic links.
void CheckOutputPath(const std::string &path, const std::string &option);

// Writes `text` where `path` says, by the rules above ("-": standard output,
// see ClaimStdout). False, with one line on stderr, when anything failed (a
// full disk, a closed pipe); a file replaced whole is then left as it was.
bool WriteOutput(const std::string &path, const std::string &text);

// For an output option given as "-": from now on the report the subcommand
// prints goes to stderr, and WriteOutput("-") to the real standard output, so
// that stdout holds that one output. Throws CLI::ValidationError when two
// options claim stdout.
void ClaimStdout(const std::string &option);

// Flushes stdout; false, with one line on stderr, when anything written to
// it was lost (a full disk, a closed pipe).
bool FinishStdout();

}  // namespace zulsim::tool

#endif  // ZULSIM_TOOL_COMMANDLINE_H_
