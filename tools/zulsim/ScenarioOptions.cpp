#include "tools/zulsim/ScenarioOptions.h"

#include <cstdio>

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
  AddFaultOption(command, options.faults,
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
    // Replaces ParseNumber's error, since a mistyped name such as "s33" ends up there as well and
    // the user should see both accepted forms.
    throw CLI::ValidationError(option, "'" + text + "' is neither " + BootModeNames().Describe() +
                                           " nor a number from 0 to 0xFFFFFFFF");
  }
}

CLI::Option *AddFaultOption(CLI::App *command, std::vector<FaultRequest> &faults,
                            const std::string &help) {
  return command
      ->add_option_function<std::vector<std::string>>(
          "--fault",
          [&faults](const std::vector<std::string> &texts) {
            for (const std::string &text : texts) {
              std::string error;
              std::optional<FaultRequest> request = ParseFaultRequest(text, &error);
              if (!request) {
                throw CLI::ValidationError("--fault", error);
              }
              faults.push_back(std::move(*request));
            }
          },
          help)
      ->type_name("TEXT");
}

std::vector<std::string> FaultTexts(const std::vector<FaultRequest> &faults) {
  std::vector<std::string> texts;
  for (const FaultRequest &fault : faults) {
    texts.push_back(FaultRequestText(fault));
  }
  return texts;
}

std::string FaultShowsInSomeBoot(const FaultRequest &fault) {
  const FaultKnob *knob = FaultRegistry::Get().Find(fault.name);
  if (knob != nullptr && knob->scope.in_boot) {
    return "";
  }
  return FaultRegistry::Get().Refusal(fault, ScenarioConfig{}).value_or("");
}

namespace {

// A word as a POSIX shell reads it back: quoted unless it needs no quotes.
std::string ShellWord(const std::string &word) {
  if (!word.empty() && word.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                              "0123456789-_./=:,+@%") == std::string::npos) {
    return word;
  }
  std::string quoted = "'";
  for (char c : word) {
    quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  }
  return quoted + "'";
}

}  // namespace

std::vector<std::string> ReplayArgs(const ScenarioConfig &config) {
  std::vector<std::string> args = {"--tpm",       std::string(TpmChoiceNames().Name(config.family)),
                                   "--interface", std::string(InterfaceNames().Name(config.interface)),
                                   "--boot-mode", BootModeText(config.boot_mode),
                                   "--tpm-state", std::string(StartStateNames().Name(config.state))};
  auto add = [&args](const char *option, const std::string &value) {
    args.emplace_back(option);
    args.push_back(value);
  };
  const ScenarioConfig defaults;
  if (config.setup_activation != defaults.setup_activation) {
    add("--setup-activation", std::to_string(config.setup_activation));
  }
  if (config.wait_bypass != defaults.wait_bypass) {
    add("--wait-bypass", std::to_string(config.wait_bypass));
  }
  if (config.access) {
    char text[8];
    std::snprintf(text, sizeof(text), "0x%02x", *config.access);
    add("--access", text);
  }
  if (config.establishment) {
    args.emplace_back("--establishment");
  }
  for (const FaultRequest &fault : config.faults) {
    add("--fault", FaultRequestText(fault));
  }
  if (config.bus_latency_ns != defaults.bus_latency_ns) {
    add("--bus-latency-ns", std::to_string(config.bus_latency_ns));
  }
  if (config.timing != defaults.timing) {
    add("--timing", std::string(TimingNames().Name(config.timing)));
  }
  if (config.time != defaults.time) {
    add("--time", std::string(TimeModeNames().Name(config.time)));
  }
  if (config.engine != defaults.engine) {
    add("--engine", std::string(EngineNames().Name(config.engine)));
  }
  if (!config.tpm_state_dir.empty()) {
    add("--tpm-state-dir", config.tpm_state_dir);
  }
  return args;
}

std::string ShellLine(const std::vector<std::string> &args) {
  std::string line;
  for (const std::string &arg : args) {
    line.append(line.empty() ? "" : " ").append(ShellWord(arg));
  }
  return line;
}

std::string ReplayLine(const std::vector<std::string> &replay_args) {
  return "zulsim boot " + ShellLine(replay_args);
}

std::string ReplayCommand(const ScenarioConfig &config) { return ReplayLine(ReplayArgs(config)); }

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
