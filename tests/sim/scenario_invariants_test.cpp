// The invariants judged on whole simulated boots: a failure the module cannot
// see breaks one, and a module whose wait never ends is stopped at the
// boot's ceiling with a report that says so.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ZulTxtTcgPeim/Platform/Primitives.h"
#include "facts/PlatformFacts.h"
#include "sim/Platform.h"
#include "sim/Scenario.h"

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using zulsim::BootReport;
using zulsim::EngineKind;
using zulsim::ScenarioConfig;
using zulsim::TpmInterface;

std::vector<std::string_view> Ids(const BootReport &report) {
  std::vector<std::string_view> ids;
  for (const zulsim::Violation &violation : report.violations) ids.push_back(violation.id);
  return ids;
}

TEST(EngineFaults, ATpmResetOnceTheModuleIsDoneBreaksPpiImpliesStarted) {
  for (EngineKind engine : {EngineKind::kLibtpms, EngineKind::kScripted}) {
    for (TpmInterface interface : {TpmInterface::kFifo, TpmInterface::kCrb}) {
      ScenarioConfig config;
      config.engine = engine;
      config.interface = interface;
      config.faults = {"tpm.reset-after-boot"};
      BootReport report = zulsim::RunBoot(config);
      SCOPED_TRACE(zulsim::ReplayCommand(config));
      EXPECT_TRUE(report.skip_tpm_startup_ppi);  // the module did its job ...
      EXPECT_FALSE(report.tpm_started);          // ... and the TPM lost it afterwards
      EXPECT_THAT(Ids(report), ElementsAre(zulsim::invariant::kPpiImpliesStarted));
    }
  }
}

// A double of the module that writes a POST code to port 0x80, as much
// firmware does, and reads the register just past the TPM window.
EFI_STATUS EFIAPI TouchesWhatIsNotItsOwn(EFI_PEI_FILE_HANDLE, CONST EFI_PEI_SERVICES **) {
  PortWrite8(0x80, 0x42);
  (void)RegRead32(zulfacts::kTpmWindowBase + zulfacts::kTpmWindowSize);
  return EFI_SUCCESS;
}

TEST(StrayAccesses, AreCaughtOnTheBusAndBreakNoStrayAccess) {
  ScenarioConfig config;
  config.entry_point = TouchesWhatIsNotItsOwn;
  BootReport report = zulsim::RunBoot(config);
  ASSERT_EQ(report.strays.size(), 2u);
  EXPECT_EQ(report.strays[0].address, 0x80u);
  EXPECT_EQ(report.strays[1].address, 0xFED41000u);
  EXPECT_THAT(Ids(report), ElementsAre(zulsim::invariant::kNoStrayAccess));
}

// A double of the module whose wait for the TPM never ends: it polls TPM_STS
// for a value no TPM reads, an hour of virtual time per poll.
EFI_STATUS EFIAPI WaitsForever(EFI_PEI_FILE_HANDLE, CONST EFI_PEI_SERVICES **) {
  for (;;) {
    if (RegRead8(zulfacts::TpmAddress(zulfacts::fifo::kSts)) == 0x42) {
      return EFI_SUCCESS;
    }
    zulsim::Platform::Current().clock().Advance(3600ull * 1'000'000'000'000ull);
  }
}

TEST(BootCeiling, AModuleWhoseWaitNeverEndsIsStoppedThereWithAReport) {
  ScenarioConfig config;
  config.entry_point = WaitsForever;
  BootReport report = zulsim::RunBoot(config);
  EXPECT_TRUE(report.stopped_at_ceiling);
  EXPECT_GT(report.virtual_ps, report.ceiling_ps);
  EXPECT_LT(report.virtual_ps, report.ceiling_ps + 3601ull * 1'000'000'000'000ull);
  EXPECT_THAT(Ids(report), ElementsAre(zulsim::invariant::kWithinTimeBound));
  EXPECT_THAT(report.violations[0].message, ::testing::HasSubstr("stopped at its ceiling"));
  EXPECT_FALSE(report.notify_ran);
  // The next boot of the process starts clean.
  EXPECT_THAT(zulsim::RunBoot(ScenarioConfig{}).violations, IsEmpty());
}

}  // namespace
