// The replay command of a boot, read back by zulsim boot's own parser: the
// spelling of each setting, and the same configuration again for every drawn
// soak boot and every matrix row (a setting without its replay spelling would
// make a failing boot impossible to replay).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/faults/FaultRegistry.h"
#include "tests/support/FaultRequests.h"
#include "tools/zulsim/BootCommand.h"
#include "tools/zulsim/Matrix.h"
#include "tools/zulsim/ScenarioOptions.h"
#include "tools/zulsim/Soak.h"

namespace zulsim::tool {
namespace {

// The first expectation shows that the four choices are spelled out even at their defaults. The
// second sets further fields and fixes the order of the options. Timing and time are left alone
// there, so neither may appear in the expected line.
TEST(ReplayCommand, NamesEveryChoiceAndOnlyTheSettingsThatDifferFromTheDefaults) {
  ScenarioConfig config;
  EXPECT_EQ(ReplayCommand(config),
            "zulsim boot --tpm 2.0 --interface crb --boot-mode normal --tpm-state fresh");
  // An empty family is spelled "none", and a boot mode given as a number comes back in
  // hexadecimal, here 0x20.
  config.family.reset();
  config.interface = TpmInterface::kPtt;
  config.boot_mode = 0x20;
  config.state = TpmStartState::kS3Lost;
  config.setup_activation = 0;
  config.wait_bypass = 7;
  config.access = 0x81;
  config.establishment = true;
  config.faults = faulttest::Requests({"pei.get-boot-mode", "ptt-status.all-ones"});
  config.bus_latency_ns = 100;
  config.engine = EngineKind::kScripted;
  EXPECT_EQ(ReplayCommand(config),
            "zulsim boot --tpm none --interface ptt --boot-mode 0x20 --tpm-state s3-lost "
            "--setup-activation 0 --wait-bypass 7 --access 0x81 --establishment "
            "--fault pei.get-boot-mode --fault ptt-status.all-ones --bus-latency-ns 100 "
            "--engine scripted");
}

// What zulsim boot makes of the replay arguments.
ScenarioConfig ReadBack(const ScenarioConfig &config) {
  // The parser holds references into options, so both live in this one scope until ToConfig has
  // read the result. A replay spelling that the parser or ToConfig refuses throws, which fails the
  // calling test.
  CLI::App app;
  BootOptions options;
  AddBootCommand(app, options);
  std::vector<std::string> args = ReplayArgs(config);
  // ReplayArgs gives the options only, so the subcommand has to be put in front before parsing.
  args.insert(args.begin(), "boot");
  std::vector<std::string> reversed(args.rbegin(), args.rend());  // CLI11 reads them from the back
  app.parse(reversed);
  return ToConfig(options);
}

// Compares field by field, so a new ScenarioConfig field needs its own line here or its loss in a
// replay goes unnoticed. The trace and wait_spans fields, which ToConfig also sets, are not
// compared.
void ExpectSameConfig(const ScenarioConfig &read, const ScenarioConfig &config) {
  EXPECT_EQ(TpmChoiceNames().Name(read.family), TpmChoiceNames().Name(config.family));
  EXPECT_EQ(read.interface, config.interface);
  EXPECT_EQ(read.boot_mode, config.boot_mode);
  EXPECT_EQ(read.state, config.state);
  EXPECT_EQ(read.setup_activation, config.setup_activation);
  EXPECT_EQ(read.wait_bypass, config.wait_bypass);
  EXPECT_EQ(read.access, config.access);
  EXPECT_EQ(read.establishment, config.establishment);
  // The texts come first because a mismatch prints them readably; the equality below then covers
  // the parsed requests themselves.
  EXPECT_EQ(FaultTexts(read.faults), FaultTexts(config.faults));
  EXPECT_TRUE(read.faults == config.faults);
  EXPECT_EQ(read.bus_latency_ns, config.bus_latency_ns);
  EXPECT_EQ(read.engine, config.engine);
  EXPECT_EQ(read.timing, config.timing);
  EXPECT_EQ(read.time, config.time);
  EXPECT_EQ(read.tpm_state_dir, config.tpm_state_dir);
}

// The seed is fixed and k picks the boot, so the scoped trace names the exact command line of a
// boot that fails to read back.
TEST(ReplayCommand, EveryDrawnSoakBootReadsBackToItsConfiguration) {
  SoakOptions options;
  options.seed = 7;
  options.max_faults = 3;
  options.faults = faulttest::Requests({"crb.start-stuck@after=500us,for=2ms"});
  size_t with_trigger = 0;
  for (uint64_t k = 0; k < 400; ++k) {
    std::vector<FaultRequest> drawn;
    const ScenarioConfig config = DrawBoot(options, k, drawn);
    SCOPED_TRACE(ReplayCommand(config));
    ExpectSameConfig(ReadBack(config), config);
    for (const FaultRequest &request : config.faults) {
      // The conditional binds more loosely than the comparison and the "or", so a request adds one
      // at most. For example, "@after=500us,for=2ms" sets a duration and counts once.
      with_trigger += request.trigger.from != FaultTrigger::From::kStart || request.trigger.for_ps ? 1 : 0;
    }
  }
  EXPECT_GT(with_trigger, 0u);  // the draws reached the trigger spellings
}

// The platform settings are given values of their own, so that their replay spellings are
// exercised and not just left out as defaults.
TEST(ReplayCommand, EveryMatrixRowReadsBackToItsConfiguration) {
  MatrixOptions options;
  options.all_combinations = true;
  options.platform.faults = faulttest::Requests({"fifo.burst-stuck-read@command=2"});
  options.platform.access = 0x81;
  options.platform.establishment = true;
  options.platform.wait_bypass = 3;
  options.platform.activation = 0;
  options.platform.latency_ns = 250;
  options.platform.timing = "slow";
  options.platform.time = "exact";
  options.platform.engine = "scripted";
  const std::vector<ScenarioConfig> configs = MatrixConfigs(options);
  ASSERT_FALSE(configs.empty());
  size_t booted = 0;
  for (const ScenarioConfig &config : configs) {
    SCOPED_TRACE(ReplayCommand(config));
    // These are the same two refusals that ToConfig turns into exceptions, so reading back a
    // refused row would throw instead of comparing.
    bool skipped = ConfigRefusal(config).has_value();
    for (const FaultRequest &fault : config.faults) {
      skipped = skipped || FaultRegistry::Get().Refusal(fault, config).has_value();
    }
    if (skipped) continue;  // the matrix skips the row: no boot, so no replay
    ExpectSameConfig(ReadBack(config), config);
    ++booted;
  }
  // Without this, a matrix whose rows were all refused would pass with nothing compared.
  EXPECT_GT(booted, 0u);
}

// A single quote cannot be escaped inside single quotes, so the word is closed, an escaped quote
// added and the quote opened again: it's becomes 'it'\''s'. A word without special characters
// stays bare.
TEST(ReplayCommand, AStateDirectoryWithASpaceIsQuotedForTheShell) {
  EXPECT_EQ(ShellLine({"--tpm-state-dir", "/tmp/my tpm", "it's"}),
            "--tpm-state-dir '/tmp/my tpm' 'it'\\''s'");
}

}  // namespace
}  // namespace zulsim::tool
