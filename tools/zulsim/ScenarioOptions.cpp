#include "tools/zulsim/ScenarioOptions.h"

#include "sim/check/BootInvariants.h"
#include "sim/devices/TimingProfile.h"
#include "sim/faults/FaultRegistry.h"
#include "sim/faults/FaultTrigger.h"
#include "tools/zulsim/CommandLine.h"

namespace zulsim::tool {

void AddPlatformOptions(CLI::App *command, PlatformOptions &options, const std::string &fault_help) {
  AddNumber(command, "--setup-activation", options.activation, 0, 255,
            "Byte 8 of \"Setup\" (0 keeps the module inactive)");
  AddNumber(command, "--wait-bypass", options.wait_bypass, 0, 255,
            "Byte 151 of \"CpuSetup\" (non-zero skips the access-valid wait)");
  command->add_option_function<std::string>(
      "--access",
      [&options](const std::string &text) {
        options.access = static_cast<uint8_t>(ParseNumber(text, "--access", 0, 0xFF));
      },
      "Force the value TPM_ACCESS_0 reads, e.g. 0x81 (valid, tpmEstablishment)")
      ->type_name("N");
  command->add_flag("--establishment", options.establishment,
                    "The device reports tpmEstablishment = 1 (as QEMU's TPM models do)");
  command->add_option("--fault", options.faults,
                      fault_help + " Knobs, by the part that owns them, with the boots they "
                                   "apply to:" +
                          FaultRegistry::Get().Help());
  AddNumber(command, "--bus-latency-ns", options.latency_ns, 0, 1'000'000,
            "Virtual time of one register access in ns");
  command->add_option("--engine", options.engine, "TPM engine: " + EngineNames().Describe())
      ->check(CLI::IsMember(EngineNames().Names()))
      ->capture_default_str();
  command->add_option("--tpm-state-dir", options.tpm_state_dir,
                      "With --engine swtpm: start the TPM from this swtpm state directory "
                      "(e.g. a team's own TPM state; copied, never written)")
      ->type_name("DIR");
  command->add_option("--timing", options.timing,
                      "How long the TPM takes (commands and register interface): " +
                          TimingNames().Describe())
      ->check(CLI::IsMember(TimingNames().Names()))
      ->capture_default_str();
  command->add_option("--time", options.time,
                      "How virtual time passes in the module's busy-waits (the report is the "
                      "same either way): " +
                          TimeModeNames().Describe())
      ->check(CLI::IsMember(TimeModeNames().Names()))
      ->capture_default_str();
}

void AddFilterOptions(CLI::App *command, ConfigFilters &filters,
                      const std::vector<std::string> &tpm_names) {
  std::string families;
  for (const std::string &name : tpm_names) {
    families += (families.empty() ? "" : ", ") + name;
  }
  command->add_option("--tpm", filters.tpm, "Only these TPM families (repeatable, or a,b): " + families)
      ->check(CLI::IsMember(tpm_names))
      ->delimiter(',');
  command->add_option("--interface", filters.interface,
                      "Only these interfaces (repeatable, or a,b): " + InterfaceNames().Describe())
      ->check(CLI::IsMember(InterfaceNames().Names()))
      ->delimiter(',');
  command->add_option("--boot-mode", filters.boot_mode,
                      "Only these boot modes (repeatable, or a,b): " + BootModeNames().Describe() +
                          ", or raw boot-mode values")
      ->delimiter(',');
  command->add_option("--tpm-state", filters.tpm_state,
                      "Only these TPM states (repeatable, or a,b): " + StartStateNames().Describe())
      ->check(CLI::IsMember(StartStateNames().Names()))
      ->delimiter(',');
}

void ApplyPlatform(const PlatformOptions &options, ScenarioConfig &config) {
  config.setup_activation = static_cast<uint8_t>(options.activation);
  config.wait_bypass = static_cast<uint8_t>(options.wait_bypass);
  config.access = options.access;
  config.establishment = options.establishment;
  config.bus_latency_ns = options.latency_ns;
  config.engine = *EngineNames().Find(options.engine);
  config.tpm_state_dir = options.tpm_state_dir;
  config.timing = *TimingNames().Find(options.timing);
  config.time = *TimeModeNames().Find(options.time);
}

uint32_t ParseBootMode(const std::string &text, const std::string &option) {
  if (auto mode = BootModeNames().Find(text)) {
    return *mode;
  }
  try {
    return static_cast<uint32_t>(ParseNumber(text, option, 0, 0xFFFFFFFF));
  } catch (const CLI::ValidationError &) {
    throw CLI::ValidationError(option, "'" + text + "' is neither " + BootModeNames().Describe() +
                                           " nor a number from 0 to 0xFFFFFFFF");
  }
}

std::string FaultShowsInSomeBoot(const std::string &fault) {
  std::string error;
  const std::optional<FaultRequest> parsed = ParseFaultRequest(fault, &error);
  if (!parsed) {
    return error;
  }
  const FaultKnob *knob = FaultRegistry::Get().Find(parsed->name);
  if (knob != nullptr && knob->scope.in_boot) {
    return "";
  }
  return FaultRegistry::Get().Refusal(fault, ScenarioConfig{}).value_or("");
}

std::string HelpFooter(const std::string &examples) {
  std::string text = "Examples:\n" + examples +
                     "\nNumbers are decimal, or hexadecimal with 0x (a leading 0 is not octal).\n"
                     "Exit status: 0 when every invariant holds, 1 when one breaks (or a "
                     "comparison finds a difference), 2 for bad input or an output that could "
                     "not be written.\n\nInvariants checked on every boot:";
  for (const InvariantInfo &info : Invariants()) {
    text += "\n  " + std::string(info.id) + ": " + std::string(info.rule);
  }
  return text;
}

}  // namespace zulsim::tool
