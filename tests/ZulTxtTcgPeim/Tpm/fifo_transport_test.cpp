// The module's FIFO transport against the TIS/PTP FIFO model, checked on the
// bus trace: what it writes, in which order, what it reads, and how long it waits.
#include <algorithm>
#include <cctype>
#include <optional>
#include <ostream>
#include <string>
#include <utility>

#include "ZulTxtTcgPeim/Tpm/TisFifoInternal.h"
#include "facts/ByteOrder.h"
#include "tests/support/FifoFixture.h"

namespace {

using fifotest::CommandOfLength;
using fifotest::FifoFixture;
using fifotest::kPcrRead;
using fifotest::kPcrReadCode;
using fifotest::PcrReadResponse;
using fifotest::ResponseBuffer;
using zulsim::AccessKind;
using zulsim::BusAccess;
using zulsim::TisState;

constexpr uint64_t kMs = 1'000'000'000;  // picoseconds
constexpr uint64_t kSecond = 1000 * kMs;
constexpr uint64_t kPollDelayPs = 150'000'000;

using FifoTransport = FifoFixture;

size_t Count(const std::vector<BusAccess> &accesses, AccessKind kind, uint64_t address) {
  return static_cast<size_t>(std::count_if(accesses.begin(), accesses.end(), [&](const BusAccess &a) {
    return a.kind == kind && a.address == address;
  }));
}

std::vector<uint8_t> WrittenTo(const std::vector<BusAccess> &accesses, uint64_t address) {
  std::vector<uint8_t> values;
  for (const BusAccess &access : accesses) {
    if (access.kind == AccessKind::kMmioWrite && access.address == address) {
      values.push_back(static_cast<uint8_t>(access.value));
    }
  }
  return values;
}

TEST_F(FifoTransport, PcrReadExchangeWritesCommandInOrderThenGoThenCommandReadyThenRelinquish) {
  const std::vector<uint8_t> answer = PcrReadResponse();
  ASSERT_EQ(answer.size(), 90u);
  engine.Answer(kPcrReadCode, answer, 20 * kMs);
  ResponseBuffer response(1024);

  EXPECT_EQ(TisRequestLocality(), EFI_SUCCESS);
  EXPECT_EQ(SendReceive(kPcrRead, response), EFI_SUCCESS);
  EXPECT_EQ(TisReleaseLocality(), EFI_SUCCESS);

  EXPECT_EQ(response.entry.Size, 90u);
  EXPECT_EQ(response.Received(), answer);
  EXPECT_TRUE(response.GuardIntact());
  ASSERT_EQ(engine.history().size(), 1u);
  EXPECT_EQ(engine.history()[0].command, kPcrRead);
  EXPECT_EQ(engine.history()[0].locality, 0u);

  std::vector<std::pair<uint64_t, uint32_t>> expected = {{TPM_ACCESS_0, 0x02}, {TPM_STS_0, 0x40}};
  for (uint8_t byte : kPcrRead) expected.emplace_back(TPM_DATA_FIFO_0, byte);
  expected.emplace_back(TPM_STS_0, 0x20);
  expected.emplace_back(TPM_STS_0, 0x40);
  expected.emplace_back(TPM_ACCESS_0, 0x20);
  std::vector<std::pair<uint64_t, uint32_t>> writes;
  for (const BusAccess &write : Writes()) writes.emplace_back(write.address, write.value);
  EXPECT_EQ(writes, expected);

  // Every response byte follows a dataAvail test: a valid read, then the read that shows it.
  size_t response_reads = 0;
  uint64_t go_time = 0;
  uint64_t first_read_time = 0;
  for (size_t index = 0; index < trace().size(); ++index) {
    const BusAccess &access = trace()[index];
    EXPECT_EQ(access.width, 1u);
    EXPECT_FALSE(access.stray);
    if (IsWrite(access, TPM_STS_0) && access.value == 0x20) go_time = access.time_ps;
    if (!IsRead(access, TPM_DATA_FIFO_0)) continue;
    if (response_reads++ == 0) first_read_time = access.time_ps;
    ASSERT_GE(index, 2u);
    EXPECT_TRUE(IsRead(trace()[index - 1], TPM_STS_0));
    EXPECT_NE(trace()[index - 1].value & TPM_STS_DATA_AVAIL, 0u);
    EXPECT_TRUE(IsRead(trace()[index - 2], TPM_STS_0));
  }
  EXPECT_EQ(response_reads, 90u);
  EXPECT_GE(first_read_time - go_time, 20 * kMs);  // the engine's execution time passed first
  EXPECT_FALSE(model.locality_active());
  EXPECT_EQ(model.state(), TisState::kIdle);
}

TEST_F(FifoTransport, SecondExchangeRightAfterTheFirstSucceeds) {
  engine.Answer(kPcrReadCode, PcrReadResponse());
  for (int round = 0; round < 2; ++round) {
    ResponseBuffer response(1024);
    ASSERT_EQ(TisRequestLocality(), EFI_SUCCESS);
    ASSERT_EQ(SendReceive(kPcrRead, response), EFI_SUCCESS) << "round " << round;
    EXPECT_EQ(response.Received(), PcrReadResponse());
    ASSERT_EQ(TisReleaseLocality(), EFI_SUCCESS);
  }
  EXPECT_EQ(engine.history().size(), 2u);
}

// The response ends where dataAvail clears; its header's size field is not consulted.
class ResponseSizeField : public FifoFixture, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(ResponseSizeField, IsNotReadTheCountIsWhatTheTpmDelivered) {
  std::vector<uint8_t> answer = zulsim::TpmResponse(0x8001, 0, std::vector<uint8_t>(10, 0x5A));
  const uint32_t claimed = GetParam();
  zulfacts::StoreBigEndian32(&answer[2], claimed);
  engine.Answer(kPcrReadCode, answer);
  GrantLocality();
  ResponseBuffer response(1024);
  EXPECT_EQ(SendReceive(kPcrRead, response), EFI_SUCCESS);
  EXPECT_EQ(response.entry.Size, 20u);
  EXPECT_EQ(response.Received(), answer);
}

INSTANTIATE_TEST_SUITE_P(Claims, ResponseSizeField, ::testing::Values(12u, 200u, 0u));

// ---------------------------------------------------------------------------
// The failure table: one scenario per cause, run as the front end runs it:
// request the locality, exchange, and release only after a good exchange.

struct Phases {
  std::vector<BusAccess> request;
  std::vector<BusAccess> send;
  std::vector<BusAccess> release;
  uint64_t send_ps = 0;
};

struct FailureCase {
  std::string label;              // a fault name from the model's catalog, or a cause
  void (*setup)(FifoFixture &);   // besides the named fault, if any
  size_t command_length;
  bool request_locality;
  EFI_STATUS request_status;
  EFI_STATUS send_status;
  std::optional<EFI_STATUS> release_status;  // none: not released (the exchange failed)
  std::vector<uint8_t> sts_writes;           // TPM_STS_0 writes of the exchange, in order
  size_t command_bytes_written;
  std::optional<uint64_t> size_after;        // none: the entry's 1024 unchanged
  void (*check)(const Phases &);             // counts that matter for this cause
};

void PrintTo(const FailureCase &c, std::ostream *os) { *os << c.label; }

constexpr uint64_t kCapacity = 1024;
const std::vector<uint8_t> kGoPath = {0x40, 0x20, 0x40};
const std::vector<uint8_t> kNoGoPath = {0x40, 0x40};

class FailureTable : public FifoFixture, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(FailureTable, StatusCauseCommandReadyAndResponseSize) {
  const FailureCase &c = GetParam();
  engine.Answer(kPcrReadCode, PcrReadResponse());
  if (const zulsim::FaultKnob *knob = zulsim::FindKnob(zulsim::TisFifoModel::FaultKnobs(), c.label)) {
    zulsim::FaultTargets targets{.fifo = &model};
    knob->set(targets, true);
  }
  if (c.setup != nullptr) c.setup(*this);
  const std::vector<uint8_t> command =
      c.command_length == kPcrRead.size() ? kPcrRead : CommandOfLength(c.command_length);
  ResponseBuffer response(kCapacity);
  Phases phases;

