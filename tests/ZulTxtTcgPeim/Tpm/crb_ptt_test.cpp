// Intel PTT over CRB, and the register predicates the transport decides on.
#include <gtest/gtest.h>

#include "ZulTxtTcgPeim/Tpm/CrbInternal.h"
#include "tests/support/CrbRig.h"

namespace {

using crbtest::FixedRig;
using crbtest::Rig;
using zulsim::CrbConfig;

constexpr const char *kPttMessage = "PTT Locality already assigned";

// Whole exchanges on PTT-like parts: which locality and idle steps run, and
// how often the PTT check announces the held locality.
struct PttCase {
  const char *name;
  uint32_t ptt_status;
  EFI_BOOT_MODE boot_mode;
  bool locality_held;
  bool ready_at_start;
  size_t messages;
  size_t locality_requests;
  std::vector<uint32_t> requests;
  bool idle_after;
};

class CrbPtt : public ::testing::TestWithParam<PttCase> {};

TEST_P(CrbPtt, LocalityAndIdleSteps) {
  const PttCase &c = GetParam();
  CrbConfig config = CrbConfig::Ptt();
  config.locality_assigned_at_reset = c.locality_held;
  config.ready_at_reset = c.ready_at_start;
  Rig rig(config, c.boot_mode);
  rig.platform.ptt_status().set_value(c.ptt_status);
  ASSERT_EQ(rig.Exchange(), EFI_SUCCESS);
  EXPECT_EQ(rig.response_size, 90u);
  EXPECT_EQ(rig.Messages(kPttMessage), c.messages);
  EXPECT_EQ(rig.Writes(crbtest::kLocCtrl).size(), c.locality_requests);
  EXPECT_EQ(rig.WrittenValues(crbtest::kReq), c.requests);
  EXPECT_EQ(rig.model.idle(), c.idle_after);
}

constexpr uint32_t kPtt = 0x00070000;
constexpr uint32_t kGo = crbtest::kGoIdle;
constexpr uint32_t kReady = crbtest::kCmdReady;

INSTANTIATE_TEST_SUITE_P(
    Table, CrbPtt,
    ::testing::Values(
        // Held locality outside S3: no request, no goIdle; the message before
        // the request and at both idle steps; the PTT is left ready.
        PttCase{"HeldReadyNormalBoot", kPtt, BOOT_WITH_FULL_CONFIGURATION, true, true, 3, 0, {},
                false},
        // Idle at the start: no idle step before the command, so one message fewer.
        PttCase{"HeldIdleNormalBoot", kPtt, BOOT_WITH_FULL_CONFIGURATION, true, false, 2, 0,
                {kReady}, false},
        // S3 resume: the request is still skipped (one message), the idle
        // steps run as on any TPM.
        PttCase{"HeldReadyS3", kPtt, BOOT_ON_S3_RESUME, true, true, 1, 0, {kGo, kReady, kGo},
                true},
        PttCase{"HeldIdleS3", kPtt, BOOT_ON_S3_RESUME, true, false, 1, 0, {kReady, kGo}, true},
        // A PTT that does not hold locality 0 is asked for it like any TPM;
        // once granted, the idle step after the response counts it as held.
        PttCase{"NotHeld", kPtt, BOOT_WITH_FULL_CONFIGURATION, false, false, 1, 1, {kReady},
                false},
        // Only all three status bits make a PTT.
        PttCase{"TwoStatusBits", 0x00030000, BOOT_WITH_FULL_CONFIGURATION, true, true, 0, 0,
                {kGo, kReady, kGo}, true},
        PttCase{"NotPtt", 0, BOOT_WITH_FULL_CONFIGURATION, true, true, 0, 0, {kGo, kReady, kGo},
                true}),
    [](const ::testing::TestParamInfo<PttCase> &info) { return std::string(info.param.name); });

// The PTT left ready takes the next command as it is, again without goIdle.
TEST(CrbPttSequence, SecondCommandOnAPttLeftReady) {
  Rig rig(CrbConfig::Ptt());
  rig.platform.ptt_status().set_present(true);
  ASSERT_EQ(rig.Exchange(), EFI_SUCCESS);
  rig.engine.Answer(0x144, crbtest::ResponseOfSize(10));
  const std::vector<uint8_t> startup = {0x80, 0x01, 0x00, 0x00, 0x00, 0x0C,
                                        0x00, 0x00, 0x01, 0x44, 0x00, 0x00};
  ASSERT_EQ(rig.Exchange(startup), EFI_SUCCESS);
  EXPECT_EQ(rig.response_size, 10u);
  ASSERT_EQ(rig.engine.history().size(), 2u);
  EXPECT_EQ(rig.engine.history()[1].command, startup);
  EXPECT_TRUE(rig.Writes(crbtest::kReq).empty());
  EXPECT_EQ(rig.Messages(kPttMessage), 6u);
}

struct PttCheckCase {
  const char *name;
  uint32_t ptt_status;
  EFI_BOOT_MODE boot_mode;
  BOOLEAN for_go_idle;
  uint32_t loc_state;
  EFI_STATUS status;
  BOOLEAN assigned;
  size_t loc_state_reads;
};

class CrbPttCheck : public ::testing::TestWithParam<PttCheckCase> {};

TEST_P(CrbPttCheck, Answers) {
  const PttCheckCase &c = GetParam();
  FixedRig rig(c.boot_mode);
  rig.platform.ptt_status().set_value(c.ptt_status);
  rig.registers.Set(0x00, c.loc_state);
  BOOLEAN assigned = FALSE;
  EXPECT_EQ(PttLocalityCheck(c.for_go_idle, &assigned), c.status);
  EXPECT_EQ(assigned, c.assigned);
  size_t messages = 0;
  for (const zulsim::DebugMessage &message : rig.platform.messages()) {
    messages += message.text.find(kPttMessage) != std::string::npos;
  }
  EXPECT_EQ(messages, c.assigned ? 1u : 0u);
  size_t reads = 0;
  for (const zulsim::BusAccess &access : rig.platform.bus().trace()) {
    reads += access.address == crbtest::kLocState;
  }
  EXPECT_EQ(reads, c.loc_state_reads);
}

constexpr EFI_BOOT_MODE kNormal = BOOT_WITH_FULL_CONFIGURATION;
constexpr EFI_BOOT_MODE kS3 = BOOT_ON_S3_RESUME;

INSTANTIATE_TEST_SUITE_P(
    Table, CrbPttCheck,
    ::testing::Values(
        PttCheckCase{"Held", kPtt, kNormal, FALSE, 0x82, EFI_SUCCESS, TRUE, 1},
        // tpmRegValidSts is not consulted.
        PttCheckCase{"HeldWithoutValid", kPtt, kNormal, FALSE, 0x02, EFI_SUCCESS, TRUE, 1},
        PttCheckCase{"OtherLocality", kPtt, kNormal, FALSE, 0x86, EFI_SUCCESS, FALSE, 1},
        PttCheckCase{"NotAssigned", kPtt, kNormal, FALSE, 0x81, EFI_SUCCESS, FALSE, 1},
        PttCheckCase{"AllOnesStatus", 0xFFFFFFFF, kNormal, FALSE, 0x82, EFI_SUCCESS, TRUE, 1},
        PttCheckCase{"BitsSixteenSeventeen", 0x00030000, kNormal, FALSE, 0x82, EFI_NOT_FOUND,
                     FALSE, 0},
        PttCheckCase{"BitsSeventeenEighteen", 0x00060000, kNormal, FALSE, 0x82, EFI_NOT_FOUND,
                     FALSE, 0},
        PttCheckCase{"IdleStepNormalBoot", kPtt, kNormal, TRUE, 0x82, EFI_SUCCESS, TRUE, 1},
        PttCheckCase{"IdleStepS3", kPtt, kS3, TRUE, 0x82, EFI_SUCCESS, FALSE, 0},
        PttCheckCase{"RequestStepS3", kPtt, kS3, FALSE, 0x82, EFI_SUCCESS, TRUE, 1}),
    [](const ::testing::TestParamInfo<PttCheckCase> &info) { return std::string(info.param.name); });

struct LocStateCase {
  uint32_t value;
  BOOLEAN active;
};

class CrbLocalityZero : public ::testing::TestWithParam<LocStateCase> {};

TEST_P(CrbLocalityZero, NeedsAssignedValidAndLocalityZero) {
  FixedRig rig;
  rig.registers.Set(0x00, GetParam().value);
  EXPECT_EQ(CrbLocalityZeroActive(), GetParam().active);
}

INSTANTIATE_TEST_SUITE_P(Table, CrbLocalityZero,
                         ::testing::Values(LocStateCase{0x82, TRUE}, LocStateCase{0x83, TRUE},
                                           LocStateCase{0xFFFFFFE3, TRUE},
                                           LocStateCase{0x02, FALSE}, LocStateCase{0x80, FALSE},
                                           LocStateCase{0x86, FALSE}, LocStateCase{0x92, FALSE},
                                           LocStateCase{0xFFFFFFFF, FALSE}));

struct InterfaceCase {
  uint32_t id;
  BOOLEAN present;
  BOOLEAN idle_bypass;
};

class CrbInterface : public ::testing::TestWithParam<InterfaceCase> {};

TEST_P(CrbInterface, PresenceAndIdleBypass) {
  FixedRig rig;
  rig.registers.Set(0x30, GetParam().id);
  EXPECT_EQ(CrbInterfacePresent(), GetParam().present);
  EXPECT_EQ(CrbIdleBypassSupported(), GetParam().idle_bypass);
  // The low 16 bits first, then the whole register.
  const auto &trace = rig.platform.bus().trace();
  ASSERT_EQ(trace.size(), 3u);
  EXPECT_EQ(trace[0].width, 2u);
  EXPECT_EQ(trace[1].width, 4u);
  EXPECT_EQ(trace[0].address, crbtest::kInterfaceId);
  EXPECT_EQ(trace[1].address, crbtest::kInterfaceId);
}

INSTANTIATE_TEST_SUITE_P(
    Table, CrbInterface,
    ::testing::Values(InterfaceCase{0x00000000, FALSE, FALSE},
                      InterfaceCase{0xFFFFFFFF, FALSE, TRUE},
                      InterfaceCase{0x00025811, TRUE, FALSE},   // QEMU's tpm-crb
                      InterfaceCase{0x00025A11, TRUE, TRUE},    // with idle bypass
                      InterfaceCase{0x00021811, FALSE, FALSE},  // CapCRB clear
                      InterfaceCase{0x00004000, TRUE, FALSE},   // CapCRB alone will do
                      InterfaceCase{0xFFFF0000, FALSE, FALSE}));  // CapCRB is taken from the 16-bit read

struct IdleStateCase {
  uint32_t sts;
  CRB_IDLE_STATE state;
  size_t sts_reads;
};

class CrbIdleState : public ::testing::TestWithParam<IdleStateCase> {};

TEST_P(CrbIdleState, ErrorFirstThenIdle) {
  FixedRig rig;
  rig.registers.Set(0x44, GetParam().sts);
  EXPECT_EQ(CrbReadIdleState(), GetParam().state);
  EXPECT_EQ(rig.platform.bus().trace().size(), GetParam().sts_reads);
}

INSTANTIATE_TEST_SUITE_P(Table, CrbIdleState,
                         ::testing::Values(IdleStateCase{0, CrbStateReady, 2},
                                           IdleStateCase{2, CrbStateIdle, 2},
                                           IdleStateCase{1, CrbStateError, 1},
                                           IdleStateCase{3, CrbStateError, 1}));

}  // namespace
