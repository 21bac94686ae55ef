// The startup sequence run by the boot-mode notification, against a FIFO TPM
// whose answers are scripted per command: which commands go out (byte for
// byte the design's images), which messages come (full text, line number),
// whether the Skip TPM Startup PPI is installed, and what the notify function
// and the two sequences return.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>
#include <iterator>

#include "facts/PlatformFacts.h"
#include "ZulTxtTcgPeim/Platform/PeiDescriptors.h"
#include "ZulTxtTcgPeim/ZulTxtTcgPeimInternal.h"
#include "tests/support/FifoFixture.h"

namespace {

// The six command images, as facts/PlatformFacts.h states their bytes.
const std::vector<uint8_t> kTpm12PcrRead(std::begin(zulfacts::tpm::kTpm12PcrReadCommand),
                                         std::end(zulfacts::tpm::kTpm12PcrReadCommand));
const std::vector<uint8_t> kTpm12StartupClear(std::begin(zulfacts::tpm::kTpm12StartupClearCommand),
                                              std::end(zulfacts::tpm::kTpm12StartupClearCommand));
const std::vector<uint8_t> kTpm12StartupState(std::begin(zulfacts::tpm::kTpm12StartupStateCommand),
                                              std::end(zulfacts::tpm::kTpm12StartupStateCommand));
const std::vector<uint8_t> kTpm20PcrRead(std::begin(zulfacts::tpm::kTpm20PcrReadCommand),
                                         std::end(zulfacts::tpm::kTpm20PcrReadCommand));
const std::vector<uint8_t> kTpm20StartupClear(std::begin(zulfacts::tpm::kTpm20StartupClearCommand),
                                              std::end(zulfacts::tpm::kTpm20StartupClearCommand));
const std::vector<uint8_t> kTpm20StartupState(std::begin(zulfacts::tpm::kTpm20StartupStateCommand),
                                              std::end(zulfacts::tpm::kTpm20StartupStateCommand));

std::vector<uint8_t> Image(const UINT8 *bytes, size_t size) {
  return std::vector<uint8_t>(bytes, bytes + size);
}

TEST(CommandImages, AreTheDesignsBytes) {
  EXPECT_EQ(Image(Tpm12PcrReadCommand, sizeof(Tpm12PcrReadCommand)), kTpm12PcrRead);
  EXPECT_EQ(Image(Tpm12StartupClearCommand, sizeof(Tpm12StartupClearCommand)), kTpm12StartupClear);
  EXPECT_EQ(Image(Tpm12StartupStateCommand, sizeof(Tpm12StartupStateCommand)), kTpm12StartupState);
  EXPECT_EQ(Image(Tpm20PcrReadCommand, sizeof(Tpm20PcrReadCommand)), kTpm20PcrRead);
  EXPECT_EQ(Image(Tpm20StartupClearCommand, sizeof(Tpm20StartupClearCommand)), kTpm20StartupClear);
  EXPECT_EQ(Image(Tpm20StartupStateCommand, sizeof(Tpm20StartupStateCommand)), kTpm20StartupState);
}

// The messages of the startup logic, as DebugLog formats them.
const std::string k122 = "[122]: The TPM20 device did not execute Startup.\r\n";
const std::string k167 = "[167]: Tpm might: (1): TPM 1.2, (2): TPM2 have already startup\r\n";
const std::string k176 = "[ZulTxtTcgPeim][176] Failed to install Skip TPM Startup\r\n";
const std::string k199 = "[199]: The TPM12 devic did not execute Startup.\r\n";
const std::string k241 = "[241]: Tpm12 might have already startup or TPM is 2.0 device \r\n";
const std::string k250 = "[ZulTxtTcgPeim][250] Failed to install Skip TPM Startup\r\n";

// What the scripted TPM answers to each command: its response code (0 is
// success), a TPM 1.2 part answering in its own tag.
struct Answers {
  uint32_t tpm20_pcr_read = 0x100;  // TPM_RC_INITIALIZE
  uint32_t tpm20_startup = 0;
  uint32_t tpm12_pcr_read = 0x26;   // TPM_INVALID_POSTINIT
  uint32_t tpm12_startup = 0;
};

constexpr uint32_t kRefused = 0x1E;  // TPM_BADTAG / TPM_RC_BAD_TAG

struct StartupCase {
  const char *name;
  EFI_BOOT_MODE boot_mode;
  Answers answers;
  UINT32 install_failures;     // InstallPpi calls that fail, from the first on
  UINT32 boot_mode_failures;   // GetBootMode calls that fail, from the first on
  std::vector<std::vector<uint8_t>> commands;
  std::vector<std::string> messages;
  bool ppi_installed;
};

void PrintTo(const StartupCase &c, std::ostream *os) { *os << c.name; }

// A FIFO TPM whose answers are scripted, and readers of what the sequence did.
class StartupRig : public fifotest::FifoFixture {
 protected:
  StartupRig() { model.settings().tpm_establishment = false; }
  void Script(const Answers &answers) {
    engine.Answer(0x17E, zulsim::TpmResponse(0x8001, answers.tpm20_pcr_read,
                                             std::vector<uint8_t>(answers.tpm20_pcr_read == 0 ? 80 : 0)));
    engine.Answer(0x144, zulsim::TpmResponse(0x8001, answers.tpm20_startup));
    engine.Answer(0x15, zulsim::TpmResponse(0x00C4, answers.tpm12_pcr_read,
                                            std::vector<uint8_t>(answers.tpm12_pcr_read == 0 ? 20 : 0)));
    engine.Answer(0x99, zulsim::TpmResponse(0x00C4, answers.tpm12_startup));
  }
  // The next Count calls of the Foundation's InstallPpi and GetBootMode fail.
  void FailServices(UINT32 install_failures, UINT32 boot_mode_failures) {
    if (install_failures != 0) {
      PeiFoundationInjectFault(platform.foundation(), PeiServiceInstallPpi, install_failures,
                               EFI_OUT_OF_RESOURCES);
    }
    if (boot_mode_failures != 0) {
      PeiFoundationInjectFault(platform.foundation(), PeiServiceGetBootMode, boot_mode_failures,
                               EFI_INVALID_PARAMETER);
    }
  }
  EFI_PEI_SERVICES **Services() {
    return const_cast<EFI_PEI_SERVICES **>(PeiFoundationServices(platform.foundation()));
  }
  std::vector<std::vector<uint8_t>> Commands() {
    std::vector<std::vector<uint8_t>> commands;
    for (const auto &exchange : engine.history()) commands.push_back(exchange.command);
    return commands;
  }
  // The startup logic's messages: every one of them begins with '['; the
  // traffic dumps never do.
  std::vector<std::string> StartupMessages() {
    std::vector<std::string> texts;
    for (const auto &message : platform.messages()) {
      if (!message.text.empty() && message.text[0] == '[') texts.push_back(message.text);
    }
    return texts;
  }
  bool PpiInstalled() { return platform.PpiInstalled(zulsim::kSkipTpmStartupGuid); }
};

class StartupSequence : public StartupRig, public ::testing::WithParamInterface<StartupCase> {};

TEST_P(StartupSequence, CommandsMessagesPpiAndResult) {
  const StartupCase &c = GetParam();
  platform.foundation()->BootMode = c.boot_mode;
  Script(c.answers);
  FailServices(c.install_failures, c.boot_mode_failures);
  // The notify function always reports success to the Foundation.
  EXPECT_EQ(OnMasterBootModeInstalled(Services(), nullptr, nullptr), EFI_SUCCESS);
  EXPECT_EQ(Commands(), c.commands);
  EXPECT_EQ(StartupMessages(), c.messages);
  EXPECT_EQ(PpiInstalled(), c.ppi_installed);
}

constexpr EFI_BOOT_MODE kNormal = BOOT_WITH_FULL_CONFIGURATION;
constexpr EFI_BOOT_MODE kS3 = BOOT_ON_S3_RESUME;

INSTANTIATE_TEST_SUITE_P(
    Cases, StartupSequence,
    ::testing::Values(
        StartupCase{"Tpm20AlreadyStarted", kNormal, {.tpm20_pcr_read = 0}, 0, 0, {kTpm20PcrRead}, {},
                    true},
        StartupCase{"Tpm20NotStarted", kNormal, {}, 0, 0, {kTpm20PcrRead, kTpm20StartupClear},
                    {k122}, true},
        StartupCase{"Tpm20NotStartedS3", kS3, {}, 0, 0, {kTpm20PcrRead, kTpm20StartupState},
                    {k122}, true},
        // The state form refused on S3: the clear form is never tried, the
        // TPM 1.2 sequence runs with its own state form.
        StartupCase{"Tpm20StateRefusedS3",
                    kS3,
                    {.tpm20_startup = 0x100, .tpm12_pcr_read = kRefused, .tpm12_startup = kRefused},
                    0,
                    0,
                    {kTpm20PcrRead, kTpm20StartupState, kTpm12PcrRead, kTpm12StartupState},
                    {k122, k167, k199, k241},
                    false},
        StartupCase{"Tpm12NotStarted",
                    kNormal,
                    {.tpm20_pcr_read = kRefused, .tpm20_startup = kRefused},
                    0,
                    0,
                    {kTpm20PcrRead, kTpm20StartupClear, kTpm12PcrRead, kTpm12StartupClear},
                    {k122, k167, k199},
                    true},
        StartupCase{"Tpm12NotStartedS3",
                    kS3,
                    {.tpm20_pcr_read = kRefused, .tpm20_startup = kRefused},
                    0,
                    0,
                    {kTpm20PcrRead, kTpm20StartupState, kTpm12PcrRead, kTpm12StartupState},
                    {k122, k167, k199},
                    true},
        StartupCase{"Tpm12AlreadyStarted",
                    kNormal,
                    {.tpm20_pcr_read = kRefused, .tpm20_startup = kRefused, .tpm12_pcr_read = 0},
                    0,
                    0,
                    {kTpm20PcrRead, kTpm20StartupClear, kTpm12PcrRead},
                    {k122, k167},
                    true},
        StartupCase{"RefusesEverything",
                    kNormal,
                    {.tpm20_pcr_read = kRefused,
                     .tpm20_startup = kRefused,
                     .tpm12_pcr_read = kRefused,
                     .tpm12_startup = kRefused},
                    0,
                    0,
                    {kTpm20PcrRead, kTpm20StartupClear, kTpm12PcrRead, kTpm12StartupClear},
                    {k122, k167, k199, k241},
                    false},
        // The install fails after this module's own TPM 2.0 Startup: message
        // 176, and the TPM 1.2 sequence runs against the same TPM.
        StartupCase{"InstallFailsAfterTpm20Startup",
                    kNormal,
                    {.tpm12_pcr_read = kRefused, .tpm12_startup = kRefused},
                    1,
                    0,
                    {kTpm20PcrRead, kTpm20StartupClear, kTpm12PcrRead, kTpm12StartupClear},
                    {k122, k176, k199, k241},
                    false},
        // ... and after its TPM 1.2 Startup: message 250.
        StartupCase{"InstallFailsAfterTpm12Startup",
                    kNormal,
                    {.tpm20_pcr_read = kRefused, .tpm20_startup = kRefused},
                    1,
                    0,
                    {kTpm20PcrRead, kTpm20StartupClear, kTpm12PcrRead, kTpm12StartupClear},
                    {k122, k167, k199, k250},
                    false},
        // A TPM found running: the install status is not looked at.
        StartupCase{"InstallFailsAfterAGoodProbe", kNormal, {.tpm20_pcr_read = 0}, 1, 0,
                    {kTpm20PcrRead}, {}, false},
        StartupCase{"GetBootModeFails", kNormal, {}, 0, 2, {}, {}, false},
        // Only the TPM 2.0 sequence's query fails: it ends with an error, so
        // the TPM 1.2 sequence runs.
        StartupCase{"GetBootModeFailsOnce", kNormal, {.tpm12_pcr_read = 0}, 0, 1, {kTpm12PcrRead},
                    {}, true}),
    [](const ::testing::TestParamInfo<StartupCase> &info) { return std::string(info.param.name); });

// Each sequence's own result, as the notify function sees it.
struct ResultCase {
  const char *name;
  Answers answers;
  UINT32 install_failures;
  UINT32 boot_mode_failures;
  EFI_STATUS tpm20_result;
  EFI_STATUS tpm12_result;
};

void PrintTo(const ResultCase &c, std::ostream *os) { *os << c.name; }

class SequenceResults : public StartupRig, public ::testing::WithParamInterface<ResultCase> {};

TEST_P(SequenceResults, AreTheDesignsStatuses) {
  const ResultCase &c = GetParam();
  Script(c.answers);
  FailServices(c.install_failures, c.boot_mode_failures);
  EXPECT_EQ(RunTpm20Startup(Services()), c.tpm20_result) << "RunTpm20Startup";
  FailServices(c.install_failures, c.boot_mode_failures);
  EXPECT_EQ(RunTpm12Startup(Services()), c.tpm12_result) << "RunTpm12Startup";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SequenceResults,
    ::testing::Values(
        ResultCase{"Started", {.tpm20_pcr_read = 0, .tpm12_pcr_read = 0}, 0, 0, EFI_SUCCESS,
                   EFI_SUCCESS},
        ResultCase{"StartedHere", {}, 0, 0, EFI_SUCCESS, EFI_SUCCESS},
        ResultCase{"StartupRefused",
                   {.tpm20_startup = kRefused, .tpm12_startup = kRefused},
                   0,
                   0,
                   EFI_DEVICE_ERROR,
                   EFI_DEVICE_ERROR},
        ResultCase{"InstallFailsAfterStartup", {}, 1, 0, EFI_PROTOCOL_ERROR, EFI_PROTOCOL_ERROR},
        ResultCase{"InstallFailsAfterAGoodProbe", {.tpm20_pcr_read = 0, .tpm12_pcr_read = 0}, 1, 0,
                   EFI_SUCCESS, EFI_SUCCESS},
        ResultCase{"GetBootModeFails", {}, 0, 1, EFI_PROTOCOL_ERROR, EFI_PROTOCOL_ERROR}),
    [](const ::testing::TestParamInfo<ResultCase> &info) { return std::string(info.param.name); });

// The descriptor as the Foundation's PPI database holds it after the install.
TEST_F(StartupRig, SkipTpmStartupPpiIsInterfaceLessAndTerminatesItsList) {
  Script({.tpm20_pcr_read = 0});
  ASSERT_EQ(OnMasterBootModeInstalled(Services(), nullptr, nullptr), EFI_SUCCESS);
  const EFI_PEI_PPI_DESCRIPTOR *descriptor =
      PeiFoundationFindPpi(platform.foundation(), &zulsim::kSkipTpmStartupGuid);
  ASSERT_NE(descriptor, nullptr);
  EXPECT_EQ(descriptor->Flags, 0x80000010u);
  EXPECT_EQ(descriptor->Ppi, nullptr);
  const uint8_t guid[16] = {0x83, 0xB4, 0xE1, 0x6E, 0xB8, 0xA9, 0xAF, 0x4E,
                            0x9A, 0xE1, 0x3B, 0x28, 0xC5, 0xCF, 0xF3, 0x6B};
  EXPECT_EQ(std::memcmp(descriptor->Guid, guid, sizeof(guid)), 0);
  EXPECT_EQ(descriptor, &SkipTpmStartupPpiDescriptor);
}

}  // namespace
