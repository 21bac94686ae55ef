#include "tools/zulsim/Soak.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <map>
#include <random>
#include <stdexcept>
#include <utility>

#include "sim/Scenario.h"
#include "sim/faults/FaultRegistry.h"
#include "tools/zulsim/CommandLine.h"
#include "tools/zulsim/JsonReport.h"
#include "tools/zulsim/Junit.h"
#include "tools/zulsim/ScenarioOptions.h"
#include "tools/zulsim/Units.h"
#include "tools/zulsim/WorkerPool.h"

namespace zulsim::tool {

using nlohmann::json;

namespace {

// Picks among the first `count` entries, so `count` must be from 1 to the table's size. A plain
// remainder gives the same choice with every standard library, which std::uniform_int_distribution
// does not promise.
template <typename Value>
Value Pick(std::mt19937_64 &random, const NameTable<Value> &names, size_t count) {
  return names.entries()[random() % count].value;
}

// One of the names a filter chose, when it chose any.
const std::string &PickName(std::mt19937_64 &random, const std::vector<std::string> &chosen) {
  return chosen[random() % chosen.size()];
}

ScenarioConfig RandomConfig(std::mt19937_64 &random, const SoakOptions &options) {
  auto pick = [&](size_t n) { return static_cast<size_t>(random() % n); };
  const ConfigFilters &filters = options.filters;
  ScenarioConfig config;
  if (!filters.tpm.empty()) {
    config.family = *TpmChoiceNames().Find(PickName(random, filters.tpm));
  } else {
    config.family = Pick(random, TpmChoiceNames(), 2);  // 2.0 or 1.2 ...
    if (pick(40) == 0) {
      config.family.reset();                            // ... or, rarely, none
    }
  }
  config.interface = filters.interface.empty()
                         ? Pick(random, InterfaceNames(), InterfaceNames().entries().size())
                         : *InterfaceNames().Find(PickName(random, filters.interface));
  config.boot_mode = filters.boot_mode.empty()
                         ? Pick(random, BootModeNames(), BootModeNames().entries().size())
                         : ParseBootMode(PickName(random, filters.boot_mode), "--boot-mode");
  config.state = filters.tpm_state.empty()
                     ? Pick(random, StartStateNames(), StartStateNames().entries().size())
                     : *StartStateNames().Find(PickName(random, filters.tpm_state));
  config.engine = *EngineNames().Find(options.engine);
  config.establishment = pick(8) == 0;
  config.wait_bypass = pick(8) == 0 ? 1 : 0;
  config.setup_activation = pick(30) == 0 ? 0 : 1;
  config.bus_latency_ns = pick(4) == 0 ? 100 : 1000;
  return config;
}

}  // namespace

ScenarioConfig DrawBoot(const SoakOptions &options, uint64_t k, std::vector<FaultRequest> &drawn) {
  std::seed_seq seeds{static_cast<uint32_t>(options.seed), static_cast<uint32_t>(options.seed >> 32),
                      static_cast<uint32_t>(k), static_cast<uint32_t>(k >> 32)};
  std::mt19937_64 random(seeds);
  const FaultRegistry &registry = FaultRegistry::Get();
  for (unsigned attempt = 0;; ++attempt) {
    if (attempt == 100'000) {
      throw std::runtime_error("soak: no configuration the filters choose " +
                               std::string(options.allow_clean
                                               ? "can boot with --engine " + options.engine
                                               : "has a fault knob to draw (--allow-clean lets "
                                                 "boots draw none)"));
    }
    ScenarioConfig config = RandomConfig(random, options);
    if (ConfigRefusal(config)) {
      continue;  // a state the engine cannot set up
    }
    std::vector<const FaultKnob *> drawable = registry.Drawable(config);
    if (drawable.empty() && !options.allow_clean) {
      continue;  // every boot carries a fault
    }
    const unsigned most = std::min<unsigned>(options.max_faults, static_cast<unsigned>(drawable.size()));
    const unsigned count = options.allow_clean ? static_cast<unsigned>(random() % (most + 1))
                                               : 1 + static_cast<unsigned>(random() % most);
    drawn.clear();
    for (unsigned i = 0; i < count; ++i) {  // distinct knobs, each with a trigger
      const size_t chosen = i + static_cast<size_t>(random() % (drawable.size() - i));
      std::swap(drawable[i], drawable[chosen]);
      drawn.push_back(FaultRegistry::DrawRequest(*drawable[i], random));
    }
    config.faults = drawn;
    for (const FaultRequest &fault : options.faults) {
      if (!registry.Refusal(fault, config) &&
          std::find(config.faults.begin(), config.faults.end(), fault) == config.faults.end()) {
        config.faults.push_back(fault);
      }
    }
    return config;
  }
}

namespace {

// What the soak keeps of one boot; JSON only on the pipe from a worker process.
struct SoakBoot {
  std::vector<std::string> replay_args;  // ReplayArgs
  std::vector<std::string> faults;       // every request the boot carried, as spelled
  std::vector<std::string> drawn;        // the knobs drawn for it, whatever their trigger
  double virtual_us = 0;
  std::vector<Violation> violations;

