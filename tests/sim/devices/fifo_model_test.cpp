// The FIFO device model on its own, driven register by register as a TPM
// driver would: the interface states, the burst count, the locality rules and
// the control side (reset, seize, vanish, faults by name).
#include <algorithm>
#include <set>
#include <string>

#include "tests/support/FifoFixture.h"

namespace {

using fifotest::FifoFixture;
using fifotest::kPcrRead;
using fifotest::kPcrReadCode;
using fifotest::PcrReadResponse;
using zulsim::TisState;

constexpr uint64_t kMs = 1'000'000'000;  // picoseconds
constexpr uint64_t kBase = zulsim::kTpmWindowBase;

class FifoModel : public FifoFixture {
 public:
  uint8_t Read(uint64_t offset) {
    return static_cast<uint8_t>(platform.bus().ReadMmio(kBase + offset, 1));
  }
  void Write(uint64_t offset, uint8_t value) { platform.bus().WriteMmio(kBase + offset, 1, value); }
  uint16_t Burst() { return static_cast<uint16_t>(Read(0x19) | Read(0x1A) << 8); }
  void Request() { Write(0x00, 0x02); }
  void SendBytes(const std::vector<uint8_t> &bytes) {
    for (uint8_t byte : bytes) Write(0x24, byte);
  }
};

TEST_F(FifoModel, WalksIdleReadyReceptionExecutionCompletionIdle) {
  engine.Answer(kPcrReadCode, PcrReadResponse(), 5 * kMs);
  Request();
  EXPECT_EQ(Read(0x00) & 0xA0, 0xA0);  // granted at once: valid and active
  EXPECT_EQ(model.state(), TisState::kIdle);
  EXPECT_EQ(Read(0x18) & 0xF8, 0x80);  // valid, nothing else

  Write(0x18, 0x40);
  EXPECT_EQ(model.state(), TisState::kReady);
  EXPECT_EQ(zulsim::TisStateNames().Name(model.state()), "Ready");
  EXPECT_EQ(Read(0x18) & 0xF8, 0xC0);  // commandReady; Expect only once bytes arrive

  SendBytes({kPcrRead.begin(), kPcrRead.begin() + 5});
  EXPECT_EQ(model.state(), TisState::kReception);
  EXPECT_EQ(Read(0x18) & 0xF8, 0x88);  // Expect, size not yet known
  SendBytes({kPcrRead.begin() + 5, kPcrRead.end() - 1});
  EXPECT_EQ(Read(0x18) & 0x08, 0x08);
  Write(0x18, 0x20);  // tpmGo before the last byte does nothing
  EXPECT_EQ(model.state(), TisState::kReception);
  SendBytes({kPcrRead.back()});
  EXPECT_EQ(Read(0x18) & 0xF8, 0x80);  // all the header's size in: Expect clear
  Write(0x24, 0x99);                   // a byte too many is dropped
  EXPECT_EQ(model.dropped_bytes(), 1u);

  Write(0x18, 0x20);
  EXPECT_EQ(model.state(), TisState::kExecution);
  ASSERT_EQ(engine.history().size(), 1u);
  EXPECT_EQ(engine.history()[0].command, kPcrRead);
  EXPECT_EQ(Read(0x18) & 0x10, 0);  // still executing
  EXPECT_EQ(Burst(), 0);
  platform.clock().Advance(5 * kMs);
  EXPECT_EQ(Read(0x18) & 0xF8, 0x90);  // dataAvail once the execution time has passed
  EXPECT_EQ(model.state(), TisState::kCompletion);

  const std::vector<uint8_t> answer = PcrReadResponse();
  EXPECT_EQ(Burst(), 64);  // 90 bytes waiting, 64 at most per burst
  std::vector<uint8_t> received;
  while ((Read(0x18) & 0x10) != 0) received.push_back(Read(0x24));
  EXPECT_EQ(received, answer);
  EXPECT_EQ(Burst(), 0);
  EXPECT_EQ(Read(0x24), 0xFF);  // nothing left

  Write(0x18, 0x40);
  EXPECT_EQ(model.state(), TisState::kIdle);
  Write(0x18, 0x40);
  EXPECT_EQ(model.state(), TisState::kReady);
}

TEST_F(FifoModel, BurstCountIsTheRoomInTheFifoAndTheCommandBuffer) {
  model.settings().command_buffer_size = 100;
  Request();
  Write(0x18, 0x40);
  EXPECT_EQ(Burst(), 64);
  std::vector<uint8_t> command(60, 0);
  command[5] = 100;  // header says 100 bytes
  SendBytes(command);
  EXPECT_EQ(Burst(), 40);  // only 40 more fit the buffer
}

TEST_F(FifoModel, BurstCountDropsWhileTheTpmDrainsTheFifo) {
  model.settings().fifo_drain_ps_per_byte = 1 * kMs / 10;  // 100 us per byte
  platform.bus().set_latency_ps(0);
  Request();
  Write(0x18, 0x40);
  std::vector<uint8_t> command(64, 0);
  command[5] = 200;
  SendBytes(command);
  EXPECT_EQ(Burst(), 0);  // full
  platform.clock().Advance(1 * kMs);
  EXPECT_EQ(Burst(), 10);  // ten bytes taken in a millisecond
  platform.clock().Advance(10 * kMs);
  EXPECT_EQ(Burst(), 64);
}

TEST_F(FifoModel, OnlyTheActiveLocalitySeesAndMovesTheFifoRegisters) {
  Write(0x18, 0x40);  // dropped: locality 0 not active
  EXPECT_EQ(model.state(), TisState::kIdle);
  EXPECT_EQ(Read(0x18), 0xFF);
  EXPECT_EQ(Burst(), 0xFFFF);
  EXPECT_EQ(Read(0x24), 0xFF);
  EXPECT_EQ(Read(0x00), 0x81);  // valid, tpmEstablishment as QEMU reports it at power-on
  EXPECT_EQ(platform.bus().ReadMmio(kBase + 0x30, 4), zulsim::kPtpFifoInterfaceId);

  Request();
  Write(0x18, 0x40);
  EXPECT_EQ(model.state(), TisState::kReady);
  Write(0x00, 0x20);  // relinquish: the interface goes back to Idle
  EXPECT_FALSE(model.locality_active());
  EXPECT_EQ(model.state(), TisState::kIdle);
  EXPECT_EQ(Read(0x00), 0x81);
}

TEST_F(FifoModel, PendingRequestShowsUntilTheGrantDelayHasPassed) {
  model.settings().grant_delay_ps = 2 * kMs;
  Request();
  EXPECT_EQ(Read(0x00) & 0x22, 0x02);  // requestUse pending, not active
  platform.clock().Advance(2 * kMs);
  EXPECT_EQ(Read(0x00) & 0x22, 0x20);
}

TEST_F(FifoModel, SeizedLocalityReportsBeenSeized) {
  Request();
  Write(0x18, 0x40);
  model.Seize();
  EXPECT_EQ(Read(0x00) & 0x30, 0x10);
  EXPECT_EQ(model.state(), TisState::kIdle);
  Write(0x00, 0x10);  // cleared by writing it
  EXPECT_EQ(Read(0x00) & 0x10, 0);
}

struct IdentityCase {
  uint32_t interface_id;
  bool establishment;
  uint8_t access;
};

class FifoIdentity : public FifoModel, public ::testing::WithParamInterface<IdentityCase> {};

TEST_P(FifoIdentity, InterfaceIdAndEstablishmentAsConfigured) {
  model.settings().interface_id = GetParam().interface_id;
  model.settings().tpm_establishment = GetParam().establishment;
  EXPECT_EQ(platform.bus().ReadMmio(kBase + 0x30, 4), GetParam().interface_id);
  EXPECT_EQ(platform.bus().ReadMmio(kBase + 0x30, 2), GetParam().interface_id & 0xFFFF);
  EXPECT_EQ(Read(0x00), GetParam().access);
}

INSTANTIATE_TEST_SUITE_P(Choices, FifoIdentity,
                         ::testing::Values(IdentityCase{zulsim::kPtpFifoInterfaceId, true, 0x81},
                                           IdentityCase{zulsim::kTis13InterfaceId, false, 0x80},
                                           IdentityCase{0x00000000, false, 0x80}));

TEST_F(FifoModel, ResetDropsTheLocalityAndACommandUnderWay) {
  Request();
  Write(0x18, 0x40);
  SendBytes({0x80, 0x01, 0x00});
  model.Reset();
  EXPECT_FALSE(model.locality_active());
  EXPECT_EQ(model.state(), TisState::kIdle);
  EXPECT_TRUE(model.command().empty());
  Request();
  Write(0x18, 0x40);
  EXPECT_EQ(model.state(), TisState::kReady);
}

TEST_F(FifoModel, VanishesAfterTheConfiguredNumberOfAccessesUntilReset) {
  model.faults().vanish_after_accesses = 3;
  Request();
  EXPECT_EQ(Read(0x00), 0xA1);
  EXPECT_EQ(Read(0x30), 0x00);
  EXPECT_EQ(Read(0x00), 0xFF);  // the fourth access
  EXPECT_EQ(platform.bus().ReadMmio(kBase + 0x30, 4), 0xFFFFFFFFu);
  EXPECT_TRUE(model.vanished());
  model.Reset();
  EXPECT_EQ(Read(0x00), 0x81);
}

TEST_F(FifoModel, EachFaultKnobSetsSomethingAndClearsItAgain) {
  std::set<std::string> names;
  const zulsim::FaultTargets targets{.fifo = &model};
  for (const zulsim::FaultKnob &knob : zulsim::TisFifoModel::FaultKnobs()) {
    EXPECT_TRUE(names.insert(std::string(knob.name)).second) << knob.name;
    EXPECT_EQ(knob.name.substr(0, 5), "fifo.") << knob.name;
    EXPECT_FALSE(knob.help.empty());
    ASSERT_EQ(zulsim::FindKnob(zulsim::TisFifoModel::FaultKnobs(), knob.name), &knob);
    zulsim::FaultTargets on = targets;
    knob.set(on, true);
    EXPECT_NE(model.faults(), zulsim::TisFifoFaults{}) << knob.name;
    knob.set(on, false);
    EXPECT_EQ(model.faults(), zulsim::TisFifoFaults{}) << knob.name;
  }
  EXPECT_EQ(zulsim::FindKnob(zulsim::TisFifoModel::FaultKnobs(), "fifo.no-such-fault"), nullptr);
}

}  // namespace

