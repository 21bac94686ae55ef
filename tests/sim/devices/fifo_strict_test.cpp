// The FIFO model as strict as the TCG PC Client Platform TPM Profile lets a
// real part be: stsValid low for a while after each FIFO write and after
// tpmGo, Expect and dataAvail showing their old values meanwhile, and a part
// whose first valid read still shows the old values.
#include <vector>

#include "tests/support/FifoFixture.h"

namespace {

using fifotest::FifoFixture;
using fifotest::kPcrRead;
using fifotest::kPcrReadCode;
using fifotest::PcrReadResponse;

constexpr uint64_t kUs = 1'000'000;  // picoseconds
constexpr uint64_t kBase = zulsim::kTpmWindowBase;

class FifoStrict : public FifoFixture {
 public:
  FifoStrict() {
    platform.bus().set_latency_ps(0);
    model.settings().sts_valid_settle_ps = 100 * kUs;
    Write(0x00, 0x02);  // locality 0, granted at once
    Write(0x18, 0x40);  // Ready
  }
  uint8_t Sts() { return static_cast<uint8_t>(platform.bus().ReadMmio(kBase + 0x18, 1)); }
  void Write(uint64_t offset, uint8_t value) { platform.bus().WriteMmio(kBase + offset, 1, value); }
  void Send(std::vector<uint8_t>::const_iterator first, std::vector<uint8_t>::const_iterator last) {
    for (auto it = first; it != last; ++it) Write(0x24, *it);
  }
  void Elapse(uint64_t ps) { platform.clock().Advance(ps); }
};

TEST_F(FifoStrict, DefaultSettleIsLongerThanOnePollDelay) {
  EXPECT_EQ(zulsim::TisFifoSettings{}.sts_valid_settle_ps, 200 * kUs);
}

// After the last byte: stsValid 0 and the old Expect (1) for 100 us, then
// stsValid 1 and Expect 0. Bits read here: stsValid 0x80, Expect 0x08.
TEST_F(FifoStrict, StsValidLowAfterEachWriteWithTheOldExpect) {
  Send(kPcrRead.begin(), kPcrRead.begin() + 1);
  EXPECT_EQ(Sts() & 0x88, 0x00);  // first byte: old Expect (Ready: 0), not valid
  Elapse(100 * kUs);
  EXPECT_EQ(Sts() & 0x88, 0x88);
  Send(kPcrRead.begin() + 1, kPcrRead.end());
  EXPECT_EQ(Sts() & 0x88, 0x08);  // the last byte is in, but Expect reads as before
  Elapse(100 * kUs - 1);
  EXPECT_EQ(Sts() & 0x88, 0x08);
  Elapse(1);
  EXPECT_EQ(Sts() & 0x88, 0x80);
}

// After tpmGo: stsValid 0 for 100 us even when the response is ready at
// once; dataAvail (0x10) shows 0 until stsValid is back.
TEST_F(FifoStrict, StsValidLowAfterTpmGo) {
  engine.Answer(kPcrReadCode, PcrReadResponse(), 0);
  Send(kPcrRead.begin(), kPcrRead.end());
  Elapse(100 * kUs);
  Write(0x18, 0x20);
  EXPECT_EQ(Sts() & 0x90, 0x00);
  Elapse(100 * kUs);
  EXPECT_EQ(Sts() & 0x90, 0x90);
}

// A part whose first read with stsValid set still shows the old Expect:
// the two reads of a pair differ.
TEST_F(FifoStrict, FirstValidReadMayStillShowTheOldExpect) {
  model.settings().stale_valid_reads = 1;
  Send(kPcrRead.begin(), kPcrRead.end() - 1);
  Elapse(100 * kUs);
  Send(kPcrRead.end() - 1, kPcrRead.end());
  Elapse(100 * kUs);
  EXPECT_EQ(Sts() & 0x88, 0x88);  // valid, Expect as before the last byte
  EXPECT_EQ(Sts() & 0x88, 0x80);  // valid, Expect as it is
  EXPECT_EQ(Sts() & 0x88, 0x80);
}

// Writes during the settling keep the values from before the first of them.
TEST_F(FifoStrict, BackToBackWritesExtendTheSettling) {
  Send(kPcrRead.begin(), kPcrRead.begin() + 10);
  Elapse(100 * kUs);
  EXPECT_EQ(Sts() & 0x88, 0x88);
  Send(kPcrRead.begin() + 10, kPcrRead.end() - 1);
  Elapse(60 * kUs);
  Send(kPcrRead.end() - 1, kPcrRead.end());
  Elapse(60 * kUs);
  EXPECT_EQ(Sts() & 0x88, 0x08);  // 60 us after the last write: still settling
  Elapse(40 * kUs);
  EXPECT_EQ(Sts() & 0x88, 0x80);
}

}  // namespace
