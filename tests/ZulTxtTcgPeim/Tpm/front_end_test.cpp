// The command exchange front end: interface choice, traffic dumps, response
// codes folded into statuses, and what it does with failed or malformed
// exchanges. Booted on the device models with a scripted engine.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "ZulTxtTcgPeim/Tpm/TpmCommandInternal.h"
#include "ZulTxtTcgPeim/ZulTxtTcgPeimInternal.h"
#include "facts/ByteOrder.h"
#include "sim/Platform.h"
#include "sim/devices/CrbModel.h"
#include "sim/devices/FixedTpmWindow.h"
#include "sim/devices/TisFifoModel.h"
#include "sim/engines/ScriptedEngine.h"

namespace {

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using zulsim::Platform;
using zulsim::ScriptedEngine;

// Copies only the text of each message, in the order written, so that a test can compare the whole
// sequence with one matcher.
std::vector<std::string> Messages(const Platform &platform) {
  std::vector<std::string> texts;
  for (const auto &message : platform.messages()) {
    texts.push_back(message.text);
  }
  return texts;
}

// What DumpTpmBuffer writes for these bytes, piece by piece.
std::vector<std::string> DumpPieces(const std::vector<uint8_t> &bytes) {
  // A row break goes before bytes 0, 16, 32 and so on, and one line end closes the dump. So 16
  // bytes give 1 + 16 + 1 = 18 pieces, and 17 bytes give 2 + 17 + 1 = 20.
  std::vector<std::string> pieces;
  if (bytes.empty()) {
    return {"\r\n"};
  }
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i % 16 == 0) {
      pieces.push_back("\r\n");
    }
    // A byte never needs more than two hex digits, so a piece takes four characters with its
    // terminator and fits.
    char text[8];
    std::snprintf(text, sizeof(text), " %02X", bytes[i]);
    pieces.push_back(text);
  }
  pieces.push_back("\r\n");
  return pieces;
}

// One value of the interface identifier register and a part of the failure message expected for
// it.
struct InterfaceCase {
  uint32_t interface_id;
  const char *transport;  // which failure message names the transport that ran
};

void PrintTo(const InterfaceCase &c, std::ostream *os) { *os << std::hex << c.interface_id; }

class InterfaceChoice : public ::testing::TestWithParam<InterfaceCase> {};

// A window whose registers all read ones stops either transport quickly; the
// failure message names the one that ran.
TEST_P(InterfaceChoice, FollowsTheInterfaceIdentifier) {
  Platform platform;
  // 0xA0 is neither 0x00 nor 0xFF, so the presence check passes and the exchange gets as far as
  // choosing a transport.
  zulsim::FixedTpmWindow window({0xA0});
  window.set_default_value(0xFFFFFFFF);
  window.set_interface_id(GetParam().interface_id);
  platform.bus().MapMmio(zulsim::kTpmWindowBase, zulsim::kTpmWindowSize, &window);
  // Any error will do here, because the choice is judged by the message and not by the status.
  EXPECT_TRUE(EFI_ERROR(TpmSubmitCommand(Tpm20StartupClearCommand)));
  std::vector<std::string> messages = Messages(platform);
  // Stops the test when nothing was written, since back() on an empty vector is undefined.
  ASSERT_FALSE(messages.empty());
  // The last message is the one to check, since the command dump can come before it.
  EXPECT_THAT(messages.back(), HasSubstr(GetParam().transport));
}

// The cases fit one rule: a register of all ones, or one whose low four bits are zero, selects
// TIS, and the rest select CRB. 0x00002100 ends in 0 and goes to TIS, while 0x00025811 ends in 1
// and goes to CRB. 0x0000000F shows that low bits of all ones are not enough for TIS; the whole
// register has to be 0xFFFFFFFF.
INSTANTIATE_TEST_SUITE_P(Table, InterfaceChoice,
                         ::testing::Values(InterfaceCase{0x00000000, "TPM TIS communication"},
                                           InterfaceCase{0xFFFFFFFF, "TPM TIS communication"},
                                           InterfaceCase{0x00002100, "TPM TIS communication"},
                                           InterfaceCase{0xFFFFFFF0, "TPM TIS communication"},
                                           InterfaceCase{0x00000001, "TPM PTP(CRB) communication"},
                                           InterfaceCase{0x0000000F, "TPM PTP(CRB) communication"},
                                           InterfaceCase{0x00025811, "TPM PTP(CRB) communication"},
                                           InterfaceCase{0x00004003, "TPM PTP(CRB) communication"}));

