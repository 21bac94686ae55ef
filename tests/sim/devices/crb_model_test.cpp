// The CRB device model on its own, driven over the bus as the TCG PC Client
// Platform TPM Profile describes the register protocol.
#include <gtest/gtest.h>

#include <iterator>
#include <set>
#include <string_view>
#include <vector>

#include "tests/support/CrbRig.h"

namespace {

using crbtest::Elapse;
using crbtest::Read;
using crbtest::Rig;
using crbtest::Write;
using zulsim::CrbConfig;
using zulsim::CrbFaults;
using zulsim::CrbModel;


TEST(CrbModelRegisters, InterfaceIdentifier) {
  {
    Rig rig(CrbConfig::Qemu());
    EXPECT_EQ(Read(rig, crbtest::kInterfaceId), 0x00025811u);
    EXPECT_EQ(Read(rig, crbtest::kInterfaceId, 2), 0x5811u);
    EXPECT_EQ(Read(rig, crbtest::kInterfaceId + 4), 0x00011014u);
  }
  {
    CrbConfig config;
    config.idle_bypass = true;
    Rig rig(config);
    EXPECT_EQ(Read(rig, crbtest::kInterfaceId), 0x00025A11u);
  }
}

TEST(CrbModelRegisters, ResetValues) {
  {
    Rig rig;  // buffers not set up
    EXPECT_EQ(Read(rig, crbtest::kLocState), 0x81u);  // tpmRegValidSts, tpmEstablishment
    EXPECT_EQ(Read(rig, crbtest::kSts), 0x2u);        // idle
    for (uint64_t address : {crbtest::kCmdSize, crbtest::kCmdAddress, crbtest::kRspSize,
                             crbtest::kRspAddress}) {
      EXPECT_EQ(Read(rig, address), 0u);
    }
  }
  {
    Rig rig(CrbConfig::Qemu());
    EXPECT_EQ(Read(rig, crbtest::kCmdAddress), 0xFED40080u);
    EXPECT_EQ(Read(rig, crbtest::kCmdSize), 0xF80u);
    EXPECT_EQ(Read(rig, crbtest::kRspAddress), 0xFED40080u);
    EXPECT_EQ(Read(rig, crbtest::kRspSize), 0xF80u);
  }
  {
    Rig rig(CrbConfig::Ptt());
    EXPECT_EQ(Read(rig, crbtest::kLocState), 0x83u);  // locality 0 already assigned
    EXPECT_EQ(Read(rig, crbtest::kSts), 0x0u);        // ready
  }
  {
    CrbConfig config;
    config.establishment = false;
    config.reg_valid_after_ps = 10'000'000;
    Rig rig(config);
    EXPECT_EQ(Read(rig, crbtest::kLocState, 1), 0x00u);
    Elapse(rig, 10'000'000);
    EXPECT_EQ(Read(rig, crbtest::kLocState, 1), 0x80u);
  }
}

TEST(CrbModelProtocol, LocalityGrantAndRequestsFromItOnly) {
  CrbConfig config;
  config.grant_ps = 5'000'000;
  Rig rig(config);
  // Requests from a locality that does not hold the interface are dropped.
  Write(rig, crbtest::kReq, crbtest::kCmdReady);
  EXPECT_EQ(Read(rig, crbtest::kReq), 0u);
  EXPECT_EQ(Read(rig, crbtest::kSts), 0x2u);

  Write(rig, crbtest::kLocCtrl, 1);
  EXPECT_EQ(Read(rig, crbtest::kLocState) & 0x2, 0u);
  Elapse(rig, 5'000'000);
  EXPECT_EQ(Read(rig, crbtest::kLocState), 0x83u);
  EXPECT_EQ(Read(rig, crbtest::kBase + 0x0C), 1u);  // TPM_LOC_STS_0.Granted
  Write(rig, crbtest::kLocCtrl, 2);                 // relinquish
  EXPECT_EQ(Read(rig, crbtest::kLocState), 0x81u);
}

// Bit 0 reads 1 until the TPM has acted on cmdReady; writing it again does
// not restart the TPM's work.
TEST(CrbModelProtocol, CmdReadyBitReadsOneUntilActedUpon) {
  CrbConfig config;
  config.locality_assigned_at_reset = true;
  config.ready_ps = 100'000'000;
  config.idle_ps = 100'000'000;
  Rig rig(config);
  Write(rig, crbtest::kReq, crbtest::kCmdReady);
  EXPECT_EQ(Read(rig, crbtest::kReq), 1u);
  EXPECT_EQ(Read(rig, crbtest::kSts), 0x2u);
  Elapse(rig, 60'000'000);
  Write(rig, crbtest::kReq, crbtest::kCmdReady);
  Elapse(rig, 40'000'000);
  EXPECT_EQ(Read(rig, crbtest::kReq), 0u);
  EXPECT_EQ(Read(rig, crbtest::kSts), 0x0u);

  Write(rig, crbtest::kReq, crbtest::kGoIdle);
  EXPECT_EQ(Read(rig, crbtest::kReq), 2u);
  Elapse(rig, 100'000'000);
  EXPECT_EQ(Read(rig, crbtest::kReq), 0u);
  EXPECT_EQ(Read(rig, crbtest::kSts), 0x2u);
}

// START stays set for the engine's execution time; the response then stands
// at the response address.
TEST(CrbModelProtocol, StartStaysSetForTheExecutionTime) {
  CrbConfig config = CrbConfig::Qemu();
  config.locality_assigned_at_reset = true;
  config.ready_at_reset = true;
  Rig rig(config);
  rig.engine.Answer(crbtest::kPcrReadCode, crbtest::ResponseOfSize(16), 500'000'000);
  for (size_t i = 0; i < crbtest::kPcrRead.size(); ++i) {
    Write(rig, crbtest::kData + i, crbtest::kPcrRead[i], 1);
  }
  Write(rig, crbtest::kStart, 1);
  ASSERT_EQ(rig.engine.history().size(), 1u);
  EXPECT_EQ(rig.engine.history()[0].command, crbtest::kPcrRead);  // the header's 26 bytes
  Elapse(rig, 498'000'000);
  EXPECT_EQ(Read(rig, crbtest::kStart), 1u);  // 499 us after START, with the read's own 1 us
  Elapse(rig, 1'000'000);
  EXPECT_EQ(Read(rig, crbtest::kStart), 0u);
  const std::vector<uint8_t> expected = crbtest::ResponseOfSize(16);
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(Read(rig, crbtest::kData + i, 1), expected[i]) << i;
  }
  // A second START while the first is in flight is not a second command.
  for (size_t i = 0; i < crbtest::kPcrRead.size(); ++i) {
    Write(rig, crbtest::kData + i, crbtest::kPcrRead[i], 1);
  }
  Write(rig, crbtest::kStart, 1);
  Write(rig, crbtest::kStart, 1);
  EXPECT_EQ(rig.engine.history().size(), 2u);
}