  if (c.request_locality) {
    EXPECT_EQ(TisRequestLocality(), c.request_status);
  }
  phases.request = trace();
  platform.bus().ClearTrace();
  const uint64_t start = platform.clock().now_ps();
  EXPECT_EQ(SendReceive(command, response), c.send_status);
  phases.send_ps = platform.clock().now_ps() - start;
  phases.send = trace();
  platform.bus().ClearTrace();
  if (c.release_status) {
    EXPECT_EQ(TisReleaseLocality(), *c.release_status);
  }
  phases.release = trace();

  EXPECT_EQ(WrittenTo(phases.send, TPM_STS_0), c.sts_writes);
  if (!c.sts_writes.empty()) {
    // Nothing follows the closing commandReady.
    ASSERT_FALSE(phases.send.empty());
    auto last_write = std::find_if(phases.send.rbegin(), phases.send.rend(), [](const BusAccess &a) {
      return a.kind == AccessKind::kMmioWrite;
    });
    ASSERT_NE(last_write, phases.send.rend());
    EXPECT_EQ(last_write->address, TPM_STS_0);
    EXPECT_EQ(last_write->value, 0x40u);
  }
  EXPECT_EQ(Count(phases.send, AccessKind::kMmioWrite, TPM_DATA_FIFO_0), c.command_bytes_written);
  EXPECT_EQ(response.entry.Size, c.size_after.value_or(kCapacity));
  EXPECT_TRUE(response.GuardIntact());
  for (const BusAccess &access : phases.send) {
    EXPECT_EQ(access.width, 1u);
  }
  if (c.check != nullptr) c.check(phases);
}

void SeizeOnceCommandReadyIsSeen(FifoFixture &f) {
  f.platform.bus().set_observer([&f](const BusAccess &access) {
    if (access.kind == AccessKind::kMmioRead && access.address == TPM_STS_0 &&
        (access.value & TPM_STS_COMMAND_READY) != 0) {
      f.model.Seize();
    }
  });
}

const FailureCase kFailureCases[] = {
    {"exchange completes", nullptr, 26, true, EFI_SUCCESS, EFI_SUCCESS, EFI_SUCCESS, kGoPath, 26,
     90, nullptr},
    {"fifo.locality-never-granted", nullptr, 26, true, EFI_NOT_READY, EFI_DEVICE_ERROR,
     std::nullopt, {}, 0, std::nullopt,
     [](const Phases &p) {
       // One request, then 30,000 polls of the access register after the first look.
       EXPECT_EQ(WrittenTo(p.request, TPM_ACCESS_0), std::vector<uint8_t>{0x02});
       EXPECT_EQ(Count(p.request, AccessKind::kMmioRead, TPM_ACCESS_0), 1u + 30000u);
       EXPECT_EQ(p.send.size(), 2u);  // only the two looks at TPM_ACCESS_0
     }},
    {"locality never requested", nullptr, 26, false, EFI_SUCCESS, EFI_DEVICE_ERROR, std::nullopt,
     {}, 0, std::nullopt, [](const Phases &p) { EXPECT_EQ(p.send.size(), 2u); }},
    {"fifo.command-ready-never", nullptr, 26, true, EFI_SUCCESS, EFI_DEVICE_ERROR, std::nullopt,
     kNoGoPath, 0, std::nullopt,
     [](const Phases &p) {
       // Two attempts of 30,000 polls; no write after the second gives up.
       EXPECT_EQ(Count(p.send, AccessKind::kMmioRead, TPM_STS_0), 60000u);
       EXPECT_EQ(p.send.back().kind, AccessKind::kMmioRead);
     }},
    {"command of size 0", nullptr, 0, true, EFI_SUCCESS, EFI_INVALID_PARAMETER, std::nullopt,
     kNoGoPath, 0, std::nullopt, nullptr},
    {"locality seized after command-ready", SeizeOnceCommandReadyIsSeen, 26, true, EFI_SUCCESS,
     EFI_ABORTED, std::nullopt, kNoGoPath, 0, std::nullopt, nullptr},
    {"fifo.burst-stuck-send", nullptr, 26, true, EFI_SUCCESS, EFI_TIMEOUT, std::nullopt,
     kNoGoPath, 0, std::nullopt,
     [](const Phases &p) {
       EXPECT_EQ(Count(p.send, AccessKind::kMmioRead, TPM_BURST_COUNT_LOW_0), 7500u);
       EXPECT_EQ(Count(p.send, AccessKind::kMmioRead, TPM_BURST_COUNT_HIGH_0), 7500u);
     }},
    {"fifo.expect-clear-early", nullptr, 26, true, EFI_SUCCESS, EFI_ABORTED, std::nullopt,
     kNoGoPath, 25, std::nullopt, nullptr},
    {"fifo.expect-stuck-set", nullptr, 26, true, EFI_SUCCESS, EFI_ABORTED, std::nullopt,
     kNoGoPath, 26, std::nullopt, nullptr},
    {"fifo.sts-valid-never", nullptr, 26, true, EFI_SUCCESS, EFI_ABORTED, std::nullopt, kNoGoPath,
     25, std::nullopt,
     [](const Phases &p) { EXPECT_GE(p.send_ps, 30000 * kPollDelayPs); }},
    {"fifo.burst-stuck-read", nullptr, 26, true, EFI_SUCCESS, EFI_TIMEOUT, std::nullopt, kGoPath,
     26, std::nullopt,
     [](const Phases &p) { EXPECT_EQ(Count(p.send, AccessKind::kMmioRead, TPM_DATA_FIFO_0), 0u); }},
    {"fifo.data-avail-never", nullptr, 26, true, EFI_SUCCESS, EFI_TIMEOUT, std::nullopt, kGoPath,
     26, std::nullopt,
     [](const Phases &p) {
       EXPECT_EQ(Count(p.send, AccessKind::kMmioRead, TPM_DATA_FIFO_0), 0u);
       EXPECT_GE(p.send_ps, TIS_DATA_AVAIL_WAIT_POLLS * kPollDelayPs);  // at least 9 s
       EXPECT_LE(p.send_ps, 11 * kSecond);
     }},
    {"fifo.data-avail-stuck", nullptr, 26, true, EFI_SUCCESS, EFI_BUFFER_TOO_SMALL, std::nullopt,
     kGoPath, 26, kCapacity,
     [](const Phases &p) {
       EXPECT_EQ(Count(p.send, AccessKind::kMmioRead, TPM_DATA_FIFO_0), kCapacity);
     }},
    {"fifo.response-short", nullptr, 26, true, EFI_SUCCESS, EFI_SUCCESS, EFI_SUCCESS, kGoPath, 26,
     6, nullptr},
    {"fifo.burst-fixed-1", nullptr, 26, true, EFI_SUCCESS, EFI_SUCCESS, EFI_SUCCESS, kGoPath, 26,
     90, nullptr},
    {"fifo.burst-fixed-8", nullptr, 26, true, EFI_SUCCESS, EFI_SUCCESS, EFI_SUCCESS, kGoPath, 26,
     90, nullptr},
    {"fifo.relinquish-ignored", nullptr, 26, true, EFI_SUCCESS, EFI_SUCCESS, EFI_DEVICE_ERROR,
     kGoPath, 26, 90,
     [](const Phases &p) {
       EXPECT_EQ(WrittenTo(p.release, TPM_ACCESS_0), std::vector<uint8_t>{0x20});
     }},
    // A TPM gone from the bus reads all ones: the locality looks active and
    // Expect looks set after the last byte.
    {"fifo.vanish", nullptr, 26, true, EFI_SUCCESS, EFI_ABORTED, std::nullopt, kNoGoPath, 26,
     std::nullopt,
     [](const Phases &p) { EXPECT_TRUE(WrittenTo(p.request, TPM_ACCESS_0).empty()); }},
    // Gone after tpmGo: dataAvail looks set for ever, and the buffer fills with 0xFF.
    {"fifo.vanish-on-go", nullptr, 26, true, EFI_SUCCESS, EFI_BUFFER_TOO_SMALL, std::nullopt,
     kGoPath, 26, kCapacity, nullptr},
    // The locality gone once the last byte is in: TPM_STS reads 0xFF, so
    // Expect looks set after the last byte; no tpmGo.
    {"fifo.locality-lost-before-go", nullptr, 26, true, EFI_SUCCESS, EFI_ABORTED, std::nullopt,
     kNoGoPath, 26, std::nullopt, nullptr},
    // TPM_STS read again within 20 us reads 0xFF: the second read of the
    // Expect test after the last byte, 1 us after the first, looks set.
    {"fifo.sts-polled-too-fast",
     [](FifoFixture &f) { f.model.settings().min_sts_poll_interval_ps = 20'000'000; }, 26, true,
     EFI_SUCCESS, EFI_ABORTED, std::nullopt, kNoGoPath, 26, std::nullopt, nullptr},
};

INSTANTIATE_TEST_SUITE_P(Causes, FailureTable, ::testing::ValuesIn(kFailureCases),
                         [](const ::testing::TestParamInfo<FailureCase> &info) {
                           std::string name;
                           for (char ch : info.param.label) {
                             name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                           }
                           return name;
                         });

TEST(FailureTableCoverage, EveryFaultKnobOfTheModelHasACase) {
  for (const zulsim::FaultKnob &info : zulsim::TisFifoModel::FaultKnobs()) {
    const bool covered = std::any_of(std::begin(kFailureCases), std::end(kFailureCases),
                                     [&](const FailureCase &c) { return c.label == info.name; });
    EXPECT_TRUE(covered) << info.name;
  }
}

TEST_F(FifoTransport, NullEntryTouchesNoRegister) {
  TisBufferEntry entry{AddressOf(kPcrRead.data()), kPcrRead.size()};
  GrantLocality();
  EXPECT_EQ(TisSendReceive(nullptr, &entry), EFI_INVALID_PARAMETER);
  EXPECT_EQ(TisSendReceive(&entry, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_TRUE(trace().empty());
}

// ---------------------------------------------------------------------------
// Edge cases.

TEST_F(FifoTransport, RequestWithLocalityAlreadyActiveOnlyLooks) {
  GrantLocality();
  EXPECT_EQ(TisRequestLocality(), EFI_SUCCESS);
  ASSERT_EQ(trace().size(), 1u);
  EXPECT_TRUE(IsRead(trace()[0], TPM_ACCESS_0));
}

TEST_F(FifoTransport, SlowGrantIsWaitedFor) {
  model.settings().grant_delay_ps = 3 * kMs;
  EXPECT_EQ(TisRequestLocality(), EFI_SUCCESS);
  EXPECT_TRUE(model.locality_active());
  // 3 ms at one read per 150 us poll delay: about twenty polls, not one.
  EXPECT_GE(CountReads(TPM_ACCESS_0), 1u + 15u);
  EXPECT_LE(CountReads(TPM_ACCESS_0), 1u + 21u);
}

// activeLocality counts only in a read that also shows tpmRegValidSts.
TEST(FifoLocalityGrant, NeedsActiveLocalityAndValidInTheSameRead) {
  zulsim::Platform platform;
  zulsim::FixedTpmWindow window({0x00, 0x20, 0x80, 0x20, 0xA0});
  platform.bus().MapMmio(zulsim::kTpmWindowBase, zulsim::kTpmWindowSize, &window);
  EXPECT_EQ(TisRequestLocality(), EFI_SUCCESS);
  EXPECT_EQ(window.access_reads(), 5u);  // the first look, then four polls
}

TEST_F(FifoTransport, ReleaseWithNoActiveLocalityWritesNothing) {
  EXPECT_EQ(TisReleaseLocality(), EFI_DEVICE_ERROR);
  EXPECT_EQ(CountWrites(TPM_ACCESS_0), 0u);
  EXPECT_TRUE(Writes().empty());
}

TEST_F(FifoTransport, SlowRelinquishIsWaitedForOnlyUntilTheLocalityClears) {
  model.settings().relinquish_delay_ps = 3 * kMs;
  GrantLocality();
  const uint64_t start = platform.clock().now_ps();
  EXPECT_EQ(TisReleaseLocality(), EFI_SUCCESS);
  EXPECT_FALSE(model.locality_active());
  EXPECT_EQ(ValuesWritten(TPM_ACCESS_0), std::vector<uint8_t>{0x20});
  EXPECT_LT(platform.clock().now_ps() - start, 5 * kMs);
}

// A one-byte command: no byte goes out before the burst count is read once,
// then Expect is checked before the byte and (if it is sent) after it.
TEST_F(FifoTransport, OneByteCommandOnAFaithfulTpmIsRefusedBeforeItsByte) {
  GrantLocality();
  ResponseBuffer response(kCapacity);
  EXPECT_EQ(SendReceive({0x80}, response), EFI_ABORTED);  // Ready: Expect still 0
  EXPECT_EQ(CountReads(TPM_BURST_COUNT_LOW_0), 1u);
  EXPECT_EQ(CountWrites(TPM_DATA_FIFO_0), 0u);
  EXPECT_EQ(ValuesWritten(TPM_STS_0), kNoGoPath);
}

TEST_F(FifoTransport, OneByteCommandGoesThroughBothExpectChecks) {
  model.faults().expect_stuck_set = true;
  GrantLocality();
  ResponseBuffer response(kCapacity);
  EXPECT_EQ(SendReceive({0x80}, response), EFI_ABORTED);
  EXPECT_EQ(CountReads(TPM_BURST_COUNT_LOW_0), 1u);
  // From the burst count read on: high byte, Expect test, the byte, Expect test, commandReady.
  const auto &t = trace();
  auto burst = std::find_if(t.begin(), t.end(),
                            [](const BusAccess &a) { return IsRead(a, TPM_BURST_COUNT_LOW_0); });
  ASSERT_NE(burst, t.end());
  std::vector<std::pair<AccessKind, uint64_t>> tail;
  for (auto it = burst; it != t.end(); ++it) tail.emplace_back(it->kind, it->address);
  const std::vector<std::pair<AccessKind, uint64_t>> expected = {
      {AccessKind::kMmioRead, TPM_BURST_COUNT_LOW_0}, {AccessKind::kMmioRead, TPM_BURST_COUNT_HIGH_0},
      {AccessKind::kMmioRead, TPM_STS_0},             {AccessKind::kMmioRead, TPM_STS_0},
      {AccessKind::kMmioWrite, TPM_DATA_FIFO_0},      {AccessKind::kMmioRead, TPM_STS_0},
      {AccessKind::kMmioRead, TPM_STS_0},             {AccessKind::kMmioWrite, TPM_STS_0}};
  EXPECT_EQ(tail, expected);
  EXPECT_EQ(ValuesWritten(TPM_DATA_FIFO_0), std::vector<uint8_t>{0x80});
}

struct LengthCase {
  size_t response_length;
  uint64_t capacity;
  EFI_STATUS status;
  uint64_t size_after;
};

void PrintTo(const LengthCase &c, std::ostream *os) {
  *os << c.response_length << " bytes into " << c.capacity;
}

class ResponseLength : public FifoFixture, public ::testing::WithParamInterface<LengthCase> {};

TEST_P(ResponseLength, FillsAtMostTheCapacityAndSaysHowMuch) {
  const LengthCase &c = GetParam();
  std::vector<uint8_t> answer = zulsim::TpmResponse(0x8001, 0, std::vector<uint8_t>(c.response_length - 10));
  for (size_t index = 10; index < answer.size(); ++index) answer[index] = static_cast<uint8_t>(index);
  engine.Answer(kPcrReadCode, answer);
  GrantLocality();
  ResponseBuffer response(c.capacity);
  EXPECT_EQ(SendReceive(kPcrRead, response), c.status);
  EXPECT_EQ(response.entry.Size, c.size_after);
  EXPECT_EQ(response.Received(),
            std::vector<uint8_t>(answer.begin(), answer.begin() + static_cast<long>(c.size_after)));
  EXPECT_TRUE(response.GuardIntact());
  EXPECT_EQ(ValuesWritten(TPM_STS_0), kGoPath);
}

INSTANTIATE_TEST_SUITE_P(
    AgainstCapacity, ResponseLength,
    ::testing::Values(LengthCase{64, 64, EFI_SUCCESS, 64},            // exactly the buffer
                      LengthCase{65, 64, EFI_BUFFER_TOO_SMALL, 64},   // one byte longer
                      LengthCase{40, 64, EFI_SUCCESS, 40},            // shorter
                      LengthCase{1024, 1024, EFI_SUCCESS, 1024},      // the module's capacity
                      LengthCase{1500, 1024, EFI_BUFFER_TOO_SMALL, 1024}));

// The burst count read while sending: one read per burst, and one more before
// the last byte only when the last burst was used up.
struct BurstCase {
  const char *label;
  uint16_t fixed_burst;  // 0: the FIFO's real room (64 bytes deep)
  size_t command_length;
  size_t burst_reads;
};

void PrintTo(const BurstCase &c, std::ostream *os) { *os << c.label; }

class SendBursts : public FifoFixture, public ::testing::WithParamInterface<BurstCase> {};

TEST_P(SendBursts, BurstCountReadsFollowTheRoomTheTpmReports) {
  const BurstCase &c = GetParam();
  model.faults().fixed_burst = c.fixed_burst;
  const std::vector<uint8_t> command = CommandOfLength(c.command_length);
  GrantLocality();
  ResponseBuffer response(kCapacity);
  ASSERT_EQ(SendReceive(command, response), EFI_SUCCESS);
  ASSERT_EQ(engine.history().size(), 1u);
  EXPECT_EQ(engine.history()[0].command, command);
  size_t burst_reads = 0;
  bool sending = true;
  for (size_t index = 0; index < trace().size(); ++index) {
    const BusAccess &access = trace()[index];
    if (IsWrite(access, TPM_STS_0) && access.value == TPM_STS_GO) sending = false;
    if (sending && IsRead(access, TPM_BURST_COUNT_LOW_0)) {
      ++burst_reads;
      ASSERT_LT(index + 1, trace().size());
      EXPECT_TRUE(IsRead(trace()[index + 1], TPM_BURST_COUNT_HIGH_0));  // low byte, then high
    }
  }
  EXPECT_EQ(burst_reads, c.burst_reads);
}

INSTANTIATE_TEST_SUITE_P(
    Counts, SendBursts,
    ::testing::Values(BurstCase{"room_64_left_over_carries", 0, 26, 1},
                      BurstCase{"fixed_1", 1, 26, 26},
                      BurstCase{"fixed_8_left_over_carries", 8, 26, 4},
                      BurstCase{"fixed_8_used_up_reads_again", 8, 9, 2},
                      BurstCase{"room_64_used_up_reads_again", 0, 65, 2}),
    [](const ::testing::TestParamInfo<BurstCase> &info) { return std::string(info.param.label); });

// The burst count read while receiving: after each read of it, at most that
// many bytes come out of the data FIFO before it is read again (a real part
// inserts wait states past it), and every byte comes out in order.
struct ReadBurstCase {
  const char *label;
  uint16_t fixed_burst;  // 0: the FIFO's real fill (64 bytes deep)
  std::vector<size_t> bytes_per_burst;  // the 90-byte PCR_Read response
};

void PrintTo(const ReadBurstCase &c, std::ostream *os) { *os << c.label; }

class ReadBursts : public FifoFixture, public ::testing::WithParamInterface<ReadBurstCase> {};

TEST_P(ReadBursts, NoMoreBytesPerBurstThanTheCountRead) {
  const ReadBurstCase &c = GetParam();
  model.faults().fixed_burst = c.fixed_burst;
  engine.Answer(kPcrReadCode, PcrReadResponse());
  GrantLocality();
  ResponseBuffer response(kCapacity);
  ASSERT_EQ(SendReceive(kPcrRead, response), EFI_SUCCESS);
  EXPECT_EQ(response.Received(), PcrReadResponse());
  auto go = std::find_if(trace().begin(), trace().end(), [](const BusAccess &a) {
    return IsWrite(a, TPM_STS_0) && a.value == TPM_STS_GO;
  });
  ASSERT_NE(go, trace().end());
  std::vector<size_t> bytes_per_burst;
  for (auto access = go; access != trace().end(); ++access) {
    if (IsRead(*access, TPM_BURST_COUNT_LOW_0)) bytes_per_burst.push_back(0);
    if (IsRead(*access, TPM_DATA_FIFO_0)) {
      ASSERT_FALSE(bytes_per_burst.empty()) << "a data byte read before any burst count";
      ++bytes_per_burst.back();
    }
  }
  EXPECT_EQ(bytes_per_burst, c.bytes_per_burst);
}

INSTANTIATE_TEST_SUITE_P(
    Counts, ReadBursts,
    ::testing::Values(
        ReadBurstCase{"room_64", 0, {64, 26}},
        // 8 claimed also for the last 2 bytes: dataAvail ends the burst.
        ReadBurstCase{"fixed_8", 8, {8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 2}},
        ReadBurstCase{"fixed_1", 1, std::vector<size_t>(90, 1)}),
    [](const ::testing::TestParamInfo<ReadBurstCase> &info) { return std::string(info.param.label); });

TEST_F(FifoTransport, BurstCountCombinesHighAndLowBytes) {
  model.settings().fifo_depth = 300;
  GrantLocality();
  RegWrite8(TPM_STS_0, TPM_STS_COMMAND_READY);
  EXPECT_EQ(TisReadBurstCount(), 300u);
}

TEST_F(FifoTransport, BurstCountStuckWhileReadingPollsFor7500DelaysAndKeepsTheSize) {
  model.faults().burst_stuck_read = true;
  GrantLocality();
  ResponseBuffer response(kCapacity);
  ASSERT_EQ(SendReceive(kPcrRead, response), EFI_TIMEOUT);
  EXPECT_EQ(response.entry.Size, kCapacity);
  // Reading starts after tpmGo; there the burst count is polled 7,500 times.
  auto go = std::find_if(trace().begin(), trace().end(), [](const BusAccess &a) {
    return IsWrite(a, TPM_STS_0) && a.value == TPM_STS_GO;
  });
  ASSERT_NE(go, trace().end());
  EXPECT_EQ(std::count_if(go, trace().end(),
                          [](const BusAccess &a) { return IsRead(a, TPM_BURST_COUNT_LOW_0); }),
            7500);
  EXPECT_EQ(ValuesWritten(TPM_STS_0), kGoPath);
}

TEST_F(FifoTransport, ValidWaitGivesUpAfter30000PollDelaysAnd29999Reads) {
  model.faults().sts_valid_never = true;
  GrantLocality();
  const uint64_t start = platform.clock().now_ps();
  UINT32 polls = 0;
  EXPECT_EQ(TisWaitValidAndTestCounted(TPM_STS_0, TPM_STS_DATA_AVAIL, &polls), 0u);
  EXPECT_EQ(polls, 30000u);
  EXPECT_EQ(CountReads(TPM_STS_0), 29999u);
  EXPECT_GE(platform.clock().now_ps() - start, 30000 * kPollDelayPs);
}

// Only bit 7 (tpmRegValidSts, stsValid) makes the other bits count: a register
// that reads the tested bits, and bit 0, with bit 7 clear ends no wait.
struct ValidBitCase {
  uint64_t address;
  uint8_t value;  // what the register always reads
  uint8_t mask;
  uint8_t result;
  UINT32 polls;
  size_t reads;  // of the register, as the bus saw them
};

void PrintTo(const ValidBitCase &c, std::ostream *os) {
  *os << std::hex << "0x" << c.address << " reading 0x" << int{c.value};
}

class ValidBit : public ::testing::TestWithParam<ValidBitCase> {};

TEST_P(ValidBit, OnlyBit7EndsTheWait) {
  const ValidBitCase &c = GetParam();
  zulsim::Platform platform;
  zulsim::FixedTpmWindow window({c.value});
  window.set_default_value(c.value);
  platform.bus().MapMmio(zulsim::kTpmWindowBase, zulsim::kTpmWindowSize, &window);
  platform.bus().set_tracing(true);
  UINT32 polls = 0;
  EXPECT_EQ(TisWaitValidAndTestCounted(c.address, c.mask, &polls), c.result);
  EXPECT_EQ(polls, c.polls);
  const auto &trace = platform.bus().trace();
  EXPECT_EQ(static_cast<size_t>(std::count_if(trace.begin(), trace.end(),
                                              [&c](const BusAccess &a) {
                                                return a.kind == AccessKind::kMmioRead &&
                                                       a.address == c.address;
                                              })),
            c.reads);
  EXPECT_EQ(trace.size(), c.reads);  // and nothing else on the bus
}

INSTANTIATE_TEST_SUITE_P(
    Registers, ValidBit,
    // Never valid: 30,000 poll delays, a read after each but the last (29,999).
    // Valid at once: one poll delay, the read that sees bit 7 and the read masked.
    ::testing::Values(ValidBitCase{TPM_STS_0, 0x01, TPM_STS_DATA_AVAIL, 0, 30000, 29999},
                      ValidBitCase{TPM_STS_0, 0x19, TPM_STS_DATA_AVAIL, 0, 30000, 29999},
                      ValidBitCase{TPM_STS_0, 0x7F, TPM_STS_EXPECT, 0, 30000, 29999},
                      ValidBitCase{TPM_ACCESS_0, 0x21, TPM_ACCESS_ACTIVE_LOCALITY, 0, 30000, 29999},
                      ValidBitCase{TPM_STS_0, 0x91, TPM_STS_DATA_AVAIL, 0x10, 1, 2},
                      ValidBitCase{TPM_ACCESS_0, 0xA1, TPM_ACCESS_ACTIVE_LOCALITY, 0x20, 1, 2}));

TEST_F(FifoTransport, ValidWaitReadsTwiceAndMasksTheSecondRead) {
  GrantLocality();
  RegWrite8(TPM_STS_0, TPM_STS_COMMAND_READY);
  platform.bus().ClearTrace();
  UINT32 polls = 0;
  EXPECT_EQ(TisWaitValidAndTestCounted(TPM_STS_0, TPM_STS_COMMAND_READY | TPM_STS_DATA_AVAIL, &polls),
            TPM_STS_COMMAND_READY);
  EXPECT_EQ(polls, 1u);
  EXPECT_EQ(CountReads(TPM_STS_0), 2u);
}

// The overall bound on the wait for dataAvail: a slow command still fits, a
// TPM that takes longer than the bound is given up on with EFI_TIMEOUT.
struct SlowCase {
  uint64_t execution_ps;
  EFI_STATUS status;
};

void PrintTo(const SlowCase &c, std::ostream *os) { *os << c.execution_ps / kMs << " ms"; }

class SlowCommand : public FifoFixture, public ::testing::WithParamInterface<SlowCase> {};

TEST_P(SlowCommand, FitsInsideTheResponseWaitOrTimesOut) {
  engine.Answer(kPcrReadCode, PcrReadResponse(), GetParam().execution_ps);
  GrantLocality();
  ResponseBuffer response(kCapacity);
  EXPECT_EQ(SendReceive(kPcrRead, response), GetParam().status);
  EXPECT_EQ(ValuesWritten(TPM_STS_0), kGoPath);
  EXPECT_EQ(response.entry.Size, GetParam().status == EFI_SUCCESS ? 90u : kCapacity);
}

INSTANTIATE_TEST_SUITE_P(Bound, SlowCommand,
                         ::testing::Values(SlowCase{8 * kSecond, EFI_SUCCESS},
                                           SlowCase{12 * kSecond, EFI_TIMEOUT}));


// ---------------------------------------------------------------------------
// The length of the waits: poll delays counted in stalls (one CPUID leaf 0x15
// each, five per poll delay) and in virtual time.

constexpr uint64_t kStallsPerPollDelay = 5;

// Relinquishing is never acknowledged: a test before the write, one after
// it, 7,500 passes of a poll delay and a test, and a last test. Every test
// of the valid-and-test wait takes one poll delay here (the register is valid
// at once): 1 + 1 + 7,500 x 2 + 1 = 15,003 poll delays.
TEST_F(FifoTransport, ReleaseNeverAcknowledgedWaits7500PassesOfTwoPollDelays) {
  model.faults().relinquish_ignored = true;
  GrantLocality();
  const uint64_t stalls = platform.cpu().leaf15_count();
  const uint64_t start = platform.clock().now_ps();
  EXPECT_EQ(TisReleaseLocality(), EFI_DEVICE_ERROR);
  EXPECT_EQ(platform.cpu().leaf15_count() - stalls, 15003 * kStallsPerPollDelay);
  EXPECT_EQ(CountReads(TPM_ACCESS_0), 2u * (1 + 1 + 7500 + 1));
  EXPECT_EQ(ValuesWritten(TPM_ACCESS_0), std::vector<uint8_t>{0x20});
  const uint64_t elapsed = platform.clock().now_ps() - start;
  EXPECT_GE(elapsed, 15003 * kPollDelayPs);
  EXPECT_LT(elapsed, 15003 * kPollDelayPs + 100 * kMs);
}

// A window whose TPM_ACCESS_0 shows locality 0 active and valid, and whose
// TPM_STS_0 shows commandReady from its Nth read on.
class CommandReadyOnRead : public zulsim::MmioDevice {
 public:
  explicit CommandReadyOnRead(uint64_t first_ready_read) : first_ready_read_(first_ready_read) {}
  uint32_t MmioRead(uint64_t offset, unsigned) override {
    if (offset == 0x00) return 0xA0;
    if (offset == 0x18) return ++sts_reads_ >= first_ready_read_ ? 0xC0 : 0x80;
    return 0xFF;
  }
  void MmioWrite(uint64_t offset, unsigned, uint32_t value) override {
    if (offset == 0x18) sts_writes_.push_back(static_cast<uint8_t>(value));
  }
  uint64_t sts_reads() const { return sts_reads_; }
  const std::vector<uint8_t> &sts_writes() const { return sts_writes_; }

 private:
  uint64_t first_ready_read_;
  uint64_t sts_reads_ = 0;
  std::vector<uint8_t> sts_writes_;
};

struct CommandReadyCase {
  uint64_t first_ready_read;
  bool succeeds;
  size_t commandReady_writes;
  uint64_t sts_reads;
  uint64_t poll_delays;  // the locality test's one, then one per TPM_STS_0 read
};

void PrintTo(const CommandReadyCase &c, std::ostream *os) {
  *os << "ready on read " << c.first_ready_read;
}

class CommandReadyAttempts : public ::testing::TestWithParam<CommandReadyCase> {};

// Each attempt polls TPM_STS_0 30,000 times; commandReady first seen on the
// 30,000th poll counts as not seen, and the second attempt writes it again.
TEST_P(CommandReadyAttempts, SeenOnTheLastPollCountsAsNotSeen) {
  const CommandReadyCase &c = GetParam();
  zulsim::Platform platform;
  CommandReadyOnRead window(c.first_ready_read);
  platform.bus().MapMmio(zulsim::kTpmWindowBase, zulsim::kTpmWindowSize, &window);
  const uint64_t start = platform.clock().now_ps();
  EFI_STATUS status = TisMakeCommandReady();
  EXPECT_EQ(EFI_ERROR(status), c.succeeds ? FALSE : TRUE);
  EXPECT_EQ(window.sts_writes(), std::vector<uint8_t>(c.commandReady_writes, 0x40));
  EXPECT_EQ(window.sts_reads(), c.sts_reads);
  EXPECT_EQ(platform.cpu().leaf15_count(), c.poll_delays * kStallsPerPollDelay);
  const uint64_t elapsed = platform.clock().now_ps() - start;
  EXPECT_GE(elapsed, c.poll_delays * kPollDelayPs);
  EXPECT_LT(elapsed, c.poll_delays * (kPollDelayPs + 20'000'000));
}

INSTANTIATE_TEST_SUITE_P(
    Polls, CommandReadyAttempts,
    ::testing::Values(CommandReadyCase{1, true, 1, 1, 1 + 1},
                      CommandReadyCase{29999, true, 1, 29999, 1 + 29999},
                      CommandReadyCase{30000, true, 2, 30001, 1 + 30000 + 1},
                      CommandReadyCase{59999, true, 2, 59999, 1 + 59999},
                      CommandReadyCase{60000, false, 2, 60000, 1 + 60000}));

// ---------------------------------------------------------------------------
// The overall limit of the wait for dataAvail holds when CPUID leaf 0x15
// reports no frequency: every stall is then zero-length, and 60,000 poll
// delays pass in a fraction of a second.

constexpr zulsim::CpuidLeaf15 kNoFrequency = {0, 0, 0};

// TPM_STS_0 reads between tpmGo and the closing commandReady or the first
// response byte.
size_t StatusReadsAfterGo(const std::vector<BusAccess> &trace) {
  auto go = std::find_if(trace.begin(), trace.end(), [](const BusAccess &a) {
    return FifoFixture::IsWrite(a, TPM_STS_0) && a.value == TPM_STS_GO;
  });
  size_t reads = 0;
  for (auto it = go; it != trace.end(); ++it) {
    if (FifoFixture::IsRead(*it, TPM_DATA_FIFO_0) || FifoFixture::IsWrite(*it, TPM_STS_0)) {
      if (it != go) break;
    }
    reads += FifoFixture::IsRead(*it, TPM_STS_0) ? 1 : 0;
  }
  return reads;
}

TEST_F(FifoTransport, NoTscFrequencyStillAllowsASlowCommand) {
  platform.cpu().set_leaf15(kNoFrequency);
  engine.Answer(kPcrReadCode, PcrReadResponse(), 300 * kMs);
  GrantLocality();
  ResponseBuffer response(kCapacity);
  const uint64_t start = platform.clock().now_ps();
  EXPECT_EQ(SendReceive(kPcrRead, response), EFI_SUCCESS);
  EXPECT_EQ(response.Received(), PcrReadResponse());
  EXPECT_GE(platform.clock().now_ps() - start, 300 * kMs);
  // Two reads per pass of the valid-and-test wait: far more than 60,000
  // poll delays went by before dataAvail rose.
  EXPECT_GT(StatusReadsAfterGo(trace()), 2u * 60000);
}

struct NeverAnswersCase {
  const char *name;
  zulsim::CpuidLeaf15 leaf;
  uint64_t tsc_hz;      // 0: the simulated CPU's own rate
  uint64_t minimum_ps;  // how long the wait must last at least
  uint64_t maximum_ps;  // ... and at most
};

void PrintTo(const NeverAnswersCase &c, std::ostream *os) { *os << c.name; }

class DataAvailLimit : public FifoFixture, public ::testing::WithParamInterface<NeverAnswersCase> {};

// A TPM that never raises dataAvail: the wait still ends, with EFI_TIMEOUT,
// no sooner than 9 s. Without a frequency the counter is taken to tick at
// 6 GHz: 54,000,000,000 ticks, which a 6 GHz counter covers in 9 s and the
// simulated 2.4 GHz one in 22.5 s. Register accesses of 20 us let the
// zero-length poll delays pass in fewer host steps; 60,000 of them still take
// far less than 9 s (about 2.4 s).
TEST_P(DataAvailLimit, EndsNoSoonerThanNineSeconds) {
  const NeverAnswersCase &c = GetParam();
  platform.cpu().set_leaf15(c.leaf);
  if (c.tsc_hz != 0) platform.cpu().set_tsc_hz(c.tsc_hz);
  if (c.leaf.eax == 0) platform.bus().set_latency_ps(20'000'000);
  model.faults().data_avail_never = true;
  GrantLocality();
  // Timed from the first poll of the wait: the last command byte's Expect
  // test is the only wait before it.
  uint64_t go_ps = 0;
  platform.bus().set_observer([&](const BusAccess &access) {
    if (FifoFixture::IsWrite(access, TPM_STS_0) && access.value == TPM_STS_GO) go_ps = access.time_ps;
  });
  platform.bus().set_tracing(false);
  ResponseBuffer response(kCapacity);
  EXPECT_EQ(SendReceive(kPcrRead, response), EFI_TIMEOUT);
  const uint64_t waited = platform.clock().now_ps() - go_ps;
  EXPECT_GE(waited, c.minimum_ps);
  EXPECT_LT(waited, c.maximum_ps);
  EXPECT_EQ(model.state(), TisState::kIdle);  // commandReady written after the time-out
}

INSTANTIATE_TEST_SUITE_P(
    Processors, DataAvailLimit,
    ::testing::Values(
        // 60,000 poll delays of at least 150 us each, and their register
        // reads (2 us) and stall overshoots: 9 s to 9.6 s.
        NeverAnswersCase{"Leaf15Reported", {2, 176, 0}, 0, 60000 * kPollDelayPs,
                         60000 * 160'000'000ull},
        // One pass of the wait (about 41 us) past the counter's limit at most.
        NeverAnswersCase{"NoFrequencySixGigahertzCounter", kNoFrequency, 6'000'000'000, 9 * kSecond,
                         9 * kSecond + kMs},
        NeverAnswersCase{"NoFrequencySlowerCounter", kNoFrequency, 0, 22'500 * kMs,
                         22'500 * kMs + kMs}),
    [](const ::testing::TestParamInfo<NeverAnswersCase> &info) { return std::string(info.param.name); });

// With a reported frequency the limit is the 60,000 poll delays, counted in
// stalls: five per poll delay, and the one frequency reading of the counter
// check once they are spent.
TEST_F(FifoTransport, DataAvailLimitIsSixtyThousandPollDelays) {
  model.faults().data_avail_never = true;
  GrantLocality();
  uint64_t stalls_at_go = 0;
  platform.bus().set_observer([&](const BusAccess &access) {
    if (FifoFixture::IsWrite(access, TPM_STS_0) && access.value == TPM_STS_GO) {
      stalls_at_go = platform.cpu().leaf15_count();
    }
  });
  platform.bus().set_tracing(false);
  ResponseBuffer response(kCapacity);
  EXPECT_EQ(SendReceive(kPcrRead, response), EFI_TIMEOUT);
  EXPECT_EQ(platform.cpu().leaf15_count() - stalls_at_go, 60000 * kStallsPerPollDelay + 1);
}

}  // namespace
