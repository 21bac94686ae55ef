// The CRB model as strict as the TCG PC Client Platform TPM Profile lets a
// real part be: the data buffer is the host's only while it holds the
// locality and the TPM is out of idle; a part whose response size changes
// between reads; a part that is gone once START is written.
#include <gtest/gtest.h>

#include <vector>

#include "tests/support/CrbRig.h"

namespace {

using crbtest::Read;
using crbtest::Rig;
using crbtest::Write;
using zulsim::CrbConfig;
using zulsim::CrbFaults;

void WriteCommand(Rig &rig, const std::vector<uint8_t> &command) {
  for (size_t i = 0; i < command.size(); ++i) Write(rig, crbtest::kData + i, command[i], 1);
}
std::vector<uint8_t> ReadBytes(Rig &rig, size_t count) {
  std::vector<uint8_t> bytes;
  for (size_t i = 0; i < count; ++i) bytes.push_back(static_cast<uint8_t>(Read(rig, crbtest::kData + i, 1)));
  return bytes;
}

// Reads all ones and drops writes unless locality 0 is assigned and the TPM
// is ready; the same bytes written in each state.
TEST(CrbStrictBuffer, UsableOnlyWithTheLocalityAndOutOfIdle) {
  struct Case {
    const char *what;
    bool assigned;
    bool ready;
    uint32_t reads;  // what a 32-bit read of the first word gives after the write
    uint64_t dropped;
  };
  for (const Case &c : {Case{"idle, locality not assigned", false, false, 0xFFFFFFFFu, 1},
                        Case{"idle, locality assigned", true, false, 0xFFFFFFFFu, 1},
                        Case{"ready, locality assigned", true, true, 0x12345678u, 0}}) {
    CrbConfig config;
    config.locality_assigned_at_reset = c.assigned;
    config.ready_at_reset = c.ready;
    Rig rig(config);
    Write(rig, crbtest::kData, 0x12345678u);
    EXPECT_EQ(Read(rig, crbtest::kData), c.reads) << c.what;
    EXPECT_EQ(rig.model.dropped_buffer_writes(), c.dropped) << c.what;
  }
}

// A TPM made ready and then left by its locality takes neither the buffer
// nor START from the host: a locality that does not hold the interface has
// no say. Requested again, the same bytes and START run the command.
TEST(CrbStrictBuffer, BufferAndStartNeedTheLocalityThatHoldsTheInterface) {
  CrbConfig config;
  config.locality_assigned_at_reset = true;
  config.ready_at_reset = true;
  config.preprogrammed = true;
  config.grant_ps = 0;
  Rig rig(config);
  Write(rig, crbtest::kLocCtrl, 2);  // relinquish; the TPM stays ready
  ASSERT_EQ(Read(rig, crbtest::kLocState) & 0x2, 0u);

  WriteCommand(rig, crbtest::kPcrRead);
  EXPECT_EQ(rig.model.dropped_buffer_writes(), crbtest::kPcrRead.size());
  EXPECT_EQ(Read(rig, crbtest::kData), 0xFFFFFFFFu);
  Write(rig, crbtest::kStart, 1);
  EXPECT_EQ(Read(rig, crbtest::kStart), 0u);
  Elapse(rig, 1'000'000'000);
  EXPECT_TRUE(rig.engine.history().empty());

  Write(rig, crbtest::kLocCtrl, 1);  // requestAccess, granted at once
  ASSERT_EQ(Read(rig, crbtest::kLocState) & 0x2, 0x2u);
  WriteCommand(rig, crbtest::kPcrRead);
  Write(rig, crbtest::kStart, 1);
  Elapse(rig, 1'000'000'000);
  EXPECT_EQ(Read(rig, crbtest::kStart), 0u);
  ASSERT_EQ(rig.engine.history().size(), 1u);
  EXPECT_EQ(rig.engine.history()[0].command, crbtest::kPcrRead);
}

// A command written before cmdReady is acted on is lost: the TPM runs what
// the buffer held, not the command.
TEST(CrbStrictBuffer, CommandWrittenWhileIdleNeverReachesTheTpm) {
  CrbConfig config;
  config.preprogrammed = true;
  config.locality_assigned_at_reset = true;
  config.ready_ps = 200'000'000;  // cmdReady acted on after 200 us
  Rig rig(config);
  Write(rig, crbtest::kReq, crbtest::kCmdReady);
  WriteCommand(rig, crbtest::kPcrRead);  // still idle: every byte dropped
  EXPECT_EQ(rig.model.dropped_buffer_writes(), crbtest::kPcrRead.size());
  rig.platform.clock().Advance(200'000'000);
  EXPECT_EQ(Read(rig, crbtest::kReq), 0u);  // now ready
  Write(rig, crbtest::kStart, 1);
  ASSERT_EQ(rig.engine.history().size(), 1u);
  EXPECT_TRUE(rig.engine.history()[0].command.empty());

  WriteCommand(rig, crbtest::kPcrRead);  // command completion: the host's again
  Write(rig, crbtest::kStart, 1);
  ASSERT_EQ(rig.engine.history().size(), 2u);
  EXPECT_EQ(rig.engine.history()[1].command, crbtest::kPcrRead);
  // Back to idle: the response can no longer be read.
  Write(rig, crbtest::kReq, crbtest::kGoIdle);
  EXPECT_EQ(ReadBytes(rig, 4), (std::vector<uint8_t>{0xFF, 0xFF, 0xFF, 0xFF}));
}

CrbConfig ReadyPart() {
  CrbConfig config;
  config.preprogrammed = true;
  config.locality_assigned_at_reset = true;
  config.ready_at_reset = true;
  return config;
}

// The size field reads 90 up to the end of the header read and 65,536 from
// the next read on, once per response.
TEST(CrbStrictFaults, ResponseSizeChangesAfterTheHeaderRead) {
  Rig rig(ReadyPart());
  rig.model.faults().response_size_changes = true;
  for (int command = 0; command < 2; ++command) {
    WriteCommand(rig, crbtest::kPcrRead);
    Write(rig, crbtest::kStart, 1);
    const std::vector<uint8_t> header = ReadBytes(rig, 12);
    EXPECT_EQ(zulsim::TpmSize(header), 90u) << command;
    const std::vector<uint8_t> again = ReadBytes(rig, 12);
    EXPECT_EQ(zulsim::TpmSize(again), 65536u) << command;
    EXPECT_EQ(std::vector<uint8_t>(again.begin() + 6, again.end()),
              std::vector<uint8_t>(header.begin() + 6, header.end()));
  }
  EXPECT_EQ(zulsim::crb::kChangedResponseSize, 65536u);
}

// Everything before START works; from the START write on, every register
// reads all ones and writes are dropped, until a platform reset.
TEST(CrbStrictFaults, VanishAfterStart) {
  Rig rig(ReadyPart());
  rig.model.faults().vanish_after_start = true;
  EXPECT_EQ(Read(rig, crbtest::kInterfaceId) & 0x4000u, 0x4000u);
  WriteCommand(rig, crbtest::kPcrRead);
  Write(rig, crbtest::kStart, 1);
  EXPECT_TRUE(rig.model.vanished());
  EXPECT_EQ(Read(rig, crbtest::kInterfaceId), 0xFFFFFFFFu);
  EXPECT_EQ(Read(rig, crbtest::kLocState, 1), 0xFFu);
  EXPECT_EQ(Read(rig, crbtest::kStart), 0xFFFFFFFFu);
  EXPECT_EQ(Read(rig, crbtest::kData), 0xFFFFFFFFu);
  rig.model.faults().vanish_after_start = false;
  EXPECT_EQ(Read(rig, crbtest::kInterfaceId), 0xFFFFFFFFu);  // gone until reset
  rig.model.Reset();
  EXPECT_FALSE(rig.model.vanished());
  EXPECT_EQ(Read(rig, crbtest::kInterfaceId) & 0x4000u, 0x4000u);
}

}  // namespace