// An idle TPM takes no command; from command completion only an idle-bypass
// TPM goes straight back to ready on cmdReady.
TEST(CrbModelProtocol, StateMachine) {
  for (bool bypass : {false, true}) {
    CrbConfig config;
    config.locality_assigned_at_reset = true;
    config.idle_bypass = bypass;
    Rig rig(config);
    Write(rig, crbtest::kStart, 1);
    EXPECT_EQ(Read(rig, crbtest::kStart), 0u);
    EXPECT_TRUE(rig.engine.history().empty());

    Write(rig, crbtest::kReq, crbtest::kCmdReady);
    Write(rig, crbtest::kStart, 1);  // completes at once: execution time 0
    EXPECT_EQ(rig.engine.history().size(), 1u);
    EXPECT_EQ(Read(rig, crbtest::kSts), 0u);  // command completion is not idle
    Write(rig, crbtest::kReq, crbtest::kCmdReady);
    EXPECT_EQ(Read(rig, crbtest::kReq), bypass ? 0u : 1u) << bypass;
    Write(rig, crbtest::kReq, crbtest::kGoIdle);  // also settles a cmdReady left pending
    EXPECT_EQ(Read(rig, crbtest::kReq), 0u);
    EXPECT_EQ(Read(rig, crbtest::kSts), 2u);
  }
}

TEST(CrbModelReset, PlatformResetRestoresRegistersAndResetsTheTpm) {
  Rig rig(CrbConfig::Qemu());
  Write(rig, crbtest::kLocCtrl, 1);
  Write(rig, crbtest::kReq, crbtest::kCmdReady);
  Write(rig, crbtest::kCmdAddress, 0xFED40200);
  Write(rig, crbtest::kData, 0x5A, 1);
  rig.model.faults().tpm_sts_set = true;
  rig.model.Reset();
  EXPECT_EQ(rig.engine.resets(), 1);
  EXPECT_EQ(Read(rig, crbtest::kLocState), 0x81u);
  EXPECT_EQ(Read(rig, crbtest::kCmdAddress), 0xFED40080u);
  EXPECT_EQ(rig.model.buffer()[0], 0u);
  EXPECT_EQ(Read(rig, crbtest::kData, 1), 0xFFu);  // idle and unassigned: not the host's
  EXPECT_EQ(Read(rig, crbtest::kSts), 0x3u);  // idle again; the fault stays
}

