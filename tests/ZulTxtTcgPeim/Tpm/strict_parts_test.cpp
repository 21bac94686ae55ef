// Whole exchanges through the front end on parts as strict as the TCG PC
// Client Platform TPM Profile lets a real part be, with the typical timing
// profile's interface delays: the CRB data buffer is not the host's while
// the TPM is idle, FIFO stsValid drops after writes and tpmGo, each request
// takes time to be acted on; and parts that misbehave mid-exchange.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "ZulTxtTcgPeim/Tpm/Crb.h"
#include "ZulTxtTcgPeim/Tpm/TpmCommand.h"
#include "facts/PlatformFacts.h"
#include "sim/Platform.h"
#include "sim/devices/CrbModel.h"
#include "sim/devices/TimingProfile.h"
#include "sim/devices/TisFifoModel.h"
#include "sim/engines/ScriptedEngine.h"

namespace {

namespace crb = zulfacts::crb;
namespace fifo = zulfacts::fifo;
using zulsim::BusAccess;

const std::vector<uint8_t> kPcrRead(std::begin(zulfacts::tpm::kTpm20PcrReadCommand),
                                    std::end(zulfacts::tpm::kTpm20PcrReadCommand));
const zulsim::TimingProfile &Typical() { return zulsim::Timing(zulsim::TimingChoice::kTypical); }

// A platform with a scripted TPM 2.0 that answers every command with a
// 20-byte success, the bus trace on.
struct PartRig {
  PartRig() {
    platform.bus().set_tracing(true);
    engine.set_default(zulsim::TpmResponse(zulfacts::tpm::kTpm20NoSessions, 0,
                                           std::vector<uint8_t>(10, 0x5A)));
    Typical().ApplyTo(engine);
  }
  void Map(zulsim::MmioDevice &device) {
    platform.bus().MapMmio(zulfacts::kTpmWindowBase, zulfacts::kTpmWindowSize, &device);
  }
  size_t Writes(uint64_t offset) const {
    return static_cast<size_t>(std::count_if(
        platform.bus().trace().begin(), platform.bus().trace().end(), [offset](const BusAccess &a) {
          return !a.is_read() && a.address == zulfacts::TpmAddress(offset);
        }));
  }
  // Reads of a register that saw every bit of `bits` clear.
  size_t ReadsWithClear(uint64_t offset, uint32_t bits) const {
    return static_cast<size_t>(std::count_if(
        platform.bus().trace().begin(), platform.bus().trace().end(),
        [offset, bits](const BusAccess &a) {
          return a.is_read() && a.address == zulfacts::TpmAddress(offset) && (a.value & bits) == 0;
        }));
  }
  // Reads of a register before the first that shows every bit of `bits` set.
  size_t ReadsUntilSet(uint64_t offset, uint32_t bits) const {
    size_t count = 0;
    for (const BusAccess &a : platform.bus().trace()) {
      if (!a.is_read() || a.address != zulfacts::TpmAddress(offset)) continue;
      if ((a.value & bits) == bits) break;
      ++count;
    }
    return count;
  }
  // A message that begins with `text`.
  bool Logged(const std::string &text) const {
    return std::any_of(platform.messages().begin(), platform.messages().end(),
                       [&text](const zulsim::DebugMessage &m) { return m.text.rfind(text, 0) == 0; });
  }

