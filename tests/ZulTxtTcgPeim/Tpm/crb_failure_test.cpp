// How the CRB transport fails: bad arguments, a missing interface, waits that
// run out, address registers reading 0, and responses it must refuse.
#include <gtest/gtest.h>

#include <functional>

#include "ZulTxtTcgPeim/Tpm/CrbInternal.h"
#include "facts/ByteOrder.h"
#include "tests/support/CrbRig.h"

namespace {

using crbtest::Rig;
using zulsim::CrbConfig;
using zulsim::CrbFaults;

// Bad arguments are refused before the TPM is touched at all.
TEST(CrbSendReceiveArguments, RefusedWithoutABusAccess) {
  Rig rig;
  std::vector<uint8_t> response(1024);
  UINT32 size = 1024;
  UINT32 small = 11;
  const UINT8 *command = crbtest::kPcrRead.data();
  EXPECT_EQ(CrbSendReceive(nullptr, 26, response.data(), &size), EFI_INVALID_PARAMETER);
  EXPECT_EQ(CrbSendReceive(command, 26, nullptr, &size), EFI_INVALID_PARAMETER);
  EXPECT_EQ(CrbSendReceive(command, 0, response.data(), &size), EFI_INVALID_PARAMETER);
  // A missing size, or room for less than the 12-byte header read.
  EXPECT_EQ(CrbSendReceive(command, 26, response.data(), nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(CrbSendReceive(command, 26, response.data(), &small), EFI_INVALID_PARAMETER);
  EXPECT_EQ(small, 11u);
  EXPECT_TRUE(rig.platform.bus().trace().empty());
  EXPECT_TRUE(rig.engine.history().empty());
}

TEST(CrbSendReceiveArguments, TwelveByteCapacityIsEnough) {
  Rig rig;
  rig.engine.Answer(crbtest::kPcrReadCode, crbtest::ResponseOfSize(12));
  EXPECT_EQ(rig.Exchange(crbtest::kPcrRead, 12), EFI_SUCCESS);
  EXPECT_EQ(rig.response_size, 12u);
}

struct FailureCase {
  const char *name;
  std::function<void(CrbConfig &)> configure;
  bool CrbFaults::*fault;
  EFI_STATUS status;
  bool command_reaches_tpm;
  bool go_idle_written;
};

class CrbFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(CrbFailure, StatusAndWhatWasDone) {
  CrbConfig config;
  if (GetParam().configure) {
    GetParam().configure(config);
  }
  Rig rig(config);
  rig.platform.cpu().set_costs(crbtest::FastStallCosts());
  if (GetParam().fault != nullptr) {
    rig.model.faults().*GetParam().fault = true;
  }
  EXPECT_EQ(rig.Exchange(), GetParam().status);
  EXPECT_EQ(rig.engine.history().size(), GetParam().command_reaches_tpm ? 1u : 0u);
  std::vector<uint32_t> requests = rig.WrittenValues(crbtest::kReq);
  EXPECT_EQ(std::count(requests.begin(), requests.end(), crbtest::kGoIdle) > 0,
            GetParam().go_idle_written);
  // No failure path relinquishes the locality or cancels.
  for (uint32_t value : rig.WrittenValues(crbtest::kLocCtrl)) {
    EXPECT_EQ(value, 1u);
  }
  EXPECT_TRUE(rig.Writes(crbtest::kBase + 0x48).empty());
}

const auto kNone = nullptr;

INSTANTIATE_TEST_SUITE_P(
    Table, CrbFailure,
    ::testing::Values(
        FailureCase{"InterfaceIdZero", [](CrbConfig &c) { c.interface_id = 0; }, kNone,
                    EFI_UNSUPPORTED, false, false},
        FailureCase{"InterfaceIdAllOnes", [](CrbConfig &c) { c.interface_id = 0xFFFFFFFF; },
                    kNone, EFI_UNSUPPORTED, false, false},
        FailureCase{"CapCrbClear", [](CrbConfig &c) { c.cap_crb = false; }, kNone,
                    EFI_UNSUPPORTED, false, false},
        FailureCase{"RegistersAllOnes", nullptr, &CrbFaults::registers_all_ones, EFI_UNSUPPORTED,
                    false, false},
        FailureCase{"LocalityNeverGranted", nullptr, &CrbFaults::locality_never_granted,
                    EFI_DEVICE_ERROR, false, false},
        FailureCase{"CmdReadyNeverAcknowledged", nullptr, &CrbFaults::cmd_ready_stuck,
                    EFI_DEVICE_ERROR, false, false},
        // A ready TPM without idle bypass must reach idle before the command ...
        FailureCase{"GoIdleStuckBeforeCommand", [](CrbConfig &c) { c.ready_at_reset = true; },
                    &CrbFaults::go_idle_stuck, EFI_DEVICE_ERROR, false, true},
        // ... and every TPM after the response.
        FailureCase{"GoIdleStuckAfterResponse", nullptr, &CrbFaults::go_idle_stuck,
                    EFI_DEVICE_ERROR, true, true},
        FailureCase{"CommandAddressZero", nullptr, &CrbFaults::cmd_address_zero, EFI_ABORTED, false,
                    false},
        FailureCase{"ResponseAddressZero", nullptr, &CrbFaults::rsp_address_zero, EFI_ABORTED, true,
                    false},
        FailureCase{"ResponseTagC4", nullptr, &CrbFaults::response_tag_c4, EFI_DEVICE_ERROR, true,
                    false},
        FailureCase{"ResponseSizeBelowHeader", nullptr, &CrbFaults::response_size_below_header,
                    EFI_DEVICE_ERROR, true, false},
        FailureCase{"ResponseSizeAtRspSizeAboveCapacity", nullptr,
                    &CrbFaults::response_size_at_limit, EFI_BUFFER_TOO_SMALL, true, false},
        FailureCase{"ResponseSizeOverRspSize", nullptr, &CrbFaults::response_size_over_limit,
                    EFI_BUFFER_TOO_SMALL, true, false},
        FailureCase{"ResponseSizeOverCapacity", nullptr, &CrbFaults::response_size_over_capacity,
                    EFI_BUFFER_TOO_SMALL, true, false}),
    [](const ::testing::TestParamInfo<FailureCase> &info) { return std::string(info.param.name); });

// The command address reads 0 even after the set-up: not a byte is written.
TEST(CrbFailureDetail, CommandAddressZeroWritesNoByte) {
  Rig rig;
  rig.model.faults().cmd_address_zero = true;
  EXPECT_EQ(rig.Exchange(), EFI_ABORTED);
  EXPECT_EQ(rig.Writes(crbtest::kCmdAddress).size(), 1u);  // the set-up was tried
  EXPECT_TRUE(rig.DataAccesses(false).empty());
  EXPECT_TRUE(rig.Writes(crbtest::kStart).empty());
}

// A command longer than the TPM's command buffer is refused before any byte
// is written; one that fits exactly goes through.
struct CommandSizeCase {
  uint32_t cmd_size;
  EFI_STATUS status;
  size_t bytes_written;
};

class CrbCommandSize : public ::testing::TestWithParam<CommandSizeCase> {};

TEST_P(CrbCommandSize, CommandMustFitTheCommandBuffer) {
  Rig rig;
  rig.ProgramBuffers(0xFED40080, GetParam().cmd_size, 0xFED40080, 1280);
  EXPECT_EQ(rig.Exchange(), GetParam().status);
  EXPECT_EQ(rig.DataAccesses(false).size(), GetParam().bytes_written);
  EXPECT_EQ(rig.Writes(crbtest::kStart).size(), GetParam().bytes_written ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Table, CrbCommandSize,
                         ::testing::Values(CommandSizeCase{25, EFI_BAD_BUFFER_SIZE, 0},
                                           CommandSizeCase{26, EFI_SUCCESS, 26},
                                           CommandSizeCase{0, EFI_BAD_BUFFER_SIZE, 0}));

// Response sizes at and around their limits, through the whole exchange.
struct SizeCase {
  const char *name;
  uint32_t rsp_size;  // TPM_CRB_CTRL_RSP_SIZE_0 as the platform set it; 0: the module's set-up
  uint32_t capacity;
  size_t actual;      // bytes the TPM returns
  uint32_t claimed;   // size in its header
  EFI_STATUS status;
};

class CrbResponseSize : public ::testing::TestWithParam<SizeCase> {};

TEST_P(CrbResponseSize, LimitsAndWhatReachesTheCaller) {
  const SizeCase &c = GetParam();
  Rig rig;
  if (c.rsp_size != 0) {
    rig.ProgramBuffers(0xFED40080, 1280, 0xFED40080, c.rsp_size);
  }
  std::vector<uint8_t> answer = crbtest::ResponseOfSize(c.actual);
  zulfacts::StoreBigEndian32(&answer[2], c.claimed);
  rig.engine.Answer(crbtest::kPcrReadCode, answer);

  EXPECT_EQ(rig.Exchange(crbtest::kPcrRead, c.capacity), c.status);
  EXPECT_EQ(rig.response_size, c.claimed);  // the header's size, on failure too
  if (c.status == EFI_SUCCESS) {
    EXPECT_TRUE(std::equal(answer.begin(), answer.end(), rig.response.begin()));
    EXPECT_EQ(rig.DataAccesses(true).size(), 12 + c.claimed);
  } else {
    // Only the 12 header bytes reached the caller's buffer.
    const size_t header = std::min<size_t>(12, answer.size());
    EXPECT_TRUE(std::equal(answer.begin(), answer.begin() + header, rig.response.begin()));
    EXPECT_TRUE(std::all_of(rig.response.begin() + 12, rig.response.end(),
                            [](uint8_t b) { return b == 0xA5; }));
    EXPECT_EQ(rig.DataAccesses(true).size(), 12u);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, CrbResponseSize,
    ::testing::Values(SizeCase{"TenBytes", 0, 1024, 10, 10, EFI_SUCCESS},
                      SizeCase{"NineBytes", 0, 1024, 10, 9, EFI_DEVICE_ERROR},
                      SizeCase{"ZeroBytes", 0, 1024, 10, 0, EFI_DEVICE_ERROR},
                      SizeCase{"EqualToRspSize", 512, 1024, 512, 512, EFI_SUCCESS},
                      SizeCase{"OneOverRspSize", 512, 1024, 513, 513, EFI_BUFFER_TOO_SMALL},
                      SizeCase{"EqualToCapacity", 0, 1024, 1024, 1024, EFI_SUCCESS},
                      SizeCase{"OneOverCapacityWithinRspSize", 0, 1024, 1025, 1025,
                               EFI_BUFFER_TOO_SMALL},
                      SizeCase{"FullBuffer", 0, 1280, 1280, 1280, EFI_SUCCESS},
                      SizeCase{"HeaderClaimsFourGigabytes", 0, 1024, 10, 0xFFFFFFFF,
                               EFI_BUFFER_TOO_SMALL}),
    [](const ::testing::TestParamInfo<SizeCase> &info) { return std::string(info.param.name); });

// Each wait runs to its count limit: the number of writes and 50 us stalls
// pins the loop's shape.
struct TimeoutCase {
  const char *name;
  bool CrbFaults::*fault;
  bool ready_at_start;
  std::function<EFI_STATUS()> wait;
  uint64_t written_register;  // 0: none is written
  uint64_t writes;
  uint64_t stalls;
};

class CrbTimeout : public ::testing::TestWithParam<TimeoutCase> {};

TEST_P(CrbTimeout, GivesUpAtTheLimit) {
  const TimeoutCase &c = GetParam();
  CrbConfig config;
  config.ready_at_reset = c.ready_at_start;
  config.locality_assigned_at_reset = c.fault != &CrbFaults::locality_never_granted;
  Rig rig(config);
  rig.platform.cpu().set_costs(crbtest::FastStallCosts());
  rig.model.faults().*c.fault = true;
  EXPECT_EQ(c.wait(), EFI_DEVICE_ERROR);
  EXPECT_EQ(rig.Stalls(), c.stalls);
  EXPECT_EQ(rig.Writes(c.written_register).size(), c.writes);
}

INSTANTIATE_TEST_SUITE_P(
    Table, CrbTimeout,
    ::testing::Values(
        // The count is tested after the increment: 15,000 requests.
        TimeoutCase{"Locality", &CrbFaults::locality_never_granted, false, CrbRequestLocality,
                    crbtest::kLocCtrl, 15000, 15000},
        // The count is tested before the increment: one more step.
        TimeoutCase{"CommandReady", &CrbFaults::cmd_ready_stuck, false, CrbCommandReady,
                    crbtest::kReq, 15001, 15001},
        TimeoutCase{"GoIdle", &CrbFaults::go_idle_stuck, true, CrbGoIdle, crbtest::kReq, 15001,
                    15001}),
    [](const ::testing::TestParamInfo<TimeoutCase> &info) { return std::string(info.param.name); });

// START never clears: 60 s of 50 us steps, then EFI_DEVICE_ERROR. Traced by
// counting, not recording: 1.2 million polls.
TEST(CrbTimeoutStart, GivesUpAfterSixtySeconds) {
  CrbConfig config;
  config.locality_assigned_at_reset = true;
  config.ready_at_reset = true;
  Rig rig(config);
  rig.platform.bus().set_tracing(false);
  rig.platform.cpu().set_costs(crbtest::FastStallCosts());
  rig.model.faults().start_stuck = true;
  rig.model.MmioWrite(0x4C, 4, 1);
  ASSERT_TRUE(rig.model.executing());

  uint64_t start_reads = 0;
  rig.platform.bus().set_observer([&start_reads](const zulsim::BusAccess &access) {
    start_reads += access.is_read() && access.address == crbtest::kStart;
  });
  const uint64_t before_ps = rig.platform.clock().now_ps();
  EXPECT_EQ(CrbWaitStartClear(), EFI_DEVICE_ERROR);
  EXPECT_EQ(rig.Stalls(), 1'200'001u);
  EXPECT_EQ(start_reads, 1'200'001u);  // the first look, then one per counted step
  EXPECT_GE(rig.platform.clock().now_ps() - before_ps, 60'000'000'000'000ull);
}


// A CRB window that reads idle once goIdle has been written a given number of
// times, ready before that; not a PTT (the chipset register reads 0).
class IdleAfterGoIdleWrites : public zulsim::MmioDevice {
 public:
  explicit IdleAfterGoIdleWrites(uint64_t writes_needed) : writes_needed_(writes_needed) {}
  uint32_t MmioRead(uint64_t offset, unsigned) override {
    if (offset == 0x44) return go_idle_writes_ >= writes_needed_ ? 0x2 : 0x0;  // tpmIdle
    return 0;
  }
  void MmioWrite(uint64_t offset, unsigned, uint32_t value) override {
    if (offset == 0x40 && value == crbtest::kGoIdle) go_idle_writes_++;
  }
  uint64_t go_idle_writes() const { return go_idle_writes_; }

 private:
  uint64_t writes_needed_;
  uint64_t go_idle_writes_ = 0;
};

struct GoIdleStepCase {
  uint64_t writes_needed;
  EFI_STATUS status;
  uint64_t writes;  // goIdle writes, each followed by one 50 us stall
};

void PrintTo(const GoIdleStepCase &c, std::ostream *os) { *os << "idle after " << c.writes_needed; }

class CrbGoIdleSteps : public ::testing::TestWithParam<GoIdleStepCase> {};

// The count is tested before it is raised, and again after the loop: idle
// first seen once the count has reached 15,000 is a failure.
TEST_P(CrbGoIdleSteps, IdleOnTheLastCountedStepIsAFailure) {
  const GoIdleStepCase &c = GetParam();
  zulsim::Platform platform;
  platform.cpu().set_costs(crbtest::FastStallCosts());
  IdleAfterGoIdleWrites window(c.writes_needed);
  platform.bus().MapMmio(zulsim::kTpmWindowBase, zulsim::kTpmWindowSize, &window);
  const uint64_t start = platform.clock().now_ps();
  EXPECT_EQ(CrbGoIdle(), c.status);
  EXPECT_EQ(window.go_idle_writes(), c.writes);
  EXPECT_EQ(platform.cpu().leaf15_count(), c.writes);
  const uint64_t elapsed = platform.clock().now_ps() - start;
  EXPECT_GE(elapsed, c.writes * 50'000'000);
  EXPECT_LT(elapsed, c.writes * 110'000'000);
}

INSTANTIATE_TEST_SUITE_P(Steps, CrbGoIdleSteps,
                         ::testing::Values(GoIdleStepCase{1, EFI_SUCCESS, 1},
                                           GoIdleStepCase{14999, EFI_SUCCESS, 14999},
                                           GoIdleStepCase{15000, EFI_DEVICE_ERROR, 15000},
                                           GoIdleStepCase{15001, EFI_DEVICE_ERROR, 15001}));

}  // namespace
