/*
 * Declares the options of zulsim boot and turns their parsed values into a ScenarioConfig.
 * AddBootCommand binds the options to a BootOptions, CLI11 fills it while parsing, and ToConfig
 * then looks the names up and refuses combinations that cannot be booted. The checks attached to
 * the options and the lookups in ToConfig use the same name tables, and ToConfig relies on those
 * checks having run.
 */
#include "tools/zulsim/BootCommand.h"

#include "sim/faults/FaultRegistry.h"
#include "tools/zulsim/CommandLine.h"

namespace zulsim::tool {

void AddCompareOptions(CLI::App *command, DiffChoices &choices) {
  command->add_flag(
      "--times", choices.times,
      "Also compare the virtual times (entry, bus, busy-waits, TPM, total, ceiling)");
  // With the comma as delimiter, "a,b" is split before the membership check, so each name is
  // checked by itself against ComparedSettings.
  command->add_option("--ignore-setting", choices.ignored_settings,
                       "Leave this configuration field out of the comparison (repeatable, or "
                       "a,b), e.g. engine to compare two TPM engines")
          ->check(CLI::IsMember(ComparedSettings()))
          ->delimiter(',')
          ->type_name("NAME");
}

// Expects options that came through the parser, or that hold names from the tables. The refusals
// are thrown as CLI validation errors, so they reach the caller in the same form as a bad
// argument.
ScenarioConfig ToConfig(const BootOptions &options) {
  zulsim::ScenarioConfig config;
  ApplyPlatform(options.platform, config);
  // Find is dereferenced without a test: the IsMember checks in AddBootCommand admit only names
  // that these tables list. A caller filling BootOptions by hand has to keep to them too.
  config.family = *zulsim::TpmChoiceNames().Find(options.tpm);
  config.interface = *zulsim::InterfaceNames().Find(options.interface);
  // The boot mode also accepts raw values, so it is parsed here and not looked up; the option name
  // is passed along for the error message.
  config.boot_mode = ParseBootMode(options.boot_mode, "--boot-mode");
  config.state = *zulsim::StartStateNames().Find(options.state);
  config.trace = options.trace;
  // An empty timeline means the option was not given, since AddOutputOption refuses an empty path.
  config.wait_spans = !options.timeline.empty();
  // The configuration as a whole is judged before its faults, because each fault's refusal is
  // decided against this configuration.
  if (auto refusal = zulsim::ConfigRefusal(config)) {
    throw CLI::ValidationError(*refusal);
  }
  for (const auto &fault : options.platform.faults) {
    if (auto refusal = zulsim::FaultRegistry::Get().Refusal(fault, config)) {
      throw CLI::ValidationError("--fault", *refusal);
    }
  }
  config.faults = options.platform.faults;
  return config;
}

// The options are bound by reference, so the BootOptions must outlive parsing. Its values at this
// point become the defaults shown in the help. The returned subcommand is owned by app.
CLI::App *AddBootCommand(CLI::App &app, BootOptions &options) {
  CLI::App *boot = app.add_subcommand("boot", "Boot the module once and report what happened");
  boot->add_option("--tpm", options.tpm,
                   "TPM behind the window: " + zulsim::TpmChoiceNames().Describe())
      ->check(CLI::IsMember(zulsim::TpmChoiceNames().Names()))
      ->capture_default_str();
  boot->add_option("--interface", options.interface,
                   "Register interface: " + zulsim::InterfaceNames().Describe())
      ->check(CLI::IsMember(zulsim::InterfaceNames().Names()))
      ->capture_default_str();
  // No membership check here, unlike its neighbours: a raw value would fail it. ToConfig reports a
  // bad one.
  boot->add_option("--boot-mode", options.boot_mode,
                   "Boot mode: " + zulsim::BootModeNames().Describe() + ", or a raw boot-mode value")
      ->capture_default_str();
  boot->add_option("--tpm-state", options.state,
                   "TPM state at power-on: " + zulsim::StartStateNames().Describe())
      ->check(CLI::IsMember(zulsim::StartStateNames().Names()))
      ->capture_default_str();
  AddPlatformOptions(boot, options.platform,
                     "Switch a fault knob on (repeatable): for the whole boot, or as its "
                     "@trigger says.");
  boot->add_flag("--trace", options.trace, "Print every register and port access");
  boot->add_flag("--json", options.json_out,
                 "Print the report as one JSON document (tools/zulsim/report.schema.json)");
  boot->add_flag("--wall-time", options.wall_time, "Also report the host time the boot took");
  AddOutputOption(boot, "--timeline", options.timeline,
                  "Write a Chrome trace-event JSON file (open in Perfetto or chrome://tracing)");
  AddInputOption(
      boot, "--expect", options.expect,
      "Compare the boot with a golden report (boot --json): its configuration first, then "
      "verdict, counts, commands, messages, invariants (the trace too with --trace); exit 1 "
      "with the differences after the report (on stderr with --json) when it differs");
  AddCompareOptions(boot, options.compare);
  boot->footer(HelpFooter(
      "  zulsim boot\n"
      "  zulsim boot --tpm 1.2 --interface fifo --boot-mode s3 --tpm-state s3-saved\n"
      "  zulsim boot --interface fifo --fault fifo.response-short --json\n"
      "  zulsim boot --json > golden.json && zulsim boot --expect golden.json\n"
      "  zulsim boot --interface ptt --trace --timeline boot.trace.json\n"));
  return boot;
}

}  // namespace zulsim::tool
