// The module's whole job, booted end to end on the simulated platform: the
// Foundation, the variables, a FIFO, CRB or PTT device model, and a real TPM
// engine behind it (libtpms in this process, and swtpm in a process of its
// own). Each case checks the outcome against the engine's own state afterwards.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/Scenario.h"
#include "tests/support/CommandNames.h"
#include "tests/support/FaultRequests.h"
#include "tools/zulsim/ScenarioOptions.h"

namespace {

using ::testing::ElementsAreArray;
using zulsim::BootReport;
using zulsim::EngineKind;
using zulsim::ScenarioConfig;
using zulsim::TpmFamily;
using zulsim::TpmInterface;
using zulsim::TpmStartState;

constexpr TpmInterface kInterfaces[] = {TpmInterface::kFifo, TpmInterface::kCrb,
                                        TpmInterface::kPtt};
// The engines that run a real TPM implementation.
constexpr EngineKind kRealEngines[] = {EngineKind::kLibtpms, EngineKind::kSwtpm};

// The error messages of the startup sequences, by the line number they carry.
std::vector<int> StartupMessageLines(const BootReport &report) {
  std::vector<int> lines;
  for (const auto &message : report.messages) {
    const std::string &text = message.text;
    if (text.rfind("[", 0) != 0 || text.find("No TPM") != std::string::npos) {
      continue;
    }
    size_t open = text.find('[', text.rfind("[ZulTxtTcgPeim]", 0) == 0 ? 1 : 0);
    lines.push_back(std::stoi(text.substr(open + 1)));
  }
  return lines;
}

std::vector<std::string> CommandNames(const BootReport &report) {
  std::vector<std::string> names;
  for (const auto &command : report.commands) {
    names.push_back(command.name);
  }
  return names;
}

struct StartupCase {
  const char *name;
  TpmFamily family;
  EFI_BOOT_MODE boot_mode;
  TpmStartState state;
  std::vector<std::string> faults;
  std::vector<std::string> commands;  // in the order the module sent them
  std::vector<int> message_lines;
  bool ppi;
  bool tpm_started;
};

void PrintTo(const StartupCase &c, std::ostream *os) { *os << c.name; }

using zultest::kClear12;
using zultest::kClear20;
using zultest::kPcrRead12;
using zultest::kPcrRead20;
using zultest::kState12;
using zultest::kState20;

const StartupCase kStartupCases[] = {
    {"Tpm20AlreadyStarted", TpmFamily::kTpm20, 0, TpmStartState::kStarted, {},
     {kPcrRead20}, {}, true, true},
    {"Tpm20FreshNormalBoot", TpmFamily::kTpm20, 0, TpmStartState::kFresh, {},
     {kPcrRead20, kClear20}, {122}, true, true},
    {"Tpm20ResumeWithSavedState", TpmFamily::kTpm20, 0x11, TpmStartState::kS3Saved, {},
     {kPcrRead20, kState20}, {122}, true, true},
    // The STATE form fails without a saved state; CLEAR is never tried, and the
    // TPM 1.2 sequence meets a TPM 2.0 part.
    {"Tpm20ResumeWithoutSavedState", TpmFamily::kTpm20, 0x11, TpmStartState::kS3Lost, {},
     {kPcrRead20, kState20, kPcrRead12, kState12}, {122, 167, 199, 241}, false, false},
    {"Tpm12FreshNormalBoot", TpmFamily::kTpm12, 0, TpmStartState::kFresh, {},
     {kPcrRead20, kClear20, kPcrRead12, kClear12}, {122, 167, 199}, true, true},
    {"Tpm12ResumeWithSavedState", TpmFamily::kTpm12, 0x11, TpmStartState::kS3Saved, {},
     {kPcrRead20, kState20, kPcrRead12, kState12}, {122, 167, 199}, true, true},
    {"Tpm12AlreadyStarted", TpmFamily::kTpm12, 0, TpmStartState::kStarted, {},
     {kPcrRead20, kClear20, kPcrRead12}, {122, 167}, true, true},
    {"Tpm12ResumeWithoutSavedState", TpmFamily::kTpm12, 0x11, TpmStartState::kS3Lost, {},
     {kPcrRead20, kState20, kPcrRead12, kState12}, {122, 167, 199, 241}, false, false},
    {"Tpm20RefusesEverything", TpmFamily::kTpm20, 0, TpmStartState::kFailed, {},
     {kPcrRead20, kClear20, kPcrRead12, kClear12}, {122, 167, 199, 241}, false, false},
    {"Tpm12RefusesEverything", TpmFamily::kTpm12, 0, TpmStartState::kFailed, {},
     {kPcrRead20, kClear20, kPcrRead12, kClear12}, {122, 167, 199, 241}, false, false},
    // The install fails after a good TPM 2.0 Startup: the TPM 1.2 sequence
    // then runs against the same, now started, TPM 2.0 part.
    {"InstallFailsAfterTpm20Startup", TpmFamily::kTpm20, 0, TpmStartState::kFresh,
     {"pei.install-ppi"}, {kPcrRead20, kClear20, kPcrRead12, kClear12}, {122, 176, 199, 241},
     false, true},
    // The install status is ignored when the probe found the TPM running.
    {"InstallFailsForAStartedTpm", TpmFamily::kTpm20, 0, TpmStartState::kStarted,
     {"pei.install-ppi"}, {kPcrRead20}, {}, false, true},
    {"GetBootModeFails", TpmFamily::kTpm20, 0, TpmStartState::kFresh, {"pei.get-boot-mode"},
     {}, {}, false, false},
};

class StartupSequencing
    : public ::testing::TestWithParam<std::tuple<StartupCase, TpmInterface, EngineKind>> {};

TEST_P(StartupSequencing, SendsWhatTheBootNeedsAndAnnouncesOnlyARunningTpm) {
  const StartupCase &c = std::get<0>(GetParam());
  ScenarioConfig config;
  config.family = c.family;
  config.interface = std::get<1>(GetParam());
  config.engine = std::get<2>(GetParam());
  config.boot_mode = c.boot_mode;
  config.state = c.state;
  config.faults = faulttest::Requests(c.faults);
  BootReport report = zulsim::RunBoot(config);
  SCOPED_TRACE(zulsim::tool::ReplayCommand(config));
  EXPECT_EQ(report.entry_status, EFI_SUCCESS);
  EXPECT_TRUE(report.notify_ran);
  EXPECT_THAT(CommandNames(report), ElementsAreArray(c.commands));
  EXPECT_THAT(StartupMessageLines(report), ElementsAreArray(c.message_lines));
  EXPECT_EQ(report.skip_tpm_startup_ppi, c.ppi);
  EXPECT_EQ(report.tpm_started, c.tpm_started);
  EXPECT_THAT(report.violations, ::testing::IsEmpty());
}

// TPM 1.2 parts use the FIFO interface; over CRB every TPM 1.2 response
// (tag 0x00C4) is refused by the transport, which the next test shows. Each
// case runs on each engine that can reach its TPM state (swtpm cannot put a
// TPM 2.0 into failure mode).
std::vector<std::tuple<StartupCase, TpmInterface, EngineKind>> RealisticPairs() {
  std::vector<std::tuple<StartupCase, TpmInterface, EngineKind>> pairs;
  for (const StartupCase &c : kStartupCases) {
    for (TpmInterface interface : kInterfaces) {
      for (EngineKind engine : kRealEngines) {
        ScenarioConfig config;
        config.family = c.family;
        config.state = c.state;
        config.engine = engine;
        if ((c.family == TpmFamily::kTpm20 || interface == TpmInterface::kFifo) &&
            !zulsim::ConfigRefusal(config)) {
          pairs.emplace_back(c, interface, engine);
        }
      }
    }
  }
  return pairs;
}

INSTANTIATE_TEST_SUITE_P(
    EveryInterface, StartupSequencing, ::testing::ValuesIn(RealisticPairs()),
    [](const auto &param) {
      return std::string(std::get<0>(param.param).name) + "_" +
             std::string(zulsim::InterfaceNames().Name(std::get<1>(param.param))) + "_" +
             std::string(zulsim::EngineNames().Name(std::get<2>(param.param)));
    });

TEST(StartupSequencing, Tpm12OverCrbNeverSucceedsBecauseItsResponseTagIsRefused) {
  for (TpmInterface interface : {TpmInterface::kCrb, TpmInterface::kPtt}) {
    ScenarioConfig config;
    config.family = TpmFamily::kTpm12;
    config.interface = interface;
    config.state = TpmStartState::kStarted;
    BootReport report = zulsim::RunBoot(config);
    SCOPED_TRACE(zulsim::tool::ReplayCommand(config));
    ASSERT_EQ(report.commands.size(), 4u);
    EXPECT_EQ(report.commands[2].response_code, 0u);  // the TPM answered the probe ...
    EXPECT_TRUE(report.commands[2].transport_failed);  // ... but the transport refused it
    EXPECT_FALSE(report.skip_tpm_startup_ppi);
    EXPECT_THAT(StartupMessageLines(report), ElementsAreArray({122, 167, 199, 241}));
    EXPECT_THAT(report.violations, ::testing::IsEmpty());
  }
}

TEST(StartupSequencing, ModuleMessagesAreFormattedInFull) {
  ScenarioConfig config;
  config.family = TpmFamily::kTpm12;
  config.interface = TpmInterface::kFifo;
  BootReport report = zulsim::RunBoot(config);
  std::vector<std::string> errors;
  for (const auto &message : report.messages) {
    if (message.text.rfind("[", 0) == 0) {
      errors.push_back(message.text);
    }
  }
  EXPECT_THAT(errors, ElementsAreArray({
                          "[122]: The TPM20 device did not execute Startup.\r\n",
                          "[167]: Tpm might: (1): TPM 1.2, (2): TPM2 have already startup\r\n",
                          "[199]: The TPM12 devic did not execute Startup.\r\n",
                      }));
}

TEST(StartupSequencing, NoTpmAtTheWindowRegistersNothing) {
  ScenarioConfig config;
  config.family.reset();
  BootReport report = zulsim::RunBoot(config);
  EXPECT_FALSE(report.notify_registered);
  EXPECT_TRUE(report.commands.empty());
  ASSERT_EQ(report.messages.size(), 1u);
  EXPECT_EQ(report.messages[0].text, "[346] No TPM Device Detected\r\n ");
  EXPECT_THAT(report.violations, ::testing::IsEmpty());
}

TEST(StartupSequencing, EstablishmentSetKeepsTheModuleOutUnlessTheWaitIsBypassed) {
  ScenarioConfig config;
  config.establishment = true;
  BootReport report = zulsim::RunBoot(config);
  EXPECT_FALSE(report.notify_registered);
  EXPECT_FALSE(report.tpm_started);
  config.wait_bypass = 1;
  report = zulsim::RunBoot(config);
  EXPECT_TRUE(report.skip_tpm_startup_ppi);
  EXPECT_TRUE(report.tpm_started);
}

// Every combination of family, interface, boot mode and TPM state keeps the
// invariants users rely on, on each engine that can reach the state.
class StartupMatrix : public ::testing::TestWithParam<EngineKind> {};

TEST_P(StartupMatrix, InvariantsHoldEverywhere) {
  const TpmFamily families[] = {TpmFamily::kTpm20, TpmFamily::kTpm12};
  const EFI_BOOT_MODE modes[] = {0, 0x11};
  const TpmStartState states[] = {TpmStartState::kFresh, TpmStartState::kStarted,
                                  TpmStartState::kS3Saved, TpmStartState::kS3Lost,
                                  TpmStartState::kFailed};
  for (TpmFamily family : families) {
    for (TpmInterface interface : kInterfaces) {
      for (EFI_BOOT_MODE mode : modes) {
        for (TpmStartState state : states) {
          ScenarioConfig config;
          config.family = family;
          config.interface = interface;
          config.boot_mode = mode;
          config.state = state;
          config.engine = GetParam();
          if (zulsim::ConfigRefusal(config)) {
            continue;
          }
          BootReport report = zulsim::RunBoot(config);
          EXPECT_THAT(report.violations, ::testing::IsEmpty()) << zulsim::tool::ReplayCommand(config);
          // A TPM that can be started in the form the boot needs ends started.
          const bool reachable = family == TpmFamily::kTpm20 || interface == TpmInterface::kFifo;
          const bool startable = reachable && (state == TpmStartState::kStarted ||
                                               (mode == 0x11 ? state == TpmStartState::kS3Saved
                                                             : state != TpmStartState::kFailed));
          EXPECT_EQ(report.skip_tpm_startup_ppi, startable) << zulsim::tool::ReplayCommand(config);
        }
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(EachEngine, StartupMatrix, ::testing::ValuesIn(kRealEngines),
                         [](const auto &param) {
                           return std::string(zulsim::EngineNames().Name(param.param));
                         });

}  // namespace

namespace {

// Cases the fault soak found, kept so that they stay fixed.
TEST(SoakRegressions, AStateSavedForOneBootDoesNotLeakIntoTheNext) {
  // The engine is shared between boots; a TPM 1.2 asked to fail after a boot
  // that saved state used to accept Startup(ST_STATE) instead.
  ScenarioConfig saved;
  saved.family = TpmFamily::kTpm12;
  saved.interface = TpmInterface::kFifo;
  saved.boot_mode = BOOT_ON_S3_RESUME;
  saved.state = TpmStartState::kS3Saved;
  EXPECT_TRUE(zulsim::RunBoot(saved).skip_tpm_startup_ppi);
  ScenarioConfig lost = saved;
  lost.state = TpmStartState::kS3Lost;
  BootReport report = zulsim::RunBoot(lost);
  EXPECT_FALSE(report.skip_tpm_startup_ppi);
  EXPECT_FALSE(report.tpm_started);
  ScenarioConfig failed = saved;
  failed.state = TpmStartState::kFailed;
  EXPECT_FALSE(zulsim::RunBoot(failed).tpm_started);
}

TEST(SoakRegressions, AReleaseFailureAfterAGoodProbeCountsAsAFailedProbe) {
  ScenarioConfig config;
  config.interface = TpmInterface::kFifo;
  config.state = TpmStartState::kStarted;
  config.faults = faulttest::Requests({"fifo.relinquish-ignored"});
  BootReport report = zulsim::RunBoot(config);
  ASSERT_GE(report.commands.size(), 2u);
  EXPECT_EQ(report.commands[0].response_code, 0u);
  EXPECT_TRUE(report.commands[0].transport_failed);
  EXPECT_EQ(report.commands[1].name, "TPM2_Startup(SU_CLEAR)");
  EXPECT_EQ(report.commands[1].response_code, 0x100u);  // the started TPM refuses it
  EXPECT_THAT(report.violations, ::testing::IsEmpty());
}

TEST(SoakRegressions, AStuckDataAvailAfterAShortResponseForgesNoSuccess) {
  // After a 6-byte response the stuck dataAvail lets the module read on; an
  // empty FIFO reads 0xFF, so the bytes it takes cannot claim response code 0.
  // The model once answered 0x00 here and the failed TPM looked started.
  ScenarioConfig config;
  config.family = TpmFamily::kTpm20;
  config.interface = TpmInterface::kFifo;
  config.state = TpmStartState::kFailed;
  config.wait_bypass = 1;
  config.faults = faulttest::Requests({"fifo.response-short", "fifo.data-avail-stuck@after=37ms,for=7ms"});
  BootReport report = zulsim::RunBoot(config);
  EXPECT_FALSE(report.tpm_started);
  EXPECT_FALSE(report.skip_tpm_startup_ppi);
  EXPECT_THAT(report.violations, ::testing::IsEmpty());
}

}  // namespace