// Each knob switches its own fault, and only that one, on and off again.
TEST(CrbModelFaults, EachKnobSwitchesOneFault) {
  // Every field of the faults, to see which one a knob switches.
  constexpr bool CrbFaults::*kFields[] = {
      &CrbFaults::locality_never_granted,     &CrbFaults::cmd_ready_stuck,
      &CrbFaults::go_idle_stuck,              &CrbFaults::tpm_sts_set,
      &CrbFaults::start_stuck,                &CrbFaults::cmd_address_zero,
      &CrbFaults::rsp_address_zero,           &CrbFaults::response_tag_c4,
      &CrbFaults::response_size_below_header, &CrbFaults::response_size_at_limit,
      &CrbFaults::response_size_over_limit,   &CrbFaults::response_size_over_capacity,
      &CrbFaults::registers_all_ones,         &CrbFaults::response_size_changes,
      &CrbFaults::vanish_after_start,         &CrbFaults::locality_lost_before_start,
      &CrbFaults::sts_polled_too_fast};
  static_assert(sizeof(CrbFaults) == std::size(kFields), "every field of CrbFaults listed");
  std::set<std::string_view> names;
  std::set<size_t> switched;
  for (const zulsim::FaultKnob &knob : CrbModel::FaultKnobs()) {
    EXPECT_EQ(knob.name.substr(0, 4), "crb.");
    EXPECT_TRUE(names.insert(knob.name).second) << knob.name;
    EXPECT_FALSE(knob.help.empty());
    Rig rig;
    ASSERT_EQ(zulsim::FindKnob(CrbModel::FaultKnobs(), knob.name), &knob);
    zulsim::FaultTargets targets{.crb = &rig.model};
    knob.set(targets, true);
    std::vector<size_t> on;
    for (size_t i = 0; i < std::size(kFields); ++i) {
      if (rig.model.faults().*kFields[i]) on.push_back(i);
    }
    ASSERT_EQ(on.size(), 1u) << knob.name;
    EXPECT_TRUE(switched.insert(on[0]).second) << knob.name;
    knob.set(targets, false);
    EXPECT_EQ(rig.model.faults(), CrbFaults{}) << knob.name;
  }
  EXPECT_EQ(switched.size(), std::size(kFields));
  EXPECT_EQ(zulsim::FindKnob(CrbModel::FaultKnobs(), "tis.start-stuck"), nullptr);
}

TEST(CrbModelFaults, GoneDeviceReadsAllOnesAndDropsWrites) {
  CrbConfig config;
  config.locality_assigned_at_reset = true;
  Rig rig(config);
  rig.model.faults().registers_all_ones = true;
  EXPECT_EQ(Read(rig, crbtest::kLocState, 1), 0xFFu);
  EXPECT_EQ(Read(rig, crbtest::kInterfaceId, 2), 0xFFFFu);
  EXPECT_EQ(Read(rig, crbtest::kData), 0xFFFFFFFFu);
  Write(rig, crbtest::kReq, crbtest::kCmdReady);
  rig.model.faults().registers_all_ones = false;
  EXPECT_EQ(Read(rig, crbtest::kSts), 0x2u);  // still idle: the write never arrived
}

// The response faults rewrite the header the TPM produced.
TEST(CrbModelFaults, ResponseHeaderLies) {
  struct Case {
    bool CrbFaults::*fault;
    uint16_t tag;
    uint32_t size;
  };
  for (const Case &c : {Case{&CrbFaults::response_tag_c4, 0x00C4, 90},
                        Case{&CrbFaults::response_size_below_header, 0x8001, 9},
                        Case{&CrbFaults::response_size_at_limit, 0x8001, 1280},
                        Case{&CrbFaults::response_size_over_limit, 0x8001, 1281},
                        Case{&CrbFaults::response_size_over_capacity, 0x8001, 1025}}) {
    CrbConfig config;
    config.preprogrammed = true;
    config.locality_assigned_at_reset = true;
    config.ready_at_reset = true;
    Rig rig(config);
    rig.model.faults().*c.fault = true;
    for (size_t i = 0; i < crbtest::kPcrRead.size(); ++i) {
      Write(rig, crbtest::kData + i, crbtest::kPcrRead[i], 1);
    }
    Write(rig, crbtest::kStart, 1);
    std::span<const uint8_t> buffer = rig.model.buffer();
    EXPECT_EQ(zulsim::TpmTag(buffer), c.tag);
    EXPECT_EQ(zulsim::TpmSize(buffer), c.size);
  }
}

}  // namespace