TEST(DumpTpmBuffer, WritesOneMessagePerPiece) {
  // The lengths sit around the 16-byte row: nothing, a part row, exactly one row, which must not
  // open a second, and one byte more, which must.
  const std::vector<std::vector<uint8_t>> cases = {
      {}, std::vector<uint8_t>(12, 0xAB), std::vector<uint8_t>(16, 0x01),
      std::vector<uint8_t>(17, 0xF0)};
  for (const auto &bytes : cases) {
    // A new platform for each case starts with no messages, so the pieces of one dump cannot mix
    // with the next.
    Platform platform;
    DumpTpmBuffer(bytes.size(), bytes.data());
    EXPECT_THAT(Messages(platform), ElementsAreArray(DumpPieces(bytes))) << bytes.size();
  }
}

class FrontEndOverCrb : public ::testing::Test {
 protected:
  FrontEndOverCrb() : model_(platform_.clock(), engine_, zulsim::CrbConfig{}) {
    platform_.bus().MapMmio(zulsim::kTpmWindowBase, zulsim::kTpmWindowSize, &model_);
  }
  // Members are constructed in the order declared here, whatever the initializer list says. model_
  // is built from the platform's clock and the engine, so it has to stay below both.
  Platform platform_;
  ScriptedEngine engine_;
  zulsim::CrbModel model_;
};

TEST_F(FrontEndOverCrb, DumpsCommandAndResponseAndStoresTheHeaderSize) {
  // A ten-byte header and two parameter bytes make 12 bytes, which is the size expected back.
  const std::vector<uint8_t> response = zulsim::TpmResponse(0x8001, 0, std::vector<uint8_t>{1, 2});
  // 0x144 is the TPM 2.0 command code for Startup, which ties this answer to the command sent
  // below.
  engine_.Answer(0x144, response);
  const std::vector<uint8_t> command(Tpm20StartupClearCommand, Tpm20StartupClearCommand + 12);
  uint8_t buffer[1024] = {};
  // Goes in as the capacity of the buffer and comes back as the size of the response, here 1024
  // and then 12.
  UINT32 size = sizeof(buffer);
  ASSERT_EQ(TpmTransmit(12, Tpm20StartupClearCommand, &size, buffer), EFI_SUCCESS);
  EXPECT_EQ(size, 12u);
  // The full order is fixed: the command's title and dump, then the response's. Each 12-byte dump
  // has 1 + 12 + 1 = 14 pieces, so 30 messages are expected, and an extra or missing one fails the
  // match.
  std::vector<std::string> expected = {"TPM Command Buffer:"};
  for (const auto &piece : DumpPieces(command)) expected.push_back(piece);
  expected.push_back("TPM Response Buffer:");
  for (const auto &piece : DumpPieces(response)) expected.push_back(piece);
  EXPECT_THAT(Messages(platform_), ElementsAreArray(expected));
  // The engine must have seen exactly one command, with the same bytes as were passed in.
  ASSERT_EQ(engine_.history().size(), 1u);
  EXPECT_EQ(engine_.history()[0].command, command);
}

struct CodeCase {
  uint32_t response_code;
  EFI_STATUS status;
};

// The error bit of a status is the top bit of UINTN: bit 63 on x64, bit 31 on
// IA32 (where a code with bit 31 set cannot be told from the bit).
constexpr EFI_STATUS kErrorBit = sizeof(UINTN) == 8 ? (EFI_STATUS)0x8000000000000000ULL
                                                    : (EFI_STATUS)0x80000000U;

// The fixture already derives from Test, so the parameter comes from WithParamInterface;
// TestWithParam would bring in a second Test base.
class ResponseCodes : public FrontEndOverCrb, public ::testing::WithParamInterface<CodeCase> {};

TEST_P(ResponseCodes, BecomeTheErrorBitPlusTheCode) {
  engine_.Answer(0x17E, zulsim::TpmResponse(0x8001, GetParam().response_code));
  EXPECT_EQ(TpmSubmitCommand(Tpm20PcrReadCommand), GetParam().status);
}

