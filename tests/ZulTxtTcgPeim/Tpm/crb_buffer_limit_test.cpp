// The command and response buffers the CRB transport takes from the address
// registers lie below 4 GiB: a buffer that would cross it (an address register
// reading all ones, as a window that stopped answering does) is refused with
// EFI_ABORTED before a byte moves through it.
#include <gtest/gtest.h>

#include "ZulTxtTcgPeim/Tpm/CrbInternal.h"
#include "tests/support/CrbRig.h"

namespace {

using crbtest::Rig;

constexpr uint64_t k4GiB = 0x100000000ULL;
constexpr uint32_t kModelBuffer = 0xFED40080;

// No byte was touched outside the TPM window but the PTT status register.
bool StayedInTheWindow(const Rig &rig) {
  for (const zulsim::BusAccess &access : rig.platform.bus().trace()) {
    const bool window = access.address >= crbtest::kBase &&
                        access.address < crbtest::kBase + zulfacts::kTpmWindowSize;
    if (access.is_mmio() && !window && access.address != zulfacts::ptt::kStatusAddress) {
      return false;
    }
  }
  return true;
}

struct CrossingCase {
  const char *name;
  uint32_t command_address;
  uint32_t response_address;
  size_t commands_executed;  // 0: refused before the command was written
};

class CrossingBuffer : public ::testing::TestWithParam<CrossingCase> {};

TEST_P(CrossingBuffer, IsRefusedBeforeAnyByteMoves) {
  const CrossingCase &c = GetParam();
  Rig rig;
  rig.ProgramBuffers(c.command_address, 0x500, c.response_address, 0x500);
  EXPECT_EQ(rig.Exchange(), EFI_ABORTED);
  EXPECT_TRUE(StayedInTheWindow(rig));
  EXPECT_EQ(rig.engine.history().size(), c.commands_executed);
  EXPECT_EQ(rig.response, std::vector<uint8_t>(1024, 0xA5));  // nothing copied
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CrossingBuffer,
    ::testing::Values(
        // The 26-byte PCR_Read at all ones would run to 0x100000019.
        CrossingCase{"CommandAddressAllOnes", 0xFFFFFFFF, kModelBuffer, 0},
        // Ends one byte past 4 GiB: 0xFFFFFFE7 + 26 = 0x100000001.
        CrossingCase{"CommandBufferOneBytePast4GiB", 0xFFFFFFE7, kModelBuffer, 0},
        // The 12-byte header read at all ones would run to 0x10000000B.
        CrossingCase{"ResponseAddressAllOnes", kModelBuffer, 0xFFFFFFFF, 1}),
    [](const ::testing::TestParamInfo<CrossingCase> &info) { return info.param.name; });

// A response header that fits below 4 GiB but a body that would not: the
// header's size is stored, only the 12 header bytes were copied.
TEST(CrossingBuffer, ResponseBodyPast4GiBIsRefusedAfterTheHeader) {
  Rig rig;
  // A buffer at the top of the address space holding a 90-byte response's header.
  crbtest::FixedRegisters top;
  const uint8_t header[12] = {0x80, 0x01, 0x00, 0x00, 0x00, 0x5A, 0, 0, 0, 0, 0x11, 0x22};
  for (uint64_t index = 0; index < sizeof(header); ++index) {
    top.Set(0xF0 + index, header[index]);
  }
  rig.platform.bus().MapMmio(k4GiB - 0x100, 0x100, &top);
  rig.ProgramBuffers(kModelBuffer, 0x500, 0xFFFFFFF0, 0x500);

  EXPECT_EQ(rig.Exchange(), EFI_ABORTED);
  EXPECT_EQ(rig.response_size, 90u);
  std::vector<uint8_t> expected(1024, 0xA5);
  std::copy(std::begin(header), std::end(header), expected.begin());
  EXPECT_EQ(rig.response, expected);
  for (const zulsim::BusAccess &access : rig.platform.bus().trace()) {
    EXPECT_LT(access.address + access.width, k4GiB + 1) << std::hex << access.address;
    if (access.address >= 0xFFFFFFF0) {
      EXPECT_LT(access.address, 0xFFFFFFFCu);  // the header read, no further
    }
  }
}

// A buffer that ends exactly at 4 GiB lies below it: its last byte is
// 0xFFFFFFFF. The 90-byte response at 0xFFFFFFA6 is read whole.
TEST(BufferEndingAt4GiB, ResponseIsTakenWhole) {
  Rig rig;
  crbtest::FixedRegisters top;
  const std::vector<uint8_t> answer = crbtest::ResponseOfSize(90);
  for (uint64_t index = 0; index < answer.size(); ++index) {
    top.Set(0xA6 + index, answer[index]);
  }
  rig.platform.bus().MapMmio(k4GiB - 0x100, 0x100, &top);
  rig.ProgramBuffers(kModelBuffer, 0x500, 0xFFFFFFA6, 0x500);

  EXPECT_EQ(rig.Exchange(), EFI_SUCCESS);
  EXPECT_EQ(rig.response_size, 90u);
  std::vector<uint8_t> expected(1024, 0xA5);
  std::copy(answer.begin(), answer.end(), expected.begin());
  EXPECT_EQ(rig.response, expected);
}

// The 26-byte PCR_Read at 0xFFFFFFE6 fills the buffer up to 0xFFFFFFFF: all
// of it is written there, then START.
TEST(BufferEndingAt4GiB, CommandIsWrittenWhole) {
  Rig rig;
  crbtest::FixedRegisters top;
  rig.platform.bus().MapMmio(k4GiB - 0x100, 0x100, &top);
  rig.ProgramBuffers(0xFFFFFFE6, 0x500, kModelBuffer, 0x500);

  EXPECT_NE(rig.Exchange(), EFI_ABORTED);
  std::vector<uint8_t> written;
  uint64_t next = 0xFFFFFFE6;
  for (const zulsim::BusAccess &access : rig.platform.bus().trace()) {
    if (!access.is_read() && access.address >= k4GiB - 0x100) {
      EXPECT_EQ(access.address, next);
      ++next;
      written.push_back(static_cast<uint8_t>(access.value));
    }
  }
  EXPECT_EQ(written, crbtest::kPcrRead);
  EXPECT_EQ(rig.WrittenValues(crbtest::kStart), std::vector<uint32_t>{1});
}

}  // namespace
