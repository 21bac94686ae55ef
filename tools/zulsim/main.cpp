// zulsim: boots the ZulTxtTcgPeim module on the simulated platform and shows
// what happened.
#include <CLI/CLI.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "sim/Scenario.h"
#include "sim/engines/TpmNames.h"
#include "sim/faults/FaultRegistry.h"
#include "tools/zulsim/JsonReport.h"
#include "tools/zulsim/TextReport.h"
#include "tools/zulsim/Timeline.h"
#include "tools/zulsim/Units.h"

namespace {

using nlohmann::json;
using zulsim::BootReport;
using zulsim::ScenarioConfig;
using zulsim::Violation;
using namespace zulsim::tool;

// Options shared by boot and matrix.
struct Options {
  std::string tpm = "2.0";
  std::string interface = "crb";
  std::string boot_mode = "normal";
  std::string state = "fresh";
  // The range checks in AddScenarioOptions keep this and wait_bypass within 0 to 255, so ToConfig
  // can narrow both to a byte.
  int activation = 1;
  int wait_bypass = 0;
  // Kept as text so that empty can mean "not forced", which leaves 0 usable as a forced value.
  std::string access;
  bool establishment = false;
  std::vector<std::string> faults;
  uint64_t latency_ns = 1000;
  bool trace = false;
  bool json_out = false;
  std::string timeline;
  std::string engine = "libtpms";
  std::string timing = "typical";
};

// Base 0 lets the prefix choose the notation: "0x81" is 129, "129" is the same, and "010" is octal
// 8. stoul stops at the first character it cannot use, so used is compared with the whole length:
// "12k" stops after 2 of 3 characters and is refused. Empty text and numbers too large for stoul
// throw there, and end as used == 0 with the same message.
uint32_t ParseNumber(const std::string &text, const char *what, uint32_t max) {
  size_t used = 0;
  unsigned long value = 0;
  try {
    value = std::stoul(text, &used, 0);
  } catch (const std::exception &) {
    used = 0;
  }
  if (used == 0 || used != text.size() || value > max) {
    throw CLI::ValidationError(what, "'" + text + "' is not a number from 0 to " + Hex(max));
  }
  return static_cast<uint32_t>(value);
}

// The value a names table gives a checked option.
template <typename Value>
Value Chosen(const zulsim::NameTable<Value> &names, const std::string &text) {
  // Dereferences without a test, so text must already be a name in the table. IsMember sees to
  // that for typed options, and the matrix takes its names from the tables themselves.
  return *names.Find(text);
}

ScenarioConfig ToConfig(const Options &options) {
  ScenarioConfig config;
  config.family = Chosen(zulsim::TpmChoiceNames(), options.tpm);
  config.interface = Chosen(zulsim::InterfaceNames(), options.interface);
  // Names are tried first; other text must be a number of up to 32 bits, which need not belong to
  // a named mode.
  if (auto mode = zulsim::BootModeNames().Find(options.boot_mode)) {
    config.boot_mode = *mode;
  } else {
    config.boot_mode = ParseNumber(options.boot_mode, "--boot-mode", 0xFFFFFFFF);
  }
  config.state = Chosen(zulsim::StartStateNames(), options.state);
  config.setup_activation = static_cast<uint8_t>(options.activation);
  config.wait_bypass = static_cast<uint8_t>(options.wait_bypass);
  if (!options.access.empty()) {
    config.access = static_cast<uint8_t>(ParseNumber(options.access, "--access", 0xFF));
  }
  config.establishment = options.establishment;
  config.bus_latency_ns = options.latency_ns;
  config.trace = options.trace;
  config.engine = Chosen(zulsim::EngineNames(), options.engine);
  config.timing = Chosen(zulsim::TimingNames(), options.timing);
  // This loop stays last because Refusal judges a fault against the configuration, so the fields
  // above must be set by then. The faults are stored only after all have passed, and each check
  // therefore sees an empty fault list.
  for (const auto &fault : options.faults) {
    if (auto refusal = zulsim::FaultRegistry::Get().Refusal(fault, config)) {
      throw CLI::ValidationError("--fault", *refusal);
    }
  }
  config.faults = options.faults;
  return config;
}

// The invariants every boot is checked against, for --help.
std::string InvariantsHelp() {
  std::string text = "Invariants checked on every boot (exit status 1 when one breaks):";
  for (const zulsim::InvariantInfo &info : zulsim::Invariants()) {
    text += "\n  " + std::string(info.id) + ": " + std::string(info.rule);
  }
  return text;
}

// Binds each option to a field of options by reference, so that object must outlive the parse. The
// defaults shown in the help are read from the fields here, so they must be set before this call.
// Names and ranges are checked during parsing, and a bad one ends in main's ParseError handler
// before any boot runs.
void AddScenarioOptions(CLI::App *command, Options &options, bool with_state) {
  command->add_option("--tpm", options.tpm,
                      "TPM behind the window: " + zulsim::TpmChoiceNames().Describe())
      ->check(CLI::IsMember(zulsim::TpmChoiceNames().Names()))
      ->capture_default_str();
  command->add_option("--interface", options.interface,
                      "Register interface: " + zulsim::InterfaceNames().Describe())
      ->check(CLI::IsMember(zulsim::InterfaceNames().Names()))
      ->capture_default_str();
  // The matrix passes false: it goes through every named boot mode and start state itself and
  // would overwrite these two fields in each row.
  if (with_state) {
    command->add_option("--boot-mode", options.boot_mode,
                        "Boot mode: " + zulsim::BootModeNames().Describe() +
                            ", or a raw boot-mode value")
        ->capture_default_str();
    command->add_option("--tpm-state", options.state,
                        "TPM state at power-on: " + zulsim::StartStateNames().Describe())
        ->check(CLI::IsMember(zulsim::StartStateNames().Names()))
        ->capture_default_str();
  }
  command->add_option("--setup-activation", options.activation,
                      "Byte 8 of \"Setup\" (0 keeps the module inactive)")
      ->check(CLI::Range(0, 255))
      ->capture_default_str();
  command->add_option("--wait-bypass", options.wait_bypass,
                      "Byte 151 of \"CpuSetup\" (non-zero skips the access-valid wait)")
      ->check(CLI::Range(0, 255))
      ->capture_default_str();
  command->add_option("--access", options.access,
                      "Force the value TPM_ACCESS_0 reads, e.g. 0x81 (valid, tpmEstablishment)");
  command->add_flag("--establishment", options.establishment,
                    "The device reports tpmEstablishment = 1 (as QEMU's TPM models do)");
  command->add_option("--fault", options.faults,
                      "Switch a fault knob on for the whole boot (repeatable). Knobs, by the part "
                      "that owns them, with the boots they apply to:" +
                          zulsim::FaultRegistry::Get().Help());
  command->add_option("--bus-latency-ns", options.latency_ns,
                      "Virtual time of one register access in ns")
      ->check(CLI::Range(uint64_t{0}, uint64_t{1'000'000}))
      ->capture_default_str();
  command->add_option("--engine", options.engine,
                      "TPM engine: " + zulsim::EngineNames().Describe())
      ->check(CLI::IsMember(zulsim::EngineNames().Names()))
      ->capture_default_str();
  command->add_option("--timing", options.timing,
                      "How long the TPM takes (commands and register interface): " +
                          zulsim::TimingNames().Describe())
      ->check(CLI::IsMember(zulsim::TimingNames().Names()))
      ->capture_default_str();
}

// Returns 0 when all invariants held, 1 when one broke, and 2 when the timeline could not be
// written, which takes precedence over a broken invariant. The report is printed first, so it is
// shown even when the file fails. A bad boot mode, access value or fault throws from ToConfig
// before the boot starts.
int RunBootCommand(const Options &options) {
  BootReport report = zulsim::RunBoot(ToConfig(options));
  if (options.json_out) {
    std::cout << ToJson(report).dump(2) << "\n";
  } else {
    PrintReport(report);
  }
  if (!options.timeline.empty()) {
    std::ofstream out(options.timeline);
    out << Timeline(report).dump() << "\n";
    // A stream that failed to open stays failed through the write, so this one test covers both.
    if (!out) {
      std::fprintf(stderr, "zulsim: cannot write %s\n", options.timeline.c_str());
      return 2;
    }
  }
  return report.violations.empty() ? 0 : 1;
}

// Runs one boot for each combination of the four name tables, leaving out the entry without a TPM.
// Text rows are printed as they finish, while JSON rows are collected and written as one document
// at the end. A new table entry adds rows with no change here.
int RunMatrixCommand(const Options &base) {
  json rows = json::array();
  int broken = 0;
  int count = 0;
  auto started = std::chrono::steady_clock::now();
  if (!base.json_out) {
    std::printf("%-4s %-5s %-7s %-9s | %-14s %-4s %-4s %12s  %s\n", "tpm", "intf", "boot",
                "state", "startup sent", "ppi", "cmds", "virtual ms", "verdict");
  }
  for (const auto &family : zulsim::TpmChoiceNames().entries()) {
    if (!family.value) {
      continue;  // the matrix is of TPMs
    }
    for (const auto &interface : zulsim::InterfaceNames().entries()) {
      for (const auto &mode : zulsim::BootModeNames().entries()) {
        for (const auto &state : zulsim::StartStateNames().entries()) {
          // A fresh copy for each row keeps the shared options, such as faults and latency, and
          // replaces only the four that the loops choose. ToConfig checks the faults again for
          // each row, and a refusal there leaves the loops and ends the command.
          Options options = base;
          options.tpm = family.name;
          options.interface = interface.name;
          options.boot_mode = mode.name;
          options.state = state.name;
          BootReport report = zulsim::RunBoot(ToConfig(options));
          ++count;
          // Three outcomes share this column: the form that was recorded, "refused" when a startup
          // was sent but no form recorded, and "-" when none was sent.
          std::string startup = report.startup_form.empty()
                                    ? (report.startup_sent ? "refused" : "-")
                                    : report.startup_form;
          std::string verdict = report.violations.empty()
                                    ? "ok"
                                    : "BROKEN: " + std::string(report.violations[0].id);
          // Counts rows, not violations: a row that breaks three invariants adds 1. The verdict
          // names just the first, while the JSON row carries them all.
          broken += report.violations.empty() ? 0 : 1;
          if (base.json_out) {
            rows.push_back({{"tpm", family.name}, {"interface", interface.name},
                            {"boot_mode", mode.name}, {"tpm_state", state.name},
                            {"startup_sent", startup},
                            {"skip_tpm_startup_ppi", report.skip_tpm_startup_ppi},
                            {"tpm_started", report.tpm_started},
                            {"commands", report.commands.size()},
                            {"virtual_us", Us(report.virtual_ps)},
                            {"violations", ToJson(report.violations)}});
          } else {
            // The std::string copies give %s terminated text and live until printf returns. Us
            // gives microseconds, so the division by 1000 fills the millisecond column: 2500 us
            // prints as 2.500.
            std::printf("%-4s %-5s %-7s %-9s | %-14s %-4s %-4zu %12.3f  %s\n",
                        std::string(family.name).c_str(), std::string(interface.name).c_str(),
                        std::string(mode.name).c_str(), std::string(state.name).c_str(),
                        startup.c_str(), report.skip_tpm_startup_ppi ? "yes" : "no",
                        report.commands.size(), Us(report.virtual_ps) / 1000, verdict.c_str());
          }
        }
      }
    }
  }
  double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  if (base.json_out) {
    std::cout << json{{"rows", rows}, {"broken", broken}, {"wall_seconds", wall}}.dump(2) << "\n";
  } else {
    std::printf("\n%d scenarios, %d broke an invariant, %.2f s wall time\n", count, broken, wall);
  }
  return broken == 0 ? 0 : 1;
}

// Random boots: every configuration and every fault knob, drawn from a seed.
struct SoakOptions {
  uint64_t seed = 1;
  uint64_t boots = 2000;
  // Limits the random draws only; knobs from --fault come on top, so a boot can carry more than
  // this.
  unsigned max_faults = 2;
  std::vector<std::string> faults;  // carried by every boot they apply to
  bool json_out = false;
};

// Draws among the first count entries, so count must be at least 1 and no more than the table's
// size. The C++ standard fixes the output of mt19937_64 but not that of its distributions, so
// taking the remainder keeps the draws for a seed the same across standard libraries.
template <typename Value>
Value Pick(std::mt19937_64 &random, const zulsim::NameTable<Value> &names, size_t count) {
  return names.entries()[random() % count].value;
}

// The order of the draws is part of what a seed means: adding, removing or moving one changes all
// the boots that follow. pick(n) == 0 holds about once in n times, so the inactive setup comes up
// in roughly one boot of 30. Fields not set here, such as access, engine and timing, keep the
// defaults of ScenarioConfig.
ScenarioConfig RandomConfig(std::mt19937_64 &random) {
  auto pick = [&](size_t n) { return static_cast<size_t>(random() % n); };
  ScenarioConfig config;
  config.family = Pick(random, zulsim::TpmChoiceNames(), 2);  // 2.0 or 1.2 ...
  if (pick(40) == 0) {
    config.family.reset();                                    // ... or, rarely, none
  }
  config.interface = Pick(random, zulsim::InterfaceNames(), zulsim::InterfaceNames().entries().size());
  config.boot_mode = Pick(random, zulsim::BootModeNames(), zulsim::BootModeNames().entries().size());
  config.state = Pick(random, zulsim::StartStateNames(), zulsim::StartStateNames().entries().size());
  config.establishment = pick(8) == 0;
  config.wait_bypass = pick(8) == 0 ? 1 : 0;
  config.setup_activation = pick(30) == 0 ? 0 : 1;
  config.bus_latency_ns = pick(4) == 0 ? 100 : 1000;
  return config;
}

// All boots draw from one generator, so boot 700 can be reached from the seed only by making the
// draws of the 700 before it. That is why each failure carries a replay command built from its own
// configuration. The loop goes on after a failure, and the exit status is 1 if any boot broke an
// invariant.
int RunSoakCommand(const SoakOptions &options) {
  const zulsim::FaultRegistry &registry = zulsim::FaultRegistry::Get();
  std::mt19937_64 random(options.seed);
  std::map<std::string, uint64_t> plans;  // fault plan -> boots
  uint64_t violations = 0;
  json failures = json::array();
  auto started = std::chrono::steady_clock::now();
  for (uint64_t boot = 0; boot < options.boots; ++boot) {
    ScenarioConfig config = RandomConfig(random);
    const std::vector<const zulsim::FaultKnob *> drawable = registry.Drawable(config);
    // With max_faults 2 the remainder is 0, 1 or 2. This number is drawn even when no knob fits,
    // and the emptiness test in the loop prevents a remainder by zero.
    const unsigned count = static_cast<unsigned>(random() % (options.max_faults + 1));
    for (unsigned i = 0; i < count && !drawable.empty(); ++i) {
      const std::string fault =
          zulsim::FaultRegistry::DrawSpec(*drawable[random() % drawable.size()], random);
      // A repeated draw is dropped and not drawn again, so a boot may get fewer knobs than count.
      if (std::find(config.faults.begin(), config.faults.end(), fault) == config.faults.end()) {
        config.faults.push_back(fault);
      }
    }
    // These knobs are added after the random ones and use no random numbers, so the same seed
    // still draws the same configurations and knobs with or without --fault. A knob that does not
    // fit this boot is passed over, not reported as an error.
    for (const std::string &fault : options.faults) {
      if (!registry.Refusal(fault, config) &&
          std::find(config.faults.begin(), config.faults.end(), fault) == config.faults.end()) {
        config.faults.push_back(fault);
      }
    }
    // Sorting a copy makes the plan's name independent of draw order: "b" then "a" and "a" then
    // "b" both count as "a+b". config.faults keeps its own order for the boot and the replay
    // command.
    std::vector<std::string> sorted = config.faults;
    std::sort(sorted.begin(), sorted.end());
    std::string plan;
    for (const auto &fault : sorted) {
      plan += (plan.empty() ? "" : "+") + fault;
    }
    ++plans[plan.empty() ? "(none)" : plan];
    BootReport report = zulsim::RunBoot(config);
    // violations counts boots that broke something, not the single violations. The message goes to
    // stderr, so stdout stays one valid document under --json.
    if (!report.violations.empty()) {
      ++violations;
      const Violation &first = report.violations[0];
      std::fprintf(stderr, "zulsim soak: boot %llu broke %s: %s\n  replay: %s\n",
                   static_cast<unsigned long long>(boot), std::string(first.id).c_str(),
                   first.message.c_str(), zulsim::ReplayCommand(config).c_str());
      failures.push_back({{"boot", boot},
                          {"violations", ToJson(report.violations)},
                          {"replay", zulsim::ReplayCommand(config)}});
    }
    if ((boot + 1) % 500 == 0 && !options.json_out) {
      std::fprintf(stderr, "zulsim soak: %llu/%llu boots, %llu violations\n",
                   static_cast<unsigned long long>(boot + 1),
                   static_cast<unsigned long long>(options.boots),
                   static_cast<unsigned long long>(violations));
    }
  }
  double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  if (options.json_out) {
    json plan_counts = json::object();
    for (const auto &[plan, boots] : plans) {
      plan_counts[plan] = boots;
    }
    std::cout << json{{"seed", options.seed},       {"boots", options.boots},
                      {"fault_plans", plans.size()}, {"violations", violations},
                      {"failures", failures},        {"wall_seconds", wall},
                      {"plans", plan_counts}}
                     .dump(2)
              << "\n";
  } else {
    std::printf("soak: seed %llu, %llu boots, %zu distinct fault plans, %llu invariant violations, "
                "%.1f s\n",
                static_cast<unsigned long long>(options.seed),
                static_cast<unsigned long long>(options.boots), plans.size(),
                static_cast<unsigned long long>(violations), wall);
  }
  return violations == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char **argv) {
  CLI::App app{"zulsim: boot the ZulTxtTcgPeim PEI module on a simulated platform with a real "
               "TPM engine (libtpms) behind FIFO or CRB device models, and show what happened."};
  // Exactly one subcommand is required, so a bare "zulsim" is a parse error and exits with 2.
  app.require_subcommand(1);

  // The parser keeps references to these option objects, so they are declared outside the try
  // block and live through the parse and the run.
  Options boot_options;
  CLI::App *boot = app.add_subcommand("boot", "Boot the module once and report what happened");
  AddScenarioOptions(boot, boot_options, true);
  boot->add_flag("--trace", boot_options.trace, "Print every register and port access");
  boot->add_flag("--json", boot_options.json_out, "Print the report as one JSON document");
  boot->add_option("--timeline", boot_options.timeline,
                   "Write a Chrome trace-event JSON file (open in Perfetto or chrome://tracing)");

  Options matrix_options;
  CLI::App *matrix = app.add_subcommand(
      "matrix", "Boot every combination of TPM family, interface, boot mode and TPM state");
  AddScenarioOptions(matrix, matrix_options, false);
  matrix->add_flag("--json", matrix_options.json_out, "Print the table as JSON");

  SoakOptions soak_options;
  CLI::App *soak = app.add_subcommand(
      "soak", "Boot many times with random configurations and fault plans; check the invariants");
  soak->add_option("--seed", soak_options.seed, "Seed of the random draws (runs are reproducible)")
      ->capture_default_str();
  soak->add_option("--boots", soak_options.boots, "How many boots")
      ->check(CLI::Range(uint64_t{1}, uint64_t{100'000'000}))
      ->capture_default_str();
  soak->add_option("--max-faults", soak_options.max_faults, "Most fault knobs set in one boot")
      ->check(CLI::Range(0u, 8u))
      ->capture_default_str();
  soak->add_option("--fault", soak_options.faults,
                   "Also switch this knob on in every boot it applies to (repeatable; see "
                   "zulsim boot --help). Knobs that break an invariant are drawn only so")
      ->check([](const std::string &name) {
        // Unknown, or never in any boot; whether it fits a boot is asked per boot.
        const zulsim::FaultKnob *knob = zulsim::FaultRegistry::Get().Find(name);
        // Such a knob is accepted even if it fits only some configurations; RunSoakCommand asks
        // again for each boot and leaves it out where it is refused.
        if (knob != nullptr && knob->scope.in_boot) {
          return std::string();
        }
        // CLI11 takes an empty string as a pass and any other as the error text, so a fault that
        // is not refused becomes "".
        return zulsim::FaultRegistry::Get().Refusal(name, ScenarioConfig{}).value_or("");
      });
  soak->add_flag("--json", soak_options.json_out, "Print the summary as JSON");
  for (CLI::App *command : {boot, matrix, soak}) {
    command->footer(InvariantsHelp());
  }

  // The commands run inside the try block as well, because ToConfig throws CLI::ValidationError, a
  // ParseError, for values that can be judged only after parsing.
  try {
    app.parse(argc, argv);
    if (*soak) {
      return RunSoakCommand(soak_options);
    }
    if (*boot) {
      return RunBootCommand(boot_options);
    }
    if (*matrix) {
      return RunMatrixCommand(matrix_options);
    }
  } catch (const CLI::CallForHelp &help) {
    // CallForHelp is itself a ParseError, so it must be caught first; otherwise --help would end
    // as an error with status 2. app.exit prints the help and gives status 0.
    return app.exit(help);
  } catch (const CLI::ParseError &error) {
    std::fprintf(stderr, "zulsim: %s\n", error.what());
    // Bad usage gets 2, which keeps it apart from the 1 that means a broken invariant.
    return 2;
  }
  return 0;
}