  zulsim::Platform platform;
  zulsim::ScriptedEngine engine;
};

struct CrbPartRig : PartRig {
  explicit CrbPartRig(zulsim::CrbConfig config = {}) : model(platform.clock(), engine, Configured(config)) {
    Map(model);
  }
  static zulsim::CrbConfig Configured(zulsim::CrbConfig config) {
    Typical().ApplyTo(config);
    return config;
  }
  zulsim::CrbModel model;
};

struct FifoPartRig : PartRig {
  FifoPartRig() : model(platform.clock(), engine) {
    Typical().ApplyTo(model.settings());
    Map(model);
  }
  zulsim::TisFifoModel model;
};

// The typical part grants the locality 200 us after the request, acts on
// cmdReady after 300 us and on goIdle after 100 us; each step of the
// module's CRB waits is one 50 us stall and a register access or two.
TEST(StrictCrbPart, WholeExchangeWaitsForEachRequest) {
  CrbPartRig rig;
  ASSERT_EQ(TpmSubmitCommand(kPcrRead.data()), EFI_SUCCESS);
  ASSERT_EQ(rig.engine.history().size(), 1u);
  EXPECT_EQ(rig.engine.history()[0].command, kPcrRead);  // every byte written while ready
  EXPECT_EQ(rig.model.dropped_buffer_writes(), 0u);
  // requestAccess at 0, 52, 104, 156 us: granted at 200 us, seen on the fourth check.
  EXPECT_EQ(rig.Writes(crb::kLocCtrl), 4u);
  // cmdReady written on each step until acted on 300 us later: six steps.
  std::vector<uint32_t> requests;
  for (const BusAccess &a : rig.platform.bus().trace()) {
    if (!a.is_read() && a.address == zulfacts::TpmAddress(crb::kCtrlReq)) requests.push_back(a.value);
  }
  // Six cmdReady before the command, then goIdle after the response: acted
  // on 100 us later, seen on the second step.
  EXPECT_EQ(requests, (std::vector<uint32_t>{1, 1, 1, 1, 1, 1, 2, 2}));
  EXPECT_TRUE(rig.model.idle());
}

// A second command: the TPM is idle after the first; the data buffer is
// the host's only once cmdReady has been acted on.
TEST(StrictCrbPart, SecondCommandAlsoWrittenOnlyOnceReady) {
  CrbPartRig rig;
  ASSERT_EQ(TpmSubmitCommand(kPcrRead.data()), EFI_SUCCESS);
  ASSERT_EQ(TpmSubmitCommand(kPcrRead.data()), EFI_SUCCESS);
  ASSERT_EQ(rig.engine.history().size(), 2u);
  EXPECT_EQ(rig.engine.history()[1].command, kPcrRead);
  EXPECT_EQ(rig.model.dropped_buffer_writes(), 0u);
}

// The size field reads 20 for the header read and 65,536 for the body read:
// the response is not whole, and nothing past the 1,024-byte buffer is read.
TEST(StrictCrbPart, ResponseSizeChangingBetweenReadsIsRefused) {
  CrbPartRig rig;
  rig.model.faults().response_size_changes = true;
  EXPECT_EQ(TpmSubmitCommand(kPcrRead.data()), EFI_DEVICE_ERROR);
  EXPECT_EQ(rig.engine.history().size(), 1u);
  EXPECT_FALSE(rig.Logged("TPM Response Buffer:"));
}

// The part is gone once START is written: the response half finds no
// interface and says so, and the front end reports it.
TEST(StrictCrbPart, PartGoneAfterStartIsUnsupported) {
  CrbPartRig rig;
  rig.model.faults().vanish_after_start = true;
  std::vector<uint8_t> response(1024, 0xA5);
  UINT32 size = 1024;
  EXPECT_EQ(CrbSendReceive(kPcrRead.data(), static_cast<UINT32>(kPcrRead.size()), response.data(),
                           &size),
            EFI_UNSUPPORTED);
  EXPECT_EQ(size, 1024u);
  EXPECT_EQ(response, std::vector<uint8_t>(1024, 0xA5));
  rig.model.Reset();
  rig.model.faults().vanish_after_start = true;
  EXPECT_EQ(TpmSubmitCommand(kPcrRead.data()), EFI_UNSUPPORTED);
  EXPECT_TRUE(rig.Logged("TPM PTP(CRB) communication Failed - Unsupported"));
}

// The typical FIFO part: locality granted 200 us after requestUse, Ready
// 300 us after commandReady, stsValid low for 200 us after each FIFO write
// and after tpmGo, the locality dropped 200 us after relinquish. Each poll
// of the module is five 30 us stalls (150 us) before a read.
struct FifoCase {
  const char *what;
  unsigned stale_valid_reads;
};

class StrictFifoPart : public ::testing::TestWithParam<FifoCase> {};

TEST_P(StrictFifoPart, WholeExchangeWaitsOutEverySettling) {
  FifoPartRig rig;
  rig.model.settings().stale_valid_reads = GetParam().stale_valid_reads;
  ASSERT_EQ(TpmSubmitCommand(kPcrRead.data()), EFI_SUCCESS);
  ASSERT_EQ(rig.engine.history().size(), 1u);
  EXPECT_EQ(rig.engine.history()[0].command, kPcrRead);
  EXPECT_EQ(rig.model.dropped_bytes(), 0u);
  EXPECT_FALSE(rig.model.locality_active());
  // The valid-bit wait polled again while stsValid was low: before the last
  // byte, after it, and after tpmGo, once each.
  EXPECT_EQ(rig.ReadsWithClear(fifo::kSts, fifo::kStsValid), 3u);
  // The front end's presence check, the request's own check, then
  // requestUse: activeLocality not yet there at 150 us, there at 300 us.
  EXPECT_EQ(rig.ReadsUntilSet(fifo::kAccess, fifo::kAccessActiveLocality), 3u);
}

INSTANTIATE_TEST_SUITE_P(Parts, StrictFifoPart,
                         ::testing::Values(FifoCase{"settling", 0},
                                           FifoCase{"settling, first valid read stale", 1}),
                         [](const auto &info) { return std::string(info.param.stale_valid_reads ? "StaleFirstValidRead" : "Settling"); });

}  // namespace
