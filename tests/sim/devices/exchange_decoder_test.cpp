// The exchanges reassembled from bus accesses alone, as the module's
// transports make them over each interface: commands written, started,
// dropped; responses read back (the CRB buffer's last pass); the interface
// handed back or not.
#include <gtest/gtest.h>

#include <iterator>
#include <optional>
#include <vector>

#include "facts/PlatformFacts.h"
#include "sim/devices/CrbDecoder.h"
#include "sim/devices/TisFifoDecoder.h"

namespace zulsim {
namespace {

using Bytes = std::vector<uint8_t>;

using zulfacts::TpmAddress;
namespace fifo = zulfacts::fifo;
namespace crb = zulfacts::crb;

constexpr uint64_t kAccess = TpmAddress(fifo::kAccess);
constexpr uint64_t kSts = TpmAddress(fifo::kSts);
constexpr uint64_t kBurst = TpmAddress(fifo::kBurstCountLow);
constexpr uint64_t kFifo = TpmAddress(fifo::kDataFifo);
constexpr uint64_t kCrbCtrlReq = TpmAddress(crb::kCtrlReq);
constexpr uint64_t kCrbCtrlSts = TpmAddress(crb::kCtrlSts);
constexpr uint64_t kCrbStart = TpmAddress(crb::kCtrlStart);
constexpr uint64_t kCrbCmdAddress = TpmAddress(crb::kCmdLowAddress);
constexpr uint64_t kCrbRspAddress = TpmAddress(crb::kRspLowAddress);
constexpr uint64_t kBuffer = TpmAddress(crb::kDataBuffer);

// A TPM 2.0 response of 10 bytes, and a command of 12 (TPM2_Startup(SU_CLEAR)).
const Bytes kResponse = {0x80, 0x01, 0x00, 0x00, 0x00, 0x0A, 0x00, 0x00, 0x01, 0x00};
const Bytes kCommand(std::begin(zulfacts::tpm::kTpm20StartupClearCommand),
                     std::end(zulfacts::tpm::kTpm20StartupClearCommand));

BusAccess Read(uint64_t address, uint32_t value, unsigned width = 1) {
  return BusAccess{0, AccessKind::kMmioRead, width, address, value, false};
}
BusAccess Write(uint64_t address, uint32_t value, unsigned width = 1) {
  return BusAccess{0, AccessKind::kMmioWrite, width, address, value, false};
}

void WriteFifo(TisFifoDecoder &decoder, const Bytes &bytes) {
  for (uint8_t byte : bytes) {
    decoder.OnAccess(Read(kBurst, 0x40));
    decoder.OnAccess(Write(kFifo, byte));
  }
}
void ReadFifo(TisFifoDecoder &decoder, const Bytes &bytes) {
  for (uint8_t byte : bytes) {
    decoder.OnAccess(Read(kSts, 0x90));
    decoder.OnAccess(Read(kFifo, byte));
  }
}

TEST(TisFifoDecoder, AWholeExchangeFromTheFirstByteToTheLocalityGivenBack) {
  TisFifoDecoder decoder;
  decoder.OnAccess(Write(kAccess, 0x02));  // requestUse
  decoder.OnAccess(Read(kAccess, 0xA1));
  decoder.OnAccess(Read(kFifo, 0xFF));     // before any command: not a response
  decoder.OnAccess(Write(kSts, 0x40));     // commandReady
  WriteFifo(decoder, kCommand);
  decoder.OnAccess(Write(kSts, 0x20));     // tpmGo
  ReadFifo(decoder, kResponse);
  decoder.OnAccess(Write(kSts, 0x40));
  decoder.OnAccess(Read(kFifo, 0x99));     // after commandReady: not a response
  decoder.OnAccess(Read(kAccess, 0xA1));   // before the relinquish: still held
  ASSERT_EQ(decoder.exchanges().size(), 1u);
  EXPECT_FALSE(decoder.exchanges()[0].handed_back);
  decoder.OnAccess(Write(kAccess, 0x20));  // relinquish
  decoder.OnAccess(Read(kAccess, 0x20));   // not valid: says nothing
  EXPECT_FALSE(decoder.exchanges()[0].handed_back);
  decoder.OnAccess(Read(kAccess, 0x81));
  ASSERT_EQ(decoder.exchanges().size(), 1u);
  const BusExchange &exchange = decoder.exchanges()[0];
  EXPECT_EQ(exchange.first_access, 5u);  // after the four accesses and the burst count read
  EXPECT_EQ(exchange.command, kCommand);
  EXPECT_TRUE(exchange.started);
  EXPECT_EQ(exchange.response, kResponse);
  EXPECT_TRUE(exchange.handed_back);
  EXPECT_TRUE(ExchangeWorked(exchange));
  EXPECT_EQ(decoder.started(), 1u);
}

TEST(TisFifoDecoder, ADroppedCommandAndALocalityKeptAreSeenAsSuch) {
  TisFifoDecoder decoder;
  WriteFifo(decoder, Bytes(kCommand.begin(), kCommand.end() - 1));
  decoder.OnAccess(Write(kSts, 0x40));  // Expect cleared early: the module gives up
  WriteFifo(decoder, kCommand);         // the next command
  decoder.OnAccess(Write(kSts, 0x20));
  ReadFifo(decoder, kResponse);
  decoder.OnAccess(Write(kSts, 0x40));
  decoder.OnAccess(Write(kAccess, 0x20));
  decoder.OnAccess(Read(kAccess, 0xA1));  // the TPM keeps the locality active
  ASSERT_EQ(decoder.exchanges().size(), 2u);
  EXPECT_EQ(decoder.exchanges()[0].command, Bytes(kCommand.begin(), kCommand.end() - 1));
  EXPECT_FALSE(decoder.exchanges()[0].started);
  EXPECT_EQ(decoder.exchanges()[0].response, std::nullopt);
  EXPECT_TRUE(decoder.exchanges()[1].started);
  EXPECT_EQ(decoder.exchanges()[1].response, kResponse);
  EXPECT_FALSE(decoder.exchanges()[1].handed_back);
  EXPECT_FALSE(ExchangeWorked(decoder.exchanges()[1]));
  EXPECT_EQ(decoder.started(), 1u);
}

void CrbCommand(CrbDecoder &decoder, const Bytes &bytes) {
  decoder.OnAccess(Read(kCrbCmdAddress, static_cast<uint32_t>(kBuffer), 4));
  for (size_t index = 0; index < bytes.size(); ++index) {
    decoder.OnAccess(Write(kBuffer + index, bytes[index]));
  }
}
void CrbPass(CrbDecoder &decoder, const Bytes &bytes) {
  for (size_t index = 0; index < bytes.size(); ++index) {
    decoder.OnAccess(Read(kBuffer + index, bytes[index]));
  }
}

TEST(CrbDecoder, KeepsTheLastPassOfTheResponseAndSeesTheTpmGoIdle) {
  CrbDecoder decoder;
  decoder.OnAccess(Read(kBuffer, 0x11));  // no command yet: nothing
  CrbCommand(decoder, kCommand);
  decoder.OnAccess(Read(kCrbStart, 0, 4));
  decoder.OnAccess(Write(kCrbStart, 1, 4));
  decoder.OnAccess(Read(kCrbStart, 0, 4));
  decoder.OnAccess(Read(kCrbRspAddress, static_cast<uint32_t>(kBuffer), 4));
  Bytes header = kResponse;
  header.resize(12, 0xEE);  // the module reads 12 header bytes first
  CrbPass(decoder, header);
  CrbPass(decoder, kResponse);
  decoder.OnAccess(Read(kBuffer + 20, 0x55));  // not next in the pass
  ASSERT_EQ(decoder.exchanges().size(), 1u);
  EXPECT_EQ(decoder.exchanges()[0].response, kResponse);
  decoder.OnAccess(Write(kCrbCtrlReq, 2, 4));  // goIdle
  decoder.OnAccess(Read(kCrbCtrlSts, 0, 4));   // still ready
  EXPECT_FALSE(decoder.exchanges()[0].handed_back);
  decoder.OnAccess(Write(kCrbCtrlReq, 2, 4));
  decoder.OnAccess(Read(kCrbCtrlSts, 2, 4));   // tpmIdle
  const BusExchange &exchange = decoder.exchanges()[0];
  EXPECT_EQ(exchange.command, kCommand);
  EXPECT_TRUE(exchange.started);
  EXPECT_TRUE(exchange.handed_back);
  EXPECT_TRUE(ExchangeWorked(exchange));
  // The next command's own trip through idle is not this exchange's.
  decoder.OnAccess(Write(kCrbCtrlReq, 2, 4));
  EXPECT_TRUE(decoder.exchanges()[0].handed_back);
}

TEST(CrbDecoder, ACommandWrittenAgainFromItsFirstByteIsAnotherCommand) {
  CrbDecoder decoder;
  CrbCommand(decoder, kCommand);  // START never written: the TPM stayed busy
  const Bytes longer(std::begin(zulfacts::tpm::kTpm12PcrReadCommand),
                     std::end(zulfacts::tpm::kTpm12PcrReadCommand));
  CrbCommand(decoder, longer);
  decoder.OnAccess(Write(kCrbStart, 1, 4));
  decoder.OnAccess(Read(kCrbRspAddress, static_cast<uint32_t>(kBuffer), 4));
  CrbPass(decoder, Bytes(kResponse.begin(), kResponse.begin() + 6));
  ASSERT_EQ(decoder.exchanges().size(), 2u);
  EXPECT_EQ(decoder.exchanges()[0].command, kCommand);
  EXPECT_FALSE(decoder.exchanges()[0].started);
  EXPECT_EQ(decoder.exchanges()[1].command, longer);
  EXPECT_TRUE(decoder.exchanges()[1].started);
  // No goIdle asked for: handed back, but 6 bytes are no whole response.
  EXPECT_TRUE(decoder.exchanges()[1].handed_back);
  EXPECT_FALSE(ResponseWhole(decoder.exchanges()[1].response));
  EXPECT_FALSE(ExchangeWorked(decoder.exchanges()[1]));
}

// A TPM that reports its response buffer over TPM_ACCESS_0 (as a window of
// changing answers may): the next command's presence check reads the
// buffer's first byte, and must not replace the response kept.
TEST(CrbDecoder, AFirstByteReadAloneReplacesNoResponse) {
  CrbDecoder decoder;
  CrbCommand(decoder, kCommand);
  decoder.OnAccess(Write(kCrbStart, 1, 4));
  decoder.OnAccess(Read(kCrbRspAddress, static_cast<uint32_t>(kAccess), 4));
  for (size_t index = 0; index < 6; ++index) {  // a first pass, cut short
    decoder.OnAccess(Read(kAccess + index, kResponse[index]));
  }
  for (size_t index = 0; index < kResponse.size(); ++index) {
    decoder.OnAccess(Read(kAccess + index, kResponse[index]));
  }
  decoder.OnAccess(Read(kAccess, 0x81));  // TPM_ACCESS_0, for the next command
  ASSERT_EQ(decoder.exchanges().size(), 1u);
  EXPECT_EQ(decoder.exchanges()[0].response, kResponse);
}

TEST(ResponseWhole, HeaderSizeFieldWithinTheBytesRead) {
  EXPECT_TRUE(ResponseWhole(kResponse));
  Bytes longer = kResponse;
  longer.push_back(0xFF);
  EXPECT_TRUE(ResponseWhole(longer));
  Bytes claims_more = kResponse;
  claims_more[5] = 0x0B;  // 11 bytes claimed, 10 read
  EXPECT_FALSE(ResponseWhole(claims_more));
  Bytes claims_less = kResponse;
  claims_less[5] = 0x09;  // below the header
  EXPECT_FALSE(ResponseWhole(claims_less));
  EXPECT_FALSE(ResponseWhole(std::nullopt));
}

}  // namespace
}  // namespace zulsim
