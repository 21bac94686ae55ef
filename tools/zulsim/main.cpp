// zulsim: boots the ZulTxtTcgPeim module on the simulated platform and shows
// what happened; compares boots; runs the matrix and the soak.
#include <CLI/CLI.hpp>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "sim/Scenario.h"
#include "sim/faults/FaultRegistry.h"
#include "tools/zulsim/BootCommand.h"
#include "tools/zulsim/CommandLine.h"
#include "tools/zulsim/Diff.h"
#include "tools/zulsim/JsonReport.h"
#include "tools/zulsim/Matrix.h"
#include "tools/zulsim/Merge.h"
#include "tools/zulsim/ScenarioOptions.h"
#include "tools/zulsim/Soak.h"
#include "tools/zulsim/TextReport.h"
#include "tools/zulsim/Timeline.h"

namespace {

using nlohmann::json;
using namespace zulsim::tool;

// CLI11 writes into these members during parse, through the references AddDiffCommand binds, so
// the object has to outlive app.parse(); main keeps it on its stack.
struct DiffOptions {
  std::string a;
  std::string b;
  DiffChoices compare;
};

// Returns 0 for a boot without violations, 1 for violations or differences from the golden report,
// and 2 when output could not be written. Exceptions are left to main, which also turns them into
// 2.
int RunBootCommand(const BootOptions &options) {
  const zulsim::ScenarioConfig config = ToConfig(options);
  if (options.expect.empty() && (options.compare.times || !options.compare.ignored_settings.empty())) {
    throw CLI::ValidationError(options.compare.times ? "--times" : "--ignore-setting",
                               "compares with a golden report: it needs --expect");
  }
  if (options.timeline == "-") {
    ClaimStdout("--timeline");
  }
  // Loaded ahead of the boot, so an exception from loading ends the command before the simulation
  // runs.
  json golden;
  if (!options.expect.empty()) {
    golden = LoadBootReport(options.expect, options.trace);
  }
  // The boot command keeps its trace flag outside the compare choices, so it is copied in here;
  // otherwise DiffReports would not learn that the trace is wanted.
  DiffChoices compare = options.compare;
  compare.trace = options.trace;
  // A steady clock, because system clock adjustments must not distort the interval. It spans
  // RunBoot alone: loading the golden report and printing are not counted.
  const auto started = std::chrono::steady_clock::now();
  const zulsim::BootReport report = zulsim::RunBoot(config);
  const double wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  // The JSON document only when it is printed or compared: a traced boot's is large.
  json document = options.json_out || !options.expect.empty() ? ToJson(report) : json();
  if (options.json_out) {
    if (options.wall_time) {
      document["wall_seconds"] = wall;
    }
    std::cout << document.dump(2) << "\n";
  } else {
    PrintReport(report);
    if (options.wall_time) {
      std::printf("  wall time:                  %.6f s\n", wall);
    }
  }
  // Violations and differences share status 1, so a boot that matches its golden report still
  // returns 1 if it has violations.
  int status = report.violations.empty() ? 0 : 1;
  if (!options.expect.empty()) {
    const std::vector<std::string> differences = DiffReports(golden, document, compare);
    if (!differences.empty()) {
      // Beside a JSON report, on stderr: stdout stays one document.
      std::FILE *out = options.json_out ? stderr : stdout;
      std::fprintf(out, "\nthe boot differs from %s:\n", options.expect.c_str());
      for (const std::string &line : differences) {
        std::fprintf(out, "%s\n", line.c_str());
      }
      status = 1;
    }
  }
  bool written = FinishStdout();
  if (!options.timeline.empty()) {
    // WriteOutput stands left of && so that the timeline is written even when stdout has already
    // failed; swapped, the short circuit would skip it.
    written = WriteOutput(options.timeline, Timeline(report).dump() + "\n") && written;
  }
  // A failed write outranks the verdict: a boot with violations whose report could not be written
  // returns 2, not 1.
  return written ? status : 2;
}

// The app owns the returned subcommand, so the pointer is good only while the app lives. main uses
// it after parsing to see whether diff was chosen.
CLI::App *AddDiffCommand(CLI::App &app, DiffOptions &options) {
  CLI::App *diff = app.add_subcommand(
      "diff", "Compare two boot reports (boot --json): configuration, verdict, counts, commands "
              "and responses, messages, invariants (virtual times on request); exit 0 when they "
              "agree, 1 when they differ");
  // CLI11 fills positionals in the order they are added, so A has to be registered before B.
  diff->add_option("A", options.a, "The report to compare against (e.g. a golden boot; - for standard input)")
      ->required()
      ->type_name("FILE");
  diff->add_option("B", options.b, "The report compared (- for standard input)")->required()->type_name("FILE");
  diff->add_flag("--trace", options.compare.trace,
                 "Also compare the register access sequence (both recorded with boot --trace)");
  AddCompareOptions(diff, options.compare);
  diff->footer("Examples:\n"
               "  zulsim boot --json > golden.json\n"
               "  zulsim boot --bus-latency-ns 500 --json > new.json\n"
               "  zulsim diff golden.json new.json            # 1: bus_latency_ns differs\n"
               "  zulsim diff --ignore-setting bus_latency_ns golden.json new.json   # 0\n"
               "  zulsim diff --ignore-setting bus_latency_ns --times golden.json new.json\n"
               "  zulsim diff --trace golden-trace.json new-trace.json\n"
               "\nExit status: 0 when the reports agree, 1 when they differ (the differences on "
               "stdout), 2 for a report that cannot be read or compared.");
  return diff;
}

int RunDiffCommand(const DiffOptions &options) {
  const json a = LoadBootReport(options.a, options.compare.trace);
  const json b = LoadBootReport(options.b, options.compare.trace);
  const std::vector<std::string> differences = DiffReports(a, b, options.compare);
  if (!differences.empty()) {
    // The header is printed only with differences, so reports that agree leave stdout empty.
    std::printf("--- %s\n+++ %s\n", options.a.c_str(), options.b.c_str());
    for (const std::string &line : differences) {
      std::printf("%s\n", line.c_str());
    }
  }
  // Checked before the verdict, so that a cut-off list of differences gives 2 rather than 1.
  if (!FinishStdout()) {
    return 2;
  }
  return differences.empty() ? 0 : 1;
}

}  // namespace