  json ToJson() const {
    return {{"replay_args", replay_args}, {"faults", faults},
            {"drawn", drawn},             {"virtual_us", virtual_us},
            {"violations", tool::ToJson(violations)}};
  }
  static SoakBoot FromJson(const json &boot) {
    return {boot.at("replay_args").get<std::vector<std::string>>(),
            boot.at("faults").get<std::vector<std::string>>(),
            boot.at("drawn").get<std::vector<std::string>>(), boot.at("virtual_us").get<double>(),
            ViolationsFromJson(boot.at("violations"))};
  }
};

SoakBoot RunSoakBoot(const SoakOptions &options, uint64_t k) {
  std::vector<FaultRequest> drawn;
  const ScenarioConfig config = DrawBoot(options, k, drawn);
  const BootReport report = RunBoot(config);
  SoakBoot boot{ReplayArgs(config), FaultTexts(config.faults), {}, Us(report.virtual_ps),
                report.violations};
  for (const FaultRequest &request : drawn) {
    boot.drawn.push_back(request.name);
  }
  return boot;
}

// Every knob a soak can draw, for the counts.
std::vector<std::string> DrawableKnobs() {
  std::vector<std::string> names;
  for (const FaultKnobGroup &group : FaultRegistry::Get().groups()) {
    for (const FaultKnob &knob : group.knobs) {
      // Knobs that break an invariant by design are left out, because a soak switches them on only
      // through --fault.
      if (knob.scope.in_boot && !knob.breaks_invariants) {
        names.emplace_back(knob.name);
      }
    }
  }
  return names;
}

}  // namespace

CLI::App *AddSoakCommand(CLI::App &app, SoakOptions &options) {
  CLI::App *soak = app.add_subcommand(
      "soak",
      "Boot many times with random configurations, each with fault knobs drawn from those that "
      "apply to it; check the invariants");
  AddNumber(soak, "--seed", options.seed, 0, UINT64_MAX,
            "Seed of the random draws (runs are reproducible)");
  AddNumber(soak, "--boots", options.boots, 1, 100'000'000, "How many boots");
  AddNumber(soak, "--max-faults", options.max_faults, 1, 8, "Most fault knobs drawn for one boot");
  AddFilterOptions(soak, options.filters, {"2.0", "1.2", "none"});
  soak->add_option("--engine", options.engine, "TPM engine: " + EngineNames().Describe())
      ->check(CLI::IsMember(EngineNames().Names()))
      ->capture_default_str();
  soak->add_flag("--allow-clean", options.allow_clean,
                 "Let a boot draw no knob at all (otherwise each draws at least one)");
  AddFaultOption(soak, options.faults,
                 "Also switch this knob on in every boot it applies to (repeatable; see "
                 "zulsim boot --help). Knobs that break an invariant are drawn only so");
  soak->add_option_function<std::string>(
          "--shard",
          [&options](const std::string &text) {
            ParseShard(text, "--shard");  // a bad one is refused as it is parsed
            options.shard = text;
          },
          "Run only shard I of N: the boots k with k % N == I, each drawn as in the whole soak "
          "(zulsim merge joins the shards' reports into the whole soak's)")
      ->type_name("I/N");
  AddBatchOptions(soak, options.batch, "boot");
  soak->footer(HelpFooter("  zulsim soak --seed 7 --boots 2000\n"
                          "  zulsim soak --boots 20000 --jobs 8 --junit soak.xml\n"
                          "  zulsim soak --interface fifo --boot-mode s3 --engine swtpm --boots 200\n"
                          "  zulsim soak --fault tpm.reset-after-boot --boots 10   # exits 1\n"
                          "  zulsim soak --boots 20000 --shard 0/3 --json > shard0.json   # and "
                          "1/3, 2/3\n"));
  return soak;
}

namespace {

// What the draws choose from, as the filters name it (empty lists: everything).
json FiltersJson(const ConfigFilters &filters) {
  return {{"tpm", filters.tpm},
          {"interface", filters.interface},
          {"boot_mode", filters.boot_mode},
          {"tpm_state", filters.tpm_state}};
}

// The soak's settings in its JUnit file, which zulsim merge compares.
JunitProperties SoakProperties(const SoakOptions &options) {
  std::string faults;
  for (const std::string &fault : FaultTexts(options.faults)) {
    faults += (faults.empty() ? "" : " ") + fault;
  }
  JunitProperties properties = {{"seed", std::to_string(options.seed)},
                                {"boots", std::to_string(options.boots)},
                                {"max_faults", std::to_string(options.max_faults)},
                                {"allow_clean", options.allow_clean ? "true" : "false"},
                                {"engine", options.engine},
                                {"filters", FiltersJson(options.filters).dump()},
                                {"faults", faults}};
  if (!options.shard.empty()) {
    const Shard shard = ParseShard(options.shard, "--shard");
    properties.emplace_back("shard",
                            std::to_string(shard.index) + "/" + std::to_string(shard.count));
  }
  return properties;
}

}  // namespace

namespace {

// A boot that broke an invariant, as the report lists it.
struct SoakFailure {
  std::vector<Violation> violations;
  std::string replay;  // ReplayLine
};

// What the soak counts over its boots, as they come back.
struct SoakTally {
  std::map<std::string, uint64_t> plans;   // fault plan -> boots
  std::map<std::string, uint64_t> drawn;   // knob -> boots that drew it
  std::map<std::string, uint64_t> forced;  // --fault knob -> boots it applied to
  uint64_t clean = 0;
  uint64_t received = 0;
  std::map<uint64_t, SoakFailure> failures;  // by boot
  std::vector<JunitCase> cases;

