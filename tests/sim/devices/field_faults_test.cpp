// Field failures of the FIFO and CRB models, driven register by register:
// the locality taken away once the command's last byte is in, and a status
// register that reads garbage when polled faster than the part allows.
#include <gtest/gtest.h>

#include <vector>

#include "sim/devices/TimingProfile.h"
#include "tests/support/CrbRig.h"
#include "tests/support/FifoFixture.h"

namespace {

constexpr uint64_t kUs = 1'000'000;  // picoseconds
constexpr uint64_t kBase = zulsim::kTpmWindowBase;

class FifoField : public fifotest::FifoFixture {
 public:
  FifoField() {
    platform.bus().set_latency_ps(0);
    model.settings().tpm_establishment = false;
    engine.Answer(fifotest::kPcrReadCode, fifotest::PcrReadResponse(), 0);
    Write(0x00, 0x02);  // locality 0, granted at once
    Write(0x18, 0x40);  // Ready
  }
  uint8_t Read(uint64_t offset) {
    return static_cast<uint8_t>(platform.bus().ReadMmio(kBase + offset, 1));
  }
  void Write(uint64_t offset, uint8_t value) { platform.bus().WriteMmio(kBase + offset, 1, value); }
  void Send(size_t from, size_t to) {
    for (size_t i = from; i < to; ++i) Write(0x24, fifotest::kPcrRead[i]);
  }
  void Elapse(uint64_t ps) { platform.clock().Advance(ps); }
};

// TPM_ACCESS_0 reads 0xA0 (valid, active) up to the byte before the last,
// and 0x90 (valid, beenSeized) after it: the locality is gone, TPM_STS reads
// 0xFF, tpmGo runs nothing, and a new request is granted.
TEST_F(FifoField, LocalityLostOnceTheLastCommandByteIsIn) {
  model.faults().locality_lost_before_go = true;
  const size_t size = fifotest::kPcrRead.size();
  Send(0, size - 1);
  EXPECT_EQ(Read(0x00), 0xA0);
  Send(size - 1, size);
  EXPECT_EQ(Read(0x00), 0x90);
  EXPECT_EQ(Read(0x18), 0xFF);
  Write(0x18, 0x20);  // tpmGo
  EXPECT_EQ(model.commands_executed(), 0u);
  EXPECT_TRUE(engine.history().empty());
  Write(0x00, 0x02);
  EXPECT_EQ(Read(0x00) & 0xA0, 0xA0);
}

// Without the fault the same bytes keep the locality and tpmGo runs them.
TEST_F(FifoField, LocalityKeptWithoutTheFault) {
  Send(0, fifotest::kPcrRead.size());
  EXPECT_EQ(Read(0x00), 0xA0);
  Write(0x18, 0x20);
  EXPECT_EQ(model.commands_executed(), 1u);
}

// With a minimum poll interval of 20 us: a read of TPM_STS 19 us after the
// previous one reads 0xFF, one 20 us after it reads the status (0xC4:
// stsValid, commandReady, selfTestDone). Every read counts, the garbage ones too.
TEST_F(FifoField, StatusPolledFasterThanTheIntervalReadsAllOnes) {
  model.settings().min_sts_poll_interval_ps = 20 * kUs;
  model.faults().sts_polled_too_fast = true;
  EXPECT_EQ(Read(0x18), 0xC4);  // the first read: nothing before it
  Elapse(19 * kUs);
  EXPECT_EQ(Read(0x18), 0xFF);
  Elapse(19 * kUs);
  EXPECT_EQ(Read(0x18), 0xFF);  // 19 us after the garbage read, 38 us after the good one
  Elapse(20 * kUs);
  EXPECT_EQ(Read(0x18), 0xC4);
  EXPECT_EQ(Read(0x19), 0x40);  // burstCount is another register: the FIFO's depth, 64
  EXPECT_EQ(Read(0x19), 0x40);
  model.faults().sts_polled_too_fast = false;
  EXPECT_EQ(Read(0x18), 0xC4);  // too soon, but the part is well-behaved again
}

// The profiles' intervals: 20 us typical, 5 us firmware, 100 us slow.
TEST(FieldFaultTiming, MinimumPollIntervalIsATimingProfileField) {
  using zulsim::TimingChoice;
  EXPECT_EQ(zulsim::Timing(TimingChoice::kTypical).min_sts_poll_interval_ps, 20 * kUs);
  EXPECT_EQ(zulsim::Timing(TimingChoice::kFirmware).min_sts_poll_interval_ps, 5 * kUs);
  EXPECT_EQ(zulsim::Timing(TimingChoice::kSlow).min_sts_poll_interval_ps, 100 * kUs);
  zulsim::TisFifoSettings fifo;
  zulsim::Timing(TimingChoice::kSlow).ApplyTo(fifo);
  EXPECT_EQ(fifo.min_sts_poll_interval_ps, 100 * kUs);
  zulsim::CrbConfig crb;
  zulsim::Timing(TimingChoice::kSlow).ApplyTo(crb);
  EXPECT_EQ(crb.min_sts_poll_interval_ps, 100 * kUs);
}

using crbtest::Read;
using crbtest::Rig;
using crbtest::Write;
using zulsim::CrbFaults;

zulsim::CrbConfig ReadyPart() {
  zulsim::CrbConfig config;
  config.preprogrammed = true;
  config.locality_assigned_at_reset = true;
  config.ready_at_reset = true;
  config.establishment = false;
  return config;
}

// TPM_LOC_STATE_0 reads 0x82 (valid, assigned) up to the byte before the
// last, 0x80 after it; START is then dropped, the buffer reads all ones, and
// a new request is granted.
TEST(CrbField, LocalityLostOnceTheLastCommandByteIsIn) {
  Rig rig(ReadyPart());
  rig.model.faults().locality_lost_before_start = true;
  const std::vector<uint8_t> &command = crbtest::kPcrRead;
  for (size_t i = 0; i + 1 < command.size(); ++i) Write(rig, crbtest::kData + i, command[i], 1);
  EXPECT_EQ(Read(rig, crbtest::kLocState), 0x82u);
  Write(rig, crbtest::kData + command.size() - 1, command.back(), 1);
  EXPECT_EQ(Read(rig, crbtest::kLocState), 0x80u);
  Write(rig, crbtest::kStart, 1);
  EXPECT_EQ(Read(rig, crbtest::kStart), 0u);
  EXPECT_EQ(rig.model.starts(), 0u);
  EXPECT_TRUE(rig.engine.history().empty());
  EXPECT_EQ(Read(rig, crbtest::kData), 0xFFFFFFFFu);
  Write(rig, crbtest::kLocCtrl, 1);
  EXPECT_EQ(Read(rig, crbtest::kLocState), 0x82u);
}

// The same bytes written one by one without the fault keep the locality,
// and a command longer than the one written before does not end early: the
// fault acts at the size the header claims, not at any earlier byte.
TEST(CrbField, LocalityKeptUpToTheClaimedSize) {
  Rig rig(ReadyPart());
  const std::vector<uint8_t> &command = crbtest::kPcrRead;
  for (size_t i = 0; i < command.size(); ++i) Write(rig, crbtest::kData + i, command[i], 1);
  EXPECT_EQ(Read(rig, crbtest::kLocState), 0x82u);
  Write(rig, crbtest::kStart, 1);
  EXPECT_EQ(rig.model.starts(), 1u);
}

// With a minimum poll interval of 20 us: TPM_CRB_CTRL_STS_0 read 19 us after
// the previous read is all ones, 20 us after it 0 (ready, no error); other
// registers are not affected.
TEST(CrbField, StatusPolledFasterThanTheIntervalReadsAllOnes) {
  zulsim::CrbConfig config = ReadyPart();
  config.min_sts_poll_interval_ps = 20 * kUs;
  Rig rig(config);
  rig.platform.bus().set_latency_ps(0);
  rig.model.faults().sts_polled_too_fast = true;
  EXPECT_EQ(Read(rig, crbtest::kSts), 0u);
  rig.platform.clock().Advance(19 * kUs);
  EXPECT_EQ(Read(rig, crbtest::kSts), 0xFFFFFFFFu);
  EXPECT_EQ(Read(rig, crbtest::kStart), 0u);
  EXPECT_EQ(Read(rig, crbtest::kStart), 0u);
  rig.platform.clock().Advance(20 * kUs);
  EXPECT_EQ(Read(rig, crbtest::kSts), 0u);
  EXPECT_EQ(Read(rig, crbtest::kSts + 1, 1), 0xFFu);  // a byte of it counts as a read of it
}

}  // namespace
