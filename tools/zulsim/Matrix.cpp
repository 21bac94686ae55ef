/*
 * Turns the filters into a fixed list of rows, boots each one through a worker pool, and reports
 * the results as text or JSON and, on request, as JUnit XML. RunMatrix drives it: Rows gives the
 * list, RowJson runs one row by its index, and RowResult::FromJson reads that JSON back for the
 * printers and for RowCase. The row index is the only link between a task and its result, so each
 * process must build the same list in the same order from the same options. Fault requests and an
 * empty list are refused before any boot runs.
 */
#include "tools/zulsim/Matrix.h"

#include <chrono>
#include <cstdio>
#include <iostream>

#include "sim/Scenario.h"
#include "sim/faults/FaultRegistry.h"
#include "tools/zulsim/CommandLine.h"
#include "tools/zulsim/JsonReport.h"
#include "tools/zulsim/Junit.h"
#include "tools/zulsim/Units.h"
#include "tools/zulsim/WorkerPool.h"

namespace zulsim::tool {

using nlohmann::json;

namespace {

// The four choices that differ from row to row. The platform settings and the faults are alike in
// the whole matrix and stay in MatrixOptions.
struct Row {
  TpmFamily family;
  TpmInterface interface;
  uint32_t boot_mode;
  TpmStartState state;
};

// Whether a filter (empty: everything) holds a name.
bool Chosen(const std::vector<std::string> &filter, std::string_view name) {
  return filter.empty() || std::find(filter.begin(), filter.end(), name) != filter.end();
}

// With no filter, every named mode in the table's order; otherwise the filter's modes in the order
// given. Two filter texts that parse to one value give one mode, so no row is booted twice.
std::vector<uint32_t> BootModes(const MatrixOptions &options) {
  std::vector<uint32_t> modes;
  if (options.filters.boot_mode.empty()) {
    for (const auto &entry : BootModeNames().entries()) {
      modes.push_back(entry.value);
    }
  }
  for (const std::string &text : options.filters.boot_mode) {
    const uint32_t mode = ParseBootMode(text, "--boot-mode");
    if (std::find(modes.begin(), modes.end(), mode) == modes.end()) {
      modes.push_back(mode);
    }
  }
  return modes;
}

// Nested loops, so the TPM state changes fastest and the family slowest. Families, interfaces and
// states follow their name tables whatever the order of the filter; boot modes follow BootModes. A
// position in this list is the task number in RunMatrix, so a change of order here changes what
// each number means.
std::vector<Row> Rows(const MatrixOptions &options) {
  std::vector<Row> rows;
  for (const auto &family : TpmChoiceNames().entries()) {
    // An entry without a family value names no single family to boot, and it is passed over before
    // the value is dereferenced below.
    if (!family.value || !Chosen(options.filters.tpm, family.name)) {
      continue;
    }
    for (const auto &interface : InterfaceNames().entries()) {
      if (!Chosen(options.filters.interface, interface.name)) {
        continue;
      }
      // Real TPM 1.2 parts have only the FIFO interface.
      if (*family.value == TpmFamily::kTpm12 && interface.value != TpmInterface::kFifo &&
          !options.all_combinations) {
        continue;
      }
      for (uint32_t mode : BootModes(options)) {
        for (const auto &state : StartStateNames().entries()) {
          if (Chosen(options.filters.tpm_state, state.name)) {
            rows.push_back({*family.value, interface.value, mode, state.value});
          }
        }
      }
    }
  }
  return rows;
}

// Declared ahead because MatrixConfigs, which sits outside the unnamed namespace, calls it before
// its definition below.
ScenarioConfig RowConfig(const MatrixOptions &options, const Row &row);

}  // namespace

// Uses the same Rows as RunMatrix, so element k is the configuration of row k. Nothing is checked
// for refusals here: rows that RowJson would skip are in the result too.
std::vector<ScenarioConfig> MatrixConfigs(const MatrixOptions &options) {
  std::vector<ScenarioConfig> configs;
  for (const Row &row : Rows(options)) {
    configs.push_back(RowConfig(options, row));
  }
  return configs;
}

namespace {

// The row's fields are set after ApplyPlatform, so the row decides these four whatever the
// platform options put there.
ScenarioConfig RowConfig(const MatrixOptions &options, const Row &row) {
  ScenarioConfig config;
  ApplyPlatform(options.platform, config);
  config.family = row.family;
  config.interface = row.interface;
  config.boot_mode = row.boot_mode;
  config.state = row.state;
  config.faults = options.platform.faults;
  return config;
}

// Runs one row and gives all that the reports need as JSON. A skipped row has only the six fields
// set first, with the reason in "skipped"; the boot's fields are added only when "skipped" stays
// null, and RowResult::FromJson relies on that split.
json RowJson(const MatrixOptions &options, const Row &row) {
  const ScenarioConfig config = RowConfig(options, row);
  json result = {{"tpm", TpmChoiceNames().Name(config.family)},
                 {"interface", InterfaceNames().Name(config.interface)},
                 {"boot_mode", BootModeText(config.boot_mode)},
                 {"tpm_state", StartStateNames().Name(config.state)},
                 {"replay", ReplayCommand(config)},
                 {"skipped", nullptr}};
  // The configuration itself is asked first, then each fault in turn until one refuses. The reason
  // shown is therefore the first one found, and later faults are not asked.
  std::optional<std::string> refusal = ConfigRefusal(config);
  for (size_t i = 0; !refusal && i < config.faults.size(); ++i) {
    refusal = FaultRegistry::Get().Refusal(config.faults[i], config);
  }
  if (refusal) {
    result["skipped"] = *refusal;
    return result;
  }
  const BootReport report = RunBoot(config);
  // The startup fields and skip_tpm_startup_ppi, which FromJson requires of a booted row, come
  // from OutcomeJson. A key renamed there has to be renamed in FromJson as well, because at()
  // throws on a missing key.
  result.update(OutcomeJson(report));
  result.update(json{{"commands", report.exchanges.size()},
                     {"virtual_us", Us(report.virtual_ps)},
                     {"register_accesses", report.register_accesses},
                     {"violations", ToJson(report.violations)}});
  return result;
}

// What the matrix keeps of one row; JSON only on the pipe from a worker
// process and in the report (`report_row`, as the report writes it).
struct RowResult {
  std::string name;  // "2.0 fifo normal fresh"
  std::string tpm, interface, boot_mode, tpm_state;
  std::string replay;
  std::optional<std::string> skipped;  // why no boot
  bool startup_sent = false;
  std::string startup_form;
  bool startup_accepted = false;
  bool skip_ppi = false;
  size_t commands = 0;
  double virtual_us = 0;
  std::vector<Violation> violations;
  json report_row;  // the row as the report writes it