INSTANTIATE_TEST_SUITE_P(Table, ResponseCodes,
                         ::testing::Values(CodeCase{0, EFI_SUCCESS},
                                           CodeCase{0x100, kErrorBit | 0x100},
                                           CodeCase{0x26, kErrorBit | 0x26},
                                           CodeCase{0x1C4, kErrorBit | 0x1C4},
                                           CodeCase{7, EFI_DEVICE_ERROR},
                                           CodeCase{0xFFFFFFFF, kErrorBit | 0xFFFFFFFF}));

// The one no-TPM check, which the entry gate and every exchange ask: one
// read of TPM_ACCESS_0, and only 0x00 and 0xFF mean that no TPM answers.
struct PresenceCase {
  uint8_t access;
  EFI_STATUS status;
};

// The conversion to unsigned makes the stream print a number; a uint8_t would come out as a
// character.
void PrintTo(const PresenceCase &c, std::ostream *os) { *os << std::hex << unsigned{c.access}; }

class TpmPresence : public ::testing::TestWithParam<PresenceCase> {};

TEST_P(TpmPresence, OnlyAllZerosOrAllOnesMeanNoTpm) {
  Platform platform;
  zulsim::FixedTpmWindow window({GetParam().access});
  platform.bus().MapMmio(zulsim::kTpmWindowBase, zulsim::kTpmWindowSize, &window);
  EXPECT_EQ(DetectTpmPresence(), GetParam().status);
  EXPECT_EQ(window.access_reads(), 1u);
  // Asking for presence must leave the device as it was, so no register may be written.
  EXPECT_EQ(window.writes(), 0u);
}

// 0x01 and 0x80 are one bit away from all zeros, 0x7F and 0xFE one bit away from all ones. A check
// that looked at single bits or at a range would get some of these wrong.
INSTANTIATE_TEST_SUITE_P(Access, TpmPresence,
                         ::testing::Values(PresenceCase{0x00, EFI_DEVICE_ERROR},
                                           PresenceCase{0xFF, EFI_DEVICE_ERROR},
                                           PresenceCase{0x01, EFI_SUCCESS},
                                           PresenceCase{0x80, EFI_SUCCESS},
                                           PresenceCase{0x81, EFI_SUCCESS},
                                           PresenceCase{0x7F, EFI_SUCCESS},
                                           PresenceCase{0xFE, EFI_SUCCESS}));

// An exchange asks the same question first: no TPM, no word and no transport.
class NoTpm : public ::testing::TestWithParam<uint8_t> {};

TEST_P(NoTpm, IsADeviceErrorWithoutAWord) {
  Platform platform;
  zulsim::FixedTpmWindow window({GetParam()});
  platform.bus().MapMmio(zulsim::kTpmWindowBase, zulsim::kTpmWindowSize, &window);
  // Tracing has to be on before the command is sent, or the count of accesses below would miss
  // them.
  platform.bus().set_tracing(true);
  EXPECT_EQ(TpmSubmitCommand(Tpm20PcrReadCommand), EFI_DEVICE_ERROR);
  // Not even the command dump may appear, so the presence check has to come before it.
  EXPECT_TRUE(platform.messages().empty());
  EXPECT_EQ(platform.bus().trace().size(), 1u);  // TPM_ACCESS_0 and nothing else
}

INSTANTIATE_TEST_SUITE_P(Access, NoTpm, ::testing::Values(0x00, 0xFF));

class FifoExchange : public ::testing::Test {
 protected:
  FifoExchange() : model_(platform_.clock(), engine_) {
    model_.settings().tpm_establishment = false;
    platform_.bus().MapMmio(zulsim::kTpmWindowBase, zulsim::kTpmWindowSize, &model_);
  }
  // Counts traced writes of exactly this value to the window base, where TPM_ACCESS_0 lies. The
  // whole value is compared and not single bits, so a write of 0x22 counts neither as 0x02 nor as
  // 0x20. Tracing must have been turned on before the exchange.
  size_t AccessWrites(uint32_t value) {
    size_t count = 0;
    for (const auto &access : platform_.bus().trace()) {
      count += (access.kind == zulsim::AccessKind::kMmioWrite &&
                access.address == zulsim::kTpmWindowBase && access.value == value)
                   ? 1
                   : 0;
    }
    return count;
  }
  // Gives an empty string when nothing was written, so a comparison fails cleanly and back() is
  // not called on an empty list.
  std::string LastMessage() {
    return platform_.messages().empty() ? "" : platform_.messages().back().text;
  }
  Platform platform_;
  ScriptedEngine engine_;
  zulsim::TisFifoModel model_;
};