  SoakTally(const SoakOptions &options, uint64_t boots)
      : cases(options.batch.junit.empty() ? 0 : boots) {
    for (const std::string &name : DrawableKnobs()) {
      drawn[name] = 0;
    }
    for (const std::string &name : FaultTexts(options.faults)) {
      forced[name] = 0;
    }
  }

  // Boot k, the shard's j-th, as its worker reported it.
  void Add(const SoakOptions &options, uint64_t boots, uint64_t j, uint64_t k, const SoakBoot &boot) {
    std::vector<std::string> faults = boot.faults;
    std::sort(faults.begin(), faults.end());
    std::string plan;
    for (const std::string &fault : faults) {
      plan += (plan.empty() ? "" : "+") + fault;
    }
    for (auto &[fault, count] : forced) {
      count += std::find(faults.begin(), faults.end(), fault) != faults.end() ? 1 : 0;
    }
    ++plans[plan.empty() ? "(none)" : plan];
    clean += faults.empty() ? 1 : 0;
    for (const std::string &knob : boot.drawn) {
      ++drawn[knob];
    }
    const std::string options_line = ShellLine(boot.replay_args);
    const std::string replay = ReplayLine(boot.replay_args);
    if (!boot.violations.empty()) {
      failures[k] = {boot.violations, replay};
    }
    if (!cases.empty()) {
      JunitCase &c = cases[j];
      c.name = "boot " + std::to_string(k) + ": " + options_line;
      SetFailure(c, boot.violations, replay);
      c.time_us = static_cast<uint64_t>(boot.virtual_us + 0.5);
    }
    if (++received % 500 == 0 && !options.batch.json) {
      std::fprintf(stderr, "zulsim soak: %llu/%llu boots, %zu broke an invariant\n",
                   static_cast<unsigned long long>(received),
                   static_cast<unsigned long long>(boots), failures.size());
    }
  }
};

void PrintSoakJson(const SoakOptions &options, const Shard &shard, uint64_t boots,
                   const SoakTally &tally, double wall) {
  json failure_list = json::array();
  for (const auto &[boot, failure] : tally.failures) {
    failure_list.push_back(
        {{"boot", boot}, {"violations", ToJson(failure.violations)}, {"replay", failure.replay}});
  }
  json document = {{"schema_version", kSchemaVersion},
                   {"kind", "soak"},
                   {"seed", options.seed},
                   {"boots", options.boots},
                   {"max_faults", options.max_faults},
                   {"allow_clean", options.allow_clean},
                   {"engine", options.engine},
                   {"filters", FiltersJson(options.filters)},
                   {"clean_boots", tally.clean},
                   {"fault_plans", tally.plans.size()},
                   {"plans", tally.plans},
                   {"knobs_drawn", tally.drawn},
                   {"forced_faults", tally.forced},
                   {"broken_boots", tally.failures.size()},
                   {"failures", failure_list}};
  if (!options.shard.empty()) {
    document["shard"] = {{"index", shard.index}, {"count", shard.count}, {"boots_run", boots}};
  }
  if (options.batch.wall_time) {
    document["wall_seconds"] = wall;
  }
  std::cout << document.dump(2) << "\n";
}

void PrintSoakText(const SoakOptions &options, const Shard &shard, uint64_t boots,
                   const SoakTally &tally, double wall) {
  std::printf("soak: seed %llu, ", static_cast<unsigned long long>(options.seed));
  if (!options.shard.empty()) {
    std::printf("shard %u/%u: %llu of ", shard.index, shard.count,
                static_cast<unsigned long long>(boots));
  }
  std::printf("%llu boots (%llu without a fault), %zu distinct fault plans, "
              "%zu broke an invariant",
              static_cast<unsigned long long>(options.boots),
              static_cast<unsigned long long>(tally.clean), tally.plans.size(),
              tally.failures.size());
  if (options.batch.wall_time) {
    std::printf(", %.1f s wall time", wall);
  }
  std::printf("\nknobs drawn (boots):\n");
  for (const auto &[name, count] : tally.drawn) {
    std::printf("  %-36s %llu\n", name.c_str(), static_cast<unsigned long long>(count));
  }
  for (const auto &[name, count] : tally.forced) {
    std::printf("forced %s: in %llu boots it applies to\n", name.c_str(),
                static_cast<unsigned long long>(count));
  }
  for (const auto &[boot, failure] : tally.failures) {
    for (const Violation &violation : failure.violations) {
      std::printf("boot %llu broke %s: %s\n", static_cast<unsigned long long>(boot),
                  std::string(violation.id).c_str(), violation.message.c_str());
    }
    std::printf("  replay: %s\n", failure.replay.c_str());
  }
}

}  // namespace

int RunSoak(const SoakOptions &options, const std::vector<std::string> &args) {
  for (const FaultRequest &fault : options.faults) {
    if (std::string refusal = FaultShowsInSomeBoot(fault); !refusal.empty()) {
      throw CLI::ValidationError("--fault", refusal);
    }
  }
  for (const std::string &mode : options.filters.boot_mode) {
    (void)ParseBootMode(mode, "--boot-mode");  // refused before any boot
  }
  // A shard's boots, numbered j here: boot k = index + j * count of the whole soak.
  const Shard shard = options.shard.empty() ? Shard{} : ParseShard(options.shard, "--shard");
  const uint64_t boots = ShardTasks(options.boots, shard);
  auto boot_of = [&shard](uint64_t j) { return shard.index + j * shard.count; };
  auto task = [&](uint64_t j) { return RunSoakBoot(options, boot_of(j)).ToJson(); };
  if (!options.batch.worker.empty()) {
    return ServeShard(boots, ParseShard(options.batch.worker), task);
  }
  if (options.batch.junit == "-") {
    ClaimStdout("--junit");
  }
  const auto started = std::chrono::steady_clock::now();
  SoakTally tally(options, boots);
  RunTasks(boots, options.batch.jobs, args, task, [&](uint64_t j, json &&boot) {
    tally.Add(options, boots, j, boot_of(j), SoakBoot::FromJson(boot));
  });
  const double wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

  if (options.batch.json) {
    PrintSoakJson(options, shard, boots, tally, wall);
  } else {
    PrintSoakText(options, shard, boots, tally, wall);
  }
  bool written = FinishStdout();
  if (!options.batch.junit.empty()) {
    written = WriteOutput(options.batch.junit,
                          JunitXml("zulsim.soak", tally.cases, SoakProperties(options))) &&
              written;
  }
  if (!written) {
    return 2;
  }
  return tally.failures.empty() ? 0 : 1;
}

}  // namespace zulsim::tool