  // Takes the row over: the fields are copied out first, and the JSON is moved into report_row
  // last, since nothing could be read from it after the move.
  static RowResult FromJson(json &&row) {
    RowResult result;
    result.tpm = row.at("tpm").get<std::string>();
    result.interface = row.at("interface").get<std::string>();
    result.boot_mode = row.at("boot_mode").get<std::string>();
    result.tpm_state = row.at("tpm_state").get<std::string>();
    result.name = result.tpm + " " + result.interface + " " + result.boot_mode + " " + result.tpm_state;
    result.replay = row.at("replay").get<std::string>();
    if (!row.at("skipped").is_null()) {
      result.skipped = row.at("skipped").get<std::string>();
    } else {
      result.startup_sent = row.at("startup_sent").get<bool>();
      // The form may be something other than a string, such as null; it is then kept as empty text
      // instead of letting get throw.
      result.startup_form = row.at("startup_form").is_string() ? row.at("startup_form").get<std::string>() : "";
      result.startup_accepted = row.at("startup_accepted").get<bool>();
      result.skip_ppi = row.at("skip_tpm_startup_ppi").get<bool>();
      result.commands = row.at("commands").get<size_t>();
      result.virtual_us = row.at("virtual_us").get<double>();
      result.violations = ViolationsFromJson(row.at("violations"));
    }
    result.report_row = std::move(row);
    return result;
  }
};

std::string StartupText(const RowResult &row) {
  if (!row.startup_sent) {
    return "-";
  }
  return row.startup_form + (row.startup_accepted ? " accepted" : " refused");
}

// A skipped row returns before the failure and the time are set, so its time stays 0.
JunitCase RowCase(const RowResult &row) {
  JunitCase c;
  c.name = row.name;
  if (row.skipped) {
    c.skipped = *row.skipped;
    return c;
  }
  SetFailure(c, row.violations, row.replay);
  // Adding a half before the cast, which cuts off the fraction, rounds to the nearest microsecond:
  // 1234.6 becomes 1235.1 and then 1235.
  c.time_us = static_cast<uint64_t>(row.virtual_us + 0.5);
  return c;
}

// What the summary counts of the rows.
struct MatrixCounts {
  size_t skipped = 0;
  // Counts rows, not violations: a row that broke three invariants adds one.
  size_t broken = 0;
};

void PrintMatrixJson(const MatrixOptions &options, const std::vector<RowResult> &results,
                     const MatrixCounts &counts, double wall) {
  json report_rows = json::array();
  for (const RowResult &row : results) {
    report_rows.push_back(row.report_row);
  }
  json document = {{"schema_version", kSchemaVersion},
                   {"kind", "matrix"},
                   {"faults", FaultTexts(options.platform.faults)},
                   {"all_combinations", options.all_combinations},
                   {"rows", report_rows},
                   {"summary",
                    {{"rows", results.size()},
                     {"booted", results.size() - counts.skipped},
                     {"skipped", counts.skipped},
                     {"broken", counts.broken}}}};
  // Host time differs from run to run, so it goes into the report only on request.
  if (options.batch.wall_time) {
    document["wall_seconds"] = wall;
  }
  std::cout << document.dump(2) << "\n";
}

void PrintMatrixText(const MatrixOptions &options, const std::vector<RowResult> &results,
                     const MatrixCounts &counts, double wall) {
  std::printf("%-4s %-5s %-7s %-9s | %-15s %-4s %-4s %11s  %s\n", "tpm", "intf", "boot", "state",
              "startup", "ppi", "cmds", "virtual", "verdict");
  for (const RowResult &row : results) {
    std::printf("%-4s %-5s %-7s %-9s | ", row.tpm.c_str(), row.interface.c_str(),
                row.boot_mode.c_str(), row.tpm_state.c_str());
    if (row.skipped) {
      std::printf("skipped: %s\n", row.skipped->c_str());
      continue;
    }
    // The table has room for the first violation's id only; the JSON report carries them all.
    const std::string verdict =
        row.violations.empty() ? "ok" : "BROKEN: " + std::string(row.violations[0].id);
    // Back from microseconds to the picoseconds Duration is given: 12.5 us times 1e6 is 12500000
    // ps. The added half keeps a product just below a whole number from being cut to the one
    // before.
    const auto virtual_ps = static_cast<uint64_t>(row.virtual_us * 1e6 + 0.5);
    std::printf("%-15s %-4s %-4zu %11s  %s\n", StartupText(row).c_str(),
                row.skip_ppi ? "yes" : "no", row.commands, Duration(virtual_ps).c_str(),
                verdict.c_str());
  }
  std::printf("\n%zu rows: %zu booted, %zu skipped, %zu broke an invariant", results.size(),
              results.size() - counts.skipped, counts.skipped, counts.broken);
  if (options.batch.wall_time) {
    std::printf(", %.2f s wall time", wall);
  }
  std::printf("\n");
}

}  // namespace

// The options are bound by reference and filled when the command line is parsed, so `options` must
// outlive the parse.
CLI::App *AddMatrixCommand(CLI::App &app, MatrixOptions &options) {
  CLI::App *matrix = app.add_subcommand(
      "matrix",
      "Boot every combination of TPM family, interface, boot mode and TPM state that the filters "
      "choose (by default those real parts have: a TPM 1.2 only behind FIFO)");
  AddFilterOptions(matrix, options.filters, {"2.0", "1.2"});
  matrix->add_flag("--all-combinations", options.all_combinations,
                   "Also a TPM 1.2 behind CRB and PTT, which real parts never have");
  AddPlatformOptions(matrix, options.platform,
                     "Switch a fault knob on in every row it applies to (repeatable); the other "
                     "rows are skipped and counted.");
  AddBatchOptions(matrix, options.batch, "row");
  matrix->footer(HelpFooter(
      "  zulsim matrix\n"
      "  zulsim matrix --interface fifo,crb --tpm-state fresh --jobs 8\n"
      "  zulsim matrix --fault fifo.burst-stuck-read --junit matrix.xml   # CRB rows skipped\n"
      "  zulsim matrix --all-combinations --json > matrix.json\n"));
  return matrix;
}

// Returns 0 when no booted row broke an invariant, 1 when one did, and 2 when output could not be
// written. Skipped rows do not count against the status.
int RunMatrix(const MatrixOptions &options, const std::vector<std::string> &args) {
  for (const FaultRequest &fault : options.platform.faults) {
    // An empty string means the fault can show somewhere. A fault that shows in no boot ends the
    // command here, while one that merely does not fit some rows gets those rows skipped in
    // RowJson.
    if (std::string refusal = FaultShowsInSomeBoot(fault); !refusal.empty()) {
      throw CLI::ValidationError("--fault", refusal);
    }
  }
  const std::vector<Row> rows = Rows(options);
  if (rows.empty()) {
    throw CLI::ValidationError("matrix", "no row fits the filters (a TPM 1.2 behind crb or ptt "
                                         "needs --all-combinations)");
  }
  auto task = [&](uint64_t k) { return RowJson(options, rows[k]); };
  // A worker has built the same rows from the same arguments, so its index k means the same row as
  // in the parent. It must return here, before anything below prints a report.
  if (!options.batch.worker.empty()) {
    return ServeShard(rows.size(), ParseShard(options.batch.worker), task);
  }
  if (options.batch.junit == "-") {
    ClaimStdout("--junit");
  }
  const auto started = std::chrono::steady_clock::now();
  // Sized ahead so that each result lands in its own slot. The reports then keep the matrix's
  // order even if rows finish in another.
  std::vector<RowResult> results(rows.size());
  RunTasks(rows.size(), options.batch.jobs, args, task, [&](uint64_t k, json &&result) {
    results[k] = RowResult::FromJson(std::move(result));
  });
  const double wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

  MatrixCounts counts;
  std::vector<JunitCase> cases;
  for (const RowResult &row : results) {
    counts.skipped += row.skipped ? 1 : 0;
    counts.broken += !row.skipped && !row.violations.empty() ? 1 : 0;
    cases.push_back(RowCase(row));
  }
  if (options.batch.json) {
    PrintMatrixJson(options, results, counts, wall);
  } else {
    PrintMatrixText(options, results, counts, wall);
  }
  bool written = FinishStdout();
  if (!options.batch.junit.empty()) {
    // WriteOutput stands to the left of && so that the JUnit file is still written when stdout has
    // already failed.
    written = WriteOutput(options.batch.junit, JunitXml("zulsim.matrix", cases)) && written;
  }
  // Checked before the broken rows: a report that was not fully written gives 2 even if an
  // invariant broke.
  if (!written) {
    return 2;
  }
  return counts.broken == 0 ? 0 : 1;
}

}  // namespace zulsim::tool
