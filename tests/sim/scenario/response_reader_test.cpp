// The response bytes the module read off the interface, exchange by
// exchange: FIFO data register reads in order; the CRB buffer's last pass
// from the address TPM_CRB_CTRL_RSP_ADDR_0 gave.
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "facts/PlatformFacts.h"
#include "sim/scenario/ResponseReader.h"

namespace {

using zulsim::AccessKind;
using zulsim::BusAccess;
using zulsim::ResponseReader;
using zulsim::TpmInterface;
using Bytes = std::vector<uint8_t>;

BusAccess Read(uint64_t address, uint32_t value, unsigned width = 1) {
  BusAccess access;
  access.kind = AccessKind::kMmioRead;
  access.width = width;
  access.address = address;
  access.value = value;
  return access;
}

constexpr uint64_t kFifoData = 0xFED40024;
constexpr uint64_t kCrbRspAddress = 0xFED40068;
constexpr uint64_t kBuffer = 0xFED40080;

TEST(ResponseReader, FifoDataReadsInOrderPerExchange) {
  ResponseReader reader(TpmInterface::kFifo);
  reader.OnAccess(Read(kFifoData, 0x99), 0);  // before any exchange: not a response
  reader.OnAccess(Read(kFifoData, 0x80), 1);
  reader.OnAccess(Read(0xFED40018, 0x90), 1);  // TPM_STS: not data
  reader.OnAccess(Read(kFifoData, 0x01), 1);
  reader.OnAccess(Read(kFifoData, 0xC4), 3);
  ASSERT_EQ(reader.responses().size(), 3u);
  EXPECT_EQ(reader.responses()[0], (Bytes{0x80, 0x01}));
  EXPECT_EQ(reader.responses()[1], std::nullopt);  // read nothing
  EXPECT_EQ(reader.responses()[2], (Bytes{0xC4}));
}

TEST(ResponseReader, CrbKeepsTheLastPassFromTheReportedAddress) {
  ResponseReader reader(TpmInterface::kCrb);
  reader.OnAccess(Read(kBuffer, 0x11), 1);  // before the address was read: ignored
  reader.OnAccess(Read(kCrbRspAddress, static_cast<uint32_t>(kBuffer), 4), 1);
  const Bytes header = {0x80, 0x01, 0x00};  // a first pass, cut short
  for (size_t i = 0; i < header.size(); ++i) {
    reader.OnAccess(Read(kBuffer + i, header[i]), 1);
  }
  const Bytes whole = {0x80, 0x01, 0x00, 0x00, 0x00, 0x0A, 0x00, 0x00, 0x01, 0x00};
  for (size_t i = 0; i < whole.size(); ++i) {
    reader.OnAccess(Read(kBuffer + i, whole[i]), 1);
  }
  reader.OnAccess(Read(kBuffer + 20, 0x55), 1);  // not next in the pass
  ASSERT_EQ(reader.responses().size(), 1u);
  EXPECT_EQ(reader.responses()[0], whole);
}

TEST(ResponseReader, CrbAddressOfAnEarlierExchangeIsNotReused) {
  ResponseReader reader(TpmInterface::kCrb);
  reader.OnAccess(Read(kCrbRspAddress, static_cast<uint32_t>(kBuffer), 4), 1);
  reader.OnAccess(Read(kBuffer, 0x80), 2);
  EXPECT_TRUE(reader.responses().empty());
}

}  // namespace