int main(int argc, char **argv) {
  // A closed pipe is a failed write like any other: exit 2 with one line,
  // not death by SIGPIPE.
  std::signal(SIGPIPE, SIG_IGN);
  CLI::App app{"zulsim: boot the ZulTxtTcgPeim PEI module on a simulated platform with a real "
               "TPM engine (libtpms) behind FIFO or CRB device models, and show what happened."};
  // Exactly one subcommand is required, so at most one of the branches after the parse is taken.
  app.require_subcommand(1);
  app.set_version_flag("--version", std::string("zulsim ") + ZULSIM_VERSION);

  BootOptions boot_options;
  CLI::App *boot = AddBootCommand(app, boot_options);
  MatrixOptions matrix_options;
  CLI::App *matrix = AddMatrixCommand(app, matrix_options);
  SoakOptions soak_options;
  CLI::App *soak = AddSoakCommand(app, soak_options);
  DiffOptions diff_options;
  CLI::App *diff = AddDiffCommand(app, diff_options);
  MergeOptions merge_options;
  CLI::App *merge = AddMergeCommand(app, merge_options);
  // The arguments without the program name; only the matrix and the soak receive them.
  const std::vector<std::string> args(argv + 1, argv + argc);

  try {
    // A new subcommand must be added here as well as registered, or the check below rejects its
    // name before CLI11 sees it.
    const std::vector<std::string> subcommands = {"boot", "matrix", "soak", "diff", "merge"};
    // Only the first argument is checked, and one starting with a dash is left to CLI11: "zulsim
    // bot" stops here, "zulsim --version" goes on to the parse.
    if (argc > 1 && argv[1][0] != '-' &&
        std::find(subcommands.begin(), subcommands.end(), argv[1]) == subcommands.end()) {
      throw CLI::ValidationError(std::string("'") + argv[1] +
                                 "' is not a subcommand (boot, matrix, soak, diff, merge; see zulsim "
                                 "--help)");
    }
    // Fills the bound option structs. Help and version requests also leave by exception, so no
    // subcommand runs for them.
    app.parse(argc, argv);
    if (*boot) {
      return RunBootCommand(boot_options);
    }
    if (*matrix) {
      return RunMatrix(matrix_options, args);
    }
    if (*soak) {
      return RunSoak(soak_options, args);
    }
    if (*diff) {
      return RunDiffCommand(diff_options);
    }
    if (*merge) {
      return RunMerge(merge_options);
    }
  } catch (const CLI::CallForHelp &help) {
    // CallForHelp and CallForVersion derive from ParseError, so their handlers must come first, or
    // a help request would be reported as an error with status 2. app.exit prints the text and
    // returns 0.
    return app.exit(help);
  } catch (const CLI::CallForVersion &version) {
    return app.exit(version);
  } catch (const CLI::RequiredError &error) {
    // CLI11 throws RequiredError for a missing subcommand and for a missing option alike. An empty
    // list of parsed subcommands tells them apart: "zulsim diff a.json" has parsed diff, so
    // CLI11's own message is shown.
    std::fprintf(stderr, "zulsim: %s\n",
                 app.get_subcommands().empty()
                     ? "a subcommand is required (boot, matrix, soak, diff, merge; see zulsim --help)"
                     : error.what());
    return 2;
  } catch (const CLI::ParseError &error) {
    // Also receives the ValidationErrors thrown above and in RunBootCommand. Returning 2 instead
    // of calling app.exit keeps CLI11's own error codes out of the exit status.
    std::fprintf(stderr, "zulsim: %s\n", error.what());
    return 2;
  } catch (const std::exception &error) {
    // Must stay last, since CLI11's errors derive from std::exception too.
    std::fprintf(stderr, "zulsim: %s\n", error.what());
    return 2;
  }
  return 0;
}