TEST_F(FifoExchange, GoodExchangeRequestsAndRelinquishesTheLocality) {
  platform_.bus().set_tracing(true);
  // No answer is scripted, so the test relies on the engine's own reply being a success.
  EXPECT_EQ(TpmSubmitCommand(Tpm20StartupClearCommand), EFI_SUCCESS);
  EXPECT_EQ(AccessWrites(0x02), 1u);  // requestUse
  EXPECT_EQ(AccessWrites(0x20), 1u);  // relinquish
  EXPECT_FALSE(model_.locality_active());
}

TEST_F(FifoExchange, FailedExchangeKeepsTheLocalityForTheNextCommand) {
  // Header and parameters come to 10 + 1100 = 1110 bytes, more than TpmSubmitCommand can take, so
  // the exchange fails while the locality is held.
  engine_.Answer(0x17E, zulsim::TpmResponse(0x8001, 0, std::vector<uint8_t>(1100, 0)));
  platform_.bus().set_tracing(true);
  EXPECT_EQ(TpmSubmitCommand(Tpm20PcrReadCommand), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(LastMessage(), "TPM TIS communication Failed - Buffer Too Small\r\n");
  EXPECT_TRUE(model_.locality_active());
  EXPECT_EQ(AccessWrites(0x20), 0u);
  // Drops the first exchange's accesses, whose request for the locality would otherwise be counted
  // for the second.
  platform_.bus().ClearTrace();
  EXPECT_EQ(TpmSubmitCommand(Tpm20StartupClearCommand), EFI_SUCCESS);
  EXPECT_EQ(AccessWrites(0x02), 0u);  // still active: not requested again
}

TEST_F(FifoExchange, FailedReleaseStillDumpsAndStoresButFails) {
  // The device ignores the release, so the exchange fails only after the response has been read.
  model_.faults().relinquish_ignored = true;
  uint8_t buffer[1024] = {};
  UINT32 size = sizeof(buffer);
  EXPECT_EQ(TpmTransmit(12, Tpm20StartupClearCommand, &size, buffer), EFI_DEVICE_ERROR);
  // The size is stored in spite of the error, so a changed size does not tell the caller that the
  // call succeeded.
  EXPECT_EQ(size, 10u);
  EXPECT_EQ(LastMessage(), "\r\n");  // the response dump's closing line
  // TpmSubmitCommand does not look at a response code after that.
  EXPECT_EQ(TpmSubmitCommand(Tpm20StartupClearCommand), EFI_DEVICE_ERROR);
}

// Responses the transfer did not deliver whole never yield a response code.
struct MalformedCase {
  const char *name;
  std::vector<uint8_t> response;  // what the TPM sends
  size_t cut_to;                  // 0: all of it
  EFI_STATUS status;
  UINT32 size_after;              // responseSize afterwards (1024: unchanged)
};

void PrintTo(const MalformedCase &c, std::ostream *os) { *os << c.name; }

std::vector<uint8_t> WithClaimedSize(std::vector<uint8_t> bytes, uint32_t claimed) {
  zulfacts::StoreBigEndian32(&bytes[2], claimed);
  return bytes;
}

class MalformedResponse : public FifoExchange,
                          public ::testing::WithParamInterface<MalformedCase> {};

TEST_P(MalformedResponse, IsRefusedOrBoundedByWhatArrived) {
  engine_.Answer(0x144, GetParam().response);
  if (GetParam().cut_to != 0) {
    model_.faults().short_response = GetParam().cut_to;
  }
  uint8_t buffer[1024];
  // A filler other than zero keeps bytes that never arrived from passing for a response code of
  // zero, which would mean success.
  std::fill(std::begin(buffer), std::end(buffer), 0xEE);
  UINT32 size = sizeof(buffer);
  EXPECT_EQ(TpmTransmit(12, Tpm20StartupClearCommand, &size, buffer), GetParam().status);
  // A refused response must leave the caller's size at 1024; only an accepted one replaces it.
  EXPECT_EQ(size, GetParam().size_after);
}

const std::vector<uint8_t> kTwelveByteSuccess =
    zulsim::TpmResponse(0x8001, 0, std::vector<uint8_t>{0xAA, 0xBB});

// Twelve bytes are sent in each case. Cut to 6, they do not fill the ten-byte header; a claim of
// 0x200 = 512 exceeds the 12 that arrived; a claim of 4 is below the header's 10. A claim of 10
// lies within both limits, so it is accepted, and the two bytes after it are left out of the size.
INSTANTIATE_TEST_SUITE_P(
    LeftToUs, MalformedResponse,
    ::testing::Values(
        MalformedCase{"ShorterThanItsHeader", kTwelveByteSuccess, 6, EFI_DEVICE_ERROR, 1024},
        MalformedCase{"ClaimsMoreThanArrived", WithClaimedSize(kTwelveByteSuccess, 0x200), 0,
                      EFI_DEVICE_ERROR, 1024},
        MalformedCase{"ClaimsLessThanAHeader", WithClaimedSize(kTwelveByteSuccess, 4), 0,
                      EFI_DEVICE_ERROR, 1024},
        MalformedCase{"ClaimsLessThanArrived", WithClaimedSize(kTwelveByteSuccess, 10), 0,
                      EFI_SUCCESS, 10}),
    [](const auto &param) { return std::string(param.param.name); });

// The FIFO transport delivered the response, but its header did not arrive
// whole: EFI_DEVICE_ERROR, no transport failure message and no dump of bytes
// that nothing wrote.
TEST_F(FifoExchange, ShortResponseIsADeviceErrorWithoutATransportMessage) {
  engine_.Answer(0x144, kTwelveByteSuccess);
  // Six bytes cover the tag and the size field but stop before the response code.
  model_.faults().short_response = 6;
  EXPECT_EQ(TpmSubmitCommand(Tpm20StartupClearCommand), EFI_DEVICE_ERROR);
  // Looks through every message and not only the last, since the command's own dump may be among
  // them.
  for (const auto &message : platform_.messages()) {
    EXPECT_EQ(message.text.find("communication Failed"), std::string::npos) << message.text;
    EXPECT_EQ(message.text.find("TPM Response Buffer:"), std::string::npos) << message.text;
  }
  EXPECT_FALSE(model_.locality_active());  // the exchange itself went through
}

// A failed CRB exchange is reported with the whole message and the status's name.
struct CrbFailureMessageCase {
  const char *name;
  bool zulsim::CrbFaults::*fault;
  EFI_STATUS status;
  const char *message;
};

void PrintTo(const CrbFailureMessageCase &c, std::ostream *os) { *os << c.name; }

class CrbFailureMessage : public FrontEndOverCrb,
                          public ::testing::WithParamInterface<CrbFailureMessageCase> {};

TEST_P(CrbFailureMessage, NamesTheStatus) {
  model_.faults().*GetParam().fault = true;
  EXPECT_EQ(TpmSubmitCommand(Tpm20PcrReadCommand), GetParam().status);
  ASSERT_FALSE(platform_.messages().empty());
  EXPECT_EQ(platform_.messages().back().text, GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, CrbFailureMessage,
    ::testing::Values(
        CrbFailureMessageCase{"TagC4", &zulsim::CrbFaults::response_tag_c4, EFI_DEVICE_ERROR,
                              "TPM PTP(CRB) communication Failed - Device Error\r\n"},
        CrbFailureMessageCase{"OverCapacity", &zulsim::CrbFaults::response_size_over_capacity,
                              EFI_BUFFER_TOO_SMALL,
                              "TPM PTP(CRB) communication Failed - Buffer Too Small\r\n"},
        CrbFailureMessageCase{"CommandAddressZero", &zulsim::CrbFaults::cmd_address_zero, EFI_ABORTED,
                              "TPM PTP(CRB) communication Failed - Aborted\r\n"}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