namespace {

// burstCount is what may move without wait states: every data-FIFO byte past
// the count last read counts, on both sides, and tpmGo and commandReady
// leave nothing to spend.
TEST_F(FifoModel, CountsDataBytesPastTheBurstCountLastReported) {
  engine.Answer(kPcrReadCode, PcrReadResponse(), 0);
  model.faults().fixed_burst = 8;
  Request();
  Write(0x18, 0x40);
  Write(0x24, kPcrRead[0]);  // before any burstCount read: 1
  EXPECT_EQ(model.burst_overruns(), 1u);
  ASSERT_EQ(Burst(), 8);
  SendBytes({kPcrRead.begin() + 1, kPcrRead.begin() + 10});  // 9 bytes on a count of 8: 2
  EXPECT_EQ(model.burst_overruns(), 2u);
  size_t sent = 10;
  while (sent < kPcrRead.size()) {
    ASSERT_EQ(Burst(), 8);
    const size_t burst = std::min<size_t>(8, kPcrRead.size() - sent);
    SendBytes({kPcrRead.begin() + static_cast<long>(sent),
               kPcrRead.begin() + static_cast<long>(sent + burst)});
    sent += burst;
  }
  EXPECT_EQ(model.burst_overruns(), 2u);
  ASSERT_EQ(Burst(), 8);  // left unspent at tpmGo
  Write(0x18, 0x20);
  platform.clock().Advance(kMs);
  Read(0x24);  // the count read before tpmGo is not the response's: 3
  EXPECT_EQ(model.burst_overruns(), 3u);
  ASSERT_EQ(Burst(), 8);
  for (int i = 0; i < 8; ++i) Read(0x24);
  EXPECT_EQ(model.burst_overruns(), 3u);
  Read(0x24);  // the ninth: 4
  EXPECT_EQ(model.burst_overruns(), 4u);
  ASSERT_EQ(Burst(), 8);
  Write(0x18, 0x40);  // commandReady: what was left is gone
  Write(0x18, 0x40);
  Write(0x24, kPcrRead[0]);
  EXPECT_EQ(model.burst_overruns(), 5u);
}

}  // namespace
