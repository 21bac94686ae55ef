// One command over CRB, through the module's own transport, against the CRB
// device model: the register traffic of a good exchange and its variations.
#include <gtest/gtest.h>

#include "ZulTxtTcgPeim/Tpm/CrbInternal.h"
#include "tests/support/CrbRig.h"

namespace {

using crbtest::Rig;
using zulsim::AccessKind;
using zulsim::BusAccess;
using zulsim::CrbConfig;

// A discrete TPM whose buffer registers read 0: locality requested, the
// buffer set up, the command written byte by byte, START, the response read
// back, goIdle; locality 0 kept.
TEST(CrbExchange, FreshPartGetsBufferSetUpAndFullCycle) {
  Rig rig;
  ASSERT_EQ(rig.Exchange(), EFI_SUCCESS);

  const std::vector<uint8_t> expected = crbtest::PcrReadResponse();
  EXPECT_EQ(rig.response_size, expected.size());
  EXPECT_TRUE(std::equal(expected.begin(), expected.end(), rig.response.begin()));
  EXPECT_EQ(rig.response[expected.size()], 0xA5);  // nothing past the response

  ASSERT_EQ(rig.engine.history().size(), 1u);
  EXPECT_EQ(rig.engine.history()[0].command, crbtest::kPcrRead);
  EXPECT_EQ(rig.engine.history()[0].locality, 0u);

  EXPECT_EQ(rig.WrittenValues(crbtest::kLocCtrl), std::vector<uint32_t>{1});
  EXPECT_EQ(rig.WrittenValues(crbtest::kReq), (std::vector<uint32_t>{crbtest::kCmdReady,
                                                                     crbtest::kGoIdle}));
  EXPECT_EQ(rig.WrittenValues(crbtest::kStart), std::vector<uint32_t>{1});
  EXPECT_TRUE(rig.model.idle());
  EXPECT_TRUE(rig.model.locality_assigned());

  // Buffer set-up: the four registers in this order, nothing else between.
  std::vector<std::pair<uint64_t, uint32_t>> setup;
  for (const BusAccess &access : rig.platform.bus().trace()) {
    if (!access.is_read() && access.address >= crbtest::kCmdSize &&
        access.address <= crbtest::kRspAddress) {
      setup.emplace_back(access.address, access.value);
    }
  }
  EXPECT_EQ(setup, (std::vector<std::pair<uint64_t, uint32_t>>{{crbtest::kCmdAddress, 0xFED40080},
                                                               {crbtest::kCmdSize, 1280},
                                                               {crbtest::kRspAddress, 0xFED40080},
                                                               {crbtest::kRspSize, 1280}}));

  // Command bytes: one 8-bit write each, ascending, all before START.
  std::vector<BusAccess> written = rig.DataAccesses(false);
  ASSERT_EQ(written.size(), crbtest::kPcrRead.size());
  for (size_t i = 0; i < written.size(); ++i) {
    EXPECT_EQ(written[i].width, 1u);
    EXPECT_EQ(written[i].address, crbtest::kData + i);
    EXPECT_EQ(written[i].value, crbtest::kPcrRead[i]);
  }
  EXPECT_LT(written.back().time_ps, rig.Writes(crbtest::kStart)[0].time_ps);

  // Response: 12 header bytes, then the whole response from its start.
  std::vector<BusAccess> read = rig.DataAccesses(true);
  ASSERT_EQ(read.size(), 12 + expected.size());
  for (size_t i = 0; i < read.size(); ++i) {
    EXPECT_EQ(read[i].width, 1u);
    EXPECT_EQ(read[i].address, crbtest::kData + (i < 12 ? i : i - 12));
  }
  EXPECT_GT(rig.Writes(crbtest::kReq).back().time_ps, read.back().time_ps);  // goIdle last
}

// Control registers move 32 bits at a time; the interface identifier is also
// read as 16 bits; nothing else in the window is touched at another width.
TEST(CrbExchange, AccessWidths) {
  Rig rig;
  ASSERT_EQ(rig.Exchange(), EFI_SUCCESS);
  size_t id16 = 0;
  for (const BusAccess &access : rig.platform.bus().trace()) {
    ASSERT_FALSE(access.stray) << zulsim::Describe(access);
    if (access.address >= crbtest::kData) {
      if (access.address < crbtest::kBase + 0x1000) {
        EXPECT_EQ(access.width, 1u) << zulsim::Describe(access);
      }
    } else if (access.width == 2) {
      EXPECT_EQ(access.address, crbtest::kInterfaceId);
      EXPECT_EQ(access.kind, AccessKind::kMmioRead);
      ++id16;
    } else {
      EXPECT_EQ(access.width, 4u) << zulsim::Describe(access);
    }
  }
  // CrbSendReceive, CrbSendCommand and CrbReceiveResponse each check the interface.
  EXPECT_EQ(id16, 3u);
}

// A platform that has set up its own buffers: no address or size register is
// written, and the addresses found are the ones used.
TEST(CrbExchange, PlatformProgrammedBuffersAreUsedAsFound) {
  CrbConfig config;
  config.buffer_size = 0xF80;
  Rig rig(config);
  rig.ProgramBuffers(0xFED40100, 0x200, 0xFED40400, 0x300);
  ASSERT_EQ(rig.Exchange(), EFI_SUCCESS);

  for (uint64_t address : {crbtest::kCmdSize, crbtest::kCmdAddress, crbtest::kRspSize,
                           crbtest::kRspAddress, crbtest::kCmdAddress + 4,
                           crbtest::kRspAddress + 4}) {
    EXPECT_TRUE(rig.Writes(address).empty()) << std::hex << address;
  }
  std::vector<BusAccess> written = rig.DataAccesses(false);
  ASSERT_FALSE(written.empty());
  EXPECT_EQ(written.front().address, 0xFED40100u);
  std::vector<BusAccess> read = rig.DataAccesses(true);
  ASSERT_FALSE(read.empty());
  EXPECT_EQ(read.front().address, 0xFED40400u);
  EXPECT_EQ(rig.response_size, 90u);
  EXPECT_EQ(rig.engine.history().at(0).command, crbtest::kPcrRead);
}

// QEMU's device: pre-programmed 0xF80-byte buffer, no idle bypass.
TEST(CrbExchange, QemuLayoutNeedsNoSetUp) {
  Rig rig(CrbConfig::Qemu());
  ASSERT_EQ(rig.Exchange(), EFI_SUCCESS);
  EXPECT_TRUE(rig.Writes(crbtest::kCmdAddress).empty());
  EXPECT_TRUE(rig.Writes(crbtest::kRspSize).empty());
  EXPECT_EQ(rig.response_size, 90u);
  // A second command on the same TPM finds it idle and goes through again.
  rig.platform.bus().ClearTrace();
  ASSERT_EQ(rig.Exchange(), EFI_SUCCESS);
  EXPECT_EQ(rig.WrittenValues(crbtest::kReq), (std::vector<uint32_t>{crbtest::kCmdReady,
                                                                     crbtest::kGoIdle}));
  EXPECT_TRUE(rig.Writes(crbtest::kLocCtrl).empty());  // locality 0 was kept
  EXPECT_EQ(rig.engine.history().size(), 2u);
}

// The idle/ready cycle before a command, with and without idle bypass.
struct CycleCase {
  const char *name;
  bool idle_bypass;
  bool ready_at_start;
  std::vector<uint32_t> requests;  // values written to TPM_CRB_CTRL_REQ_0, in order
};

class CrbIdleReadyCycle : public ::testing::TestWithParam<CycleCase> {};

TEST_P(CrbIdleReadyCycle, RequestsFollowTheTpmState) {
  CrbConfig config;
  config.idle_bypass = GetParam().idle_bypass;
  config.ready_at_reset = GetParam().ready_at_start;
  config.locality_assigned_at_reset = true;
  Rig rig(config);
  ASSERT_EQ(rig.Exchange(), EFI_SUCCESS);
  EXPECT_EQ(rig.WrittenValues(crbtest::kReq), GetParam().requests);
  EXPECT_TRUE(rig.model.idle());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CrbIdleReadyCycle,
    ::testing::Values(
        // Without bypass a ready TPM is sent through idle before cmdReady.
        CycleCase{"NoBypassReady", false, true, {crbtest::kGoIdle, crbtest::kCmdReady, crbtest::kGoIdle}},
        // Without bypass an idle TPM gets no goIdle first, but cmdReady.
        CycleCase{"NoBypassIdle", false, false, {crbtest::kCmdReady, crbtest::kGoIdle}},
        // With bypass a ready TPM gets cmdReady straight away.
        CycleCase{"BypassReady", true, true, {crbtest::kCmdReady, crbtest::kGoIdle}},
        CycleCase{"BypassIdle", true, false, {crbtest::kCmdReady, crbtest::kGoIdle}}),
    [](const ::testing::TestParamInfo<CycleCase> &info) { return std::string(info.param.name); });

// A TPM slow to act: the module keeps requesting and waiting in 50 us steps.
TEST(CrbExchange, SlowTpmIsWaitedFor) {
  CrbConfig config;
  config.grant_ps = 120'000'000;  // 120 us
  config.ready_ps = 120'000'000;
  config.idle_ps = 120'000'000;
  Rig rig(config);
  rig.engine.Answer(crbtest::kPcrReadCode, crbtest::ResponseOfSize(20), 300'000'000);
  ASSERT_EQ(rig.Exchange(), EFI_SUCCESS);
  EXPECT_EQ(rig.response_size, 20u);
  EXPECT_EQ(rig.Writes(crbtest::kLocCtrl).size(), 3u);
  EXPECT_GE(rig.Writes(crbtest::kReq).size(), 4u);
  // START was polled until the 300 us of execution had passed.
  EXPECT_GE(rig.Reads(crbtest::kStart), 6u);
}

// START already 0 when a wait begins: no stall at all.
TEST(CrbWaitStartClear, StartAlreadyClearMeansNoStall) {
  Rig rig;
  EXPECT_EQ(CrbWaitStartClear(), EFI_SUCCESS);
  EXPECT_EQ(rig.Stalls(), 0u);
  EXPECT_EQ(rig.Reads(crbtest::kStart), 1u);
}

// An exchange with a TPM that executes instantly stalls for nothing but the
// one START poll it has to make: none.
TEST(CrbExchange, InstantTpmNeedsNoStall) {
  CrbConfig config;
  config.locality_assigned_at_reset = true;
  config.ready_at_reset = false;
  config.idle_bypass = true;
  Rig rig(config);
  ASSERT_EQ(rig.Exchange(), EFI_SUCCESS);
  // cmdReady and goIdle each wait one step; START never does.
  EXPECT_EQ(rig.Stalls(), 2u);
  EXPECT_EQ(rig.Reads(crbtest::kStart), 2u);
}

// With tpmSts (fatal error) set, the idle state reads as an error: goIdle is
// written once and counts as done after one step; cmdReady only waits for
// bit 0 of TPM_CRB_CTRL_REQ_0.
TEST(CrbExchange, FatalErrorStatusShortensTheIdleSteps) {
  CrbConfig config;
  config.locality_assigned_at_reset = true;
  Rig rig(config);
  rig.model.faults().tpm_sts_set = true;
  ASSERT_EQ(rig.Exchange(), EFI_SUCCESS);
  EXPECT_EQ(rig.WrittenValues(crbtest::kReq), (std::vector<uint32_t>{crbtest::kCmdReady,
                                                                     crbtest::kGoIdle}));
  EXPECT_EQ(rig.Stalls(), 2u);
}

struct CommandReadyShape {
  const char *name;
  bool fatal;
  std::vector<std::pair<AccessKind, uint64_t>> accesses;
};

class CrbCommandReadyShape : public ::testing::TestWithParam<CommandReadyShape> {};

// One iteration of the ready loop: with an error state the second status read
// (for tpmIdle) is skipped and only REQ bit 0 decides.
TEST_P(CrbCommandReadyShape, RegistersReadPerStep) {
  CrbConfig config;
  config.idle_bypass = true;  // no early exit: straight into the loop
  config.locality_assigned_at_reset = true;
  Rig rig(config);
  rig.model.faults().tpm_sts_set = GetParam().fatal;
  rig.platform.bus().ClearTrace();
  // Inside the loop only: the bypass check is the single read before it.
  ASSERT_EQ(CrbCommandReady(), EFI_SUCCESS);
  std::vector<std::pair<AccessKind, uint64_t>> seen;
  for (const BusAccess &access : rig.platform.bus().trace()) {
    seen.emplace_back(access.kind, access.address);
  }
  EXPECT_EQ(seen, GetParam().accesses);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CrbCommandReadyShape,
    ::testing::Values(
        CommandReadyShape{"Healthy",
                          false,
                          {{AccessKind::kMmioRead, crbtest::kInterfaceId},
                           {AccessKind::kMmioWrite, crbtest::kReq},
                           {AccessKind::kMmioRead, crbtest::kSts},
                           {AccessKind::kMmioRead, crbtest::kSts},
                           {AccessKind::kMmioRead, crbtest::kReq}}},
        CommandReadyShape{"FatalError",
                          true,
                          {{AccessKind::kMmioRead, crbtest::kInterfaceId},
                           {AccessKind::kMmioWrite, crbtest::kReq},
                           {AccessKind::kMmioRead, crbtest::kSts},
                           {AccessKind::kMmioRead, crbtest::kReq}}}),
    [](const ::testing::TestParamInfo<CommandReadyShape> &info) {
      return std::string(info.param.name);
    });

TEST(CrbGoIdle, FatalErrorWritesGoIdleOnceAndSucceeds) {
  CrbConfig config;
  config.locality_assigned_at_reset = true;
  config.ready_at_reset = true;
  Rig rig(config);
  rig.model.faults().tpm_sts_set = true;
  rig.model.faults().go_idle_stuck = true;  // it would never get there anyway
  EXPECT_EQ(CrbGoIdle(), EFI_SUCCESS);
  EXPECT_EQ(rig.WrittenValues(crbtest::kReq), std::vector<uint32_t>{crbtest::kGoIdle});
  EXPECT_EQ(rig.Stalls(), 1u);
}

// A TPM that already reads idle is where goIdle would take it: success, with
// no request written and no stall.
TEST(CrbGoIdle, AnInterfaceAlreadyIdleSucceedsWithoutARequest) {
  CrbConfig config;
  config.locality_assigned_at_reset = true;
  Rig rig(config);
  ASSERT_EQ(rig.model.MmioRead(zulfacts::crb::kCtrlSts, 4), zulfacts::crb::kCtrlStsTpmIdle);
  EXPECT_EQ(CrbGoIdle(), EFI_SUCCESS);
  EXPECT_EQ(rig.WrittenValues(crbtest::kReq), std::vector<uint32_t>{});
  EXPECT_EQ(rig.Stalls(), 0u);
}

}  // namespace
