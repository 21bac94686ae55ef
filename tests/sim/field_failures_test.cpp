// The field failures as whole boots: each knob switched on in a boot it
// applies to, and the outcome the module's rules give, stated literally. A
// probe answered with any non-zero code, or whose exchange failed, means
// "needs Startup"; a failed Startup is reported and no PPI installed; the
// TPM 1.2 sequence follows a failed TPM 2.0 one; nothing is retried. What
// the TPM executed comes from the engine, the PPI from the Foundation.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "sim/Scenario.h"
#include "sim/faults/FaultRegistry.h"
#include "sim/faults/FaultTrigger.h"
#include "tests/support/CommandNames.h"
#include "tests/support/FaultRequests.h"
#include "tools/zulsim/ScenarioOptions.h"

namespace {

using zulsim::BootReport;
using zulsim::ScenarioConfig;
using zulsim::TimingChoice;
using zulsim::TpmFamily;
using zulsim::TpmInterface;
using zulsim::TpmStartState;

// A command as the TPM executed it; no code: the TPM's own refusal of the
// other family's command, which is not what the row is about.
struct Executed {
  std::string name;
  std::optional<uint32_t> code;
};

struct FieldCase {
  const char *name;
  std::string fault;
  TpmFamily family;
  TpmInterface interface;
  TpmStartState state;
  EFI_BOOT_MODE boot_mode;
  TimingChoice timing;
  uint64_t bus_latency_ns;
  std::vector<Executed> executed;
  std::vector<std::string> transport_failures;  // the front end's messages, in order
  std::vector<int> startup_lines;               // the startup sequences' error messages
  bool ppi;
  bool tpm_started;
};

void PrintTo(const FieldCase &c, std::ostream *os) { *os << c.name; }

using zultest::kClear12;
using zultest::kClear20;
using zultest::kPcrRead12;
using zultest::kPcrRead20;
using zultest::kState12;
using zultest::kState20;
const std::string kTisAborted = "TPM TIS communication Failed - Aborted";
const std::string kCrbTooSmall = "TPM PTP(CRB) communication Failed - Buffer Too Small";
const std::string kCrbDeviceError = "TPM PTP(CRB) communication Failed - Device Error";
const std::vector<int> kEveryStartupFails = {122, 167, 199, 241};

constexpr auto kFifo = TpmInterface::kFifo;
constexpr auto kCrb = TpmInterface::kCrb;
constexpr auto kPtt = TpmInterface::kPtt;
constexpr auto kFresh = TpmStartState::kFresh;
constexpr auto kStarted = TpmStartState::kStarted;
constexpr auto kTypical = TimingChoice::kTypical;
constexpr EFI_BOOT_MODE kNormal = 0;
constexpr EFI_BOOT_MODE kS3 = 0x11;

const FieldCase kCases[] = {
    // The locality taken away once the command is written: after the last
    // byte TPM_STS reads 0xFF, so Expect still reads set (EFI_ABORTED); on
    // CRB START is dropped and the response header reads all ones, a size
    // above TPM_CRB_CTRL_RSP_SIZE_0 (EFI_BUFFER_TOO_SMALL). No command runs.
    {"FifoLocalityLostBeforeGo", "fifo.locality-lost-before-go", TpmFamily::kTpm20, kFifo,
     kFresh, kNormal, kTypical, 1000, {},
     {kTisAborted, kTisAborted, kTisAborted, kTisAborted}, kEveryStartupFails, false, false},
    {"CrbLocalityLostBeforeStart", "crb.locality-lost-before-start", TpmFamily::kTpm20, kCrb,
     kFresh, kNormal, kTypical, 1000, {},
     {kCrbTooSmall, kCrbTooSmall, kCrbTooSmall, kCrbTooSmall}, kEveryStartupFails, false, false},
    {"PttLocalityLostBeforeStart", "crb.locality-lost-before-start", TpmFamily::kTpm20, kPtt,
     kStarted, kNormal, kTypical, 1000, {},
     {kCrbTooSmall, kCrbTooSmall, kCrbTooSmall, kCrbTooSmall}, kEveryStartupFails, false, true},
    // From the second command on: the probe runs, the Startup is lost.
    {"LocalityLostFromTheStartup", "fifo.locality-lost-before-go@command=2", TpmFamily::kTpm20,
     kFifo, kFresh, kNormal, kTypical, 1000, {{kPcrRead20, 0x100}},
     {kTisAborted, kTisAborted, kTisAborted}, kEveryStartupFails, false, false},

    // A status register polled faster than the profile's 20 us: the second
    // read of each valid-and-test wait comes 1 us after the first and reads
    // 0xFF, so Expect reads set after the last byte (EFI_ABORTED); on CRB
    // tpmIdle reads set after every cmdReady, which runs the ready wait to
    // its limit (EFI_DEVICE_ERROR).
    {"FifoStatusPolledTooFast", "fifo.sts-polled-too-fast", TpmFamily::kTpm20, kFifo, kFresh,
     kNormal, kTypical, 1000, {}, {kTisAborted, kTisAborted, kTisAborted, kTisAborted},
     kEveryStartupFails, false, false},
    {"CrbStatusPolledTooFast", "crb.sts-polled-too-fast", TpmFamily::kTpm20, kCrb, kFresh,
     kNormal, kTypical, 1000, {},
     {kCrbDeviceError, kCrbDeviceError, kCrbDeviceError, kCrbDeviceError}, kEveryStartupFails,
     false, false},
    {"PttStatusPolledTooFast", "crb.sts-polled-too-fast", TpmFamily::kTpm20, kPtt, kFresh,
     kNormal, kTypical, 1000, {},
     {kCrbDeviceError, kCrbDeviceError, kCrbDeviceError, kCrbDeviceError}, kEveryStartupFails,
     false, false},
    // The slow part's interval is 100 us, longer than the 51 us between the
    // ready wait's polls: every poll of it reads all ones, tpmSts set, so the
    // wait ends on cmdReady alone and the probe gets through; the idle step
    // after it then reads idle and leaves the TPM in command completion,
    // where cmdReady is never acted on without idle bypass.
    {"SlowCrbStatusPolledTooFast", "crb.sts-polled-too-fast", TpmFamily::kTpm20, kCrb, kFresh,
     kNormal, TimingChoice::kSlow, 1000, {{kPcrRead20, 0x100}},
     {kCrbDeviceError, kCrbDeviceError, kCrbDeviceError}, kEveryStartupFails, false, false},
    // A bus slower than the interval: no read comes too soon, a clean boot.
    {"SlowBusNeverPollsTooFast", "fifo.sts-polled-too-fast", TpmFamily::kTpm20, kFifo, kFresh,
     kNormal, kTypical, 25'000, {{kPcrRead20, 0x100}, {kClear20, 0}}, {}, {122}, true, true},

    // A busy TPM 2.0: the non-zero probe answer means Startup is needed, the
    // busy Startup fails, the TPM 1.2 sequence meets a TPM 2.0 part.
    {"Tpm20RetryFresh", "tpm.rc-retry", TpmFamily::kTpm20, kCrb, kFresh, kNormal, kTypical, 1000,
     {{kPcrRead20, 0x922}, {kClear20, 0x922}, {kPcrRead12, {}}, {kClear12, {}}}, {},
     kEveryStartupFails, false, false},
    // Started already, but the busy probe counts as failed: Startup is sent.
    {"Tpm20TestingStarted", "tpm.rc-testing", TpmFamily::kTpm20, kFifo, kStarted, kNormal,
     kTypical, 1000, {{kPcrRead20, 0x90A}, {kClear20, 0x90A}, {kPcrRead12, {}}, {kClear12, {}}},
     {}, kEveryStartupFails, false, true},
    // On S3 resume the STATE form fails and CLEAR is never tried.
    {"Tpm20YieldedOnResume", "tpm.rc-yielded", TpmFamily::kTpm20, kCrb, TpmStartState::kS3Saved,
     kS3, kTypical, 1000, {{kPcrRead20, 0x908}, {kState20, 0x908}, {kPcrRead12, {}}, {kState12, {}}},
     {}, kEveryStartupFails, false, false},
    // Busy for the Startup only: not sent again.
    {"Tpm20RetryOnTheStartupOnly", "tpm.rc-retry@command=2", TpmFamily::kTpm20, kFifo, kFresh,
     kNormal, kTypical, 1000,
     {{kPcrRead20, 0x100}, {kClear20, 0x922}, {kPcrRead12, {}}, {kClear12, {}}}, {},
     kEveryStartupFails, false, false},
    // A busy TPM 1.2: it refuses both TPM 2.0 commands (TPM_BAD_ORDINAL),
    // then answers its own probe and Startup with the busy code.
    {"Tpm12RetryFresh", "tpm.tpm12-retry", TpmFamily::kTpm12, kFifo, kFresh, kNormal, kTypical,
     1000, {{kPcrRead20, 0x0A}, {kClear20, 0x0A}, {kPcrRead12, 0x800}, {kClear12, 0x800}}, {},
     kEveryStartupFails, false, false},
    {"Tpm12NeedsSelftestStarted", "tpm.tpm12-needs-selftest", TpmFamily::kTpm12, kFifo, kStarted,
     kNormal, kTypical, 1000,
     {{kPcrRead20, 0x0A}, {kClear20, 0x0A}, {kPcrRead12, 0x801}, {kClear12, 0x801}}, {},
     kEveryStartupFails, false, true},
};

std::vector<int> StartupLines(const std::vector<zulsim::LogLine> &lines) {
  std::vector<int> numbers;
  for (const zulsim::LogLine &line : lines) {
    const std::string &text = line.text;
    const size_t open = text.rfind("[ZulTxtTcgPeim]", 0) == 0 ? text.find('[', 1) : 0;
    if (text.rfind("[", 0) == 0 && open != std::string::npos &&
        text.find("No TPM") == std::string::npos) {
      numbers.push_back(std::stoi(text.substr(open + 1)));
    }
  }
  return numbers;
}

std::vector<std::string> TransportFailures(const std::vector<zulsim::LogLine> &lines) {
  std::vector<std::string> failures;
  for (const zulsim::LogLine &line : lines) {
    if (line.text.find("communication Failed") != std::string::npos) {
      failures.push_back(line.text);
    }
  }
  return failures;
}

class FieldFailures : public ::testing::TestWithParam<FieldCase> {};

TEST_P(FieldFailures, EndAsTheModulesRulesSay) {
  const FieldCase &c = GetParam();
  ScenarioConfig config;
  config.family = c.family;
  config.interface = c.interface;
  config.state = c.state;
  config.boot_mode = c.boot_mode;
  config.timing = c.timing;
  config.bus_latency_ns = c.bus_latency_ns;
  config.faults = faulttest::Requests({c.fault});
  const BootReport report = zulsim::RunBoot(config);
  SCOPED_TRACE(zulsim::tool::ReplayCommand(config));

  // A failure the module is meant to survive: the soak draws it for this boot.
  std::string error;
  const std::optional<zulsim::FaultRequest> request = zulsim::ParseFaultRequest(c.fault, &error);
  ASSERT_TRUE(request) << error;
  const std::string knob = request->name;
  const std::vector<const zulsim::FaultKnob *> drawable =
      zulsim::FaultRegistry::Get().Drawable(config);
  EXPECT_TRUE(std::any_of(drawable.begin(), drawable.end(),
                          [&knob](const zulsim::FaultKnob *k) { return k->name == knob; }))
      << knob;

  EXPECT_EQ(report.entry_status, EFI_SUCCESS);
  EXPECT_TRUE(report.notify_ran);
  ASSERT_EQ(report.commands.size(), c.executed.size());
  for (size_t i = 0; i < c.executed.size(); ++i) {
    EXPECT_EQ(report.commands[i].name, c.executed[i].name) << i;
    if (c.executed[i].code) {
      EXPECT_EQ(report.commands[i].response_code, *c.executed[i].code) << i;
    }
  }
  const std::vector<zulsim::LogLine> lines = zulsim::JoinDebugMessages(report.messages);
  EXPECT_EQ(TransportFailures(lines), c.transport_failures);
  EXPECT_EQ(StartupLines(lines), c.startup_lines);
  EXPECT_EQ(report.skip_tpm_startup_ppi, c.ppi);
  EXPECT_EQ(report.tpm_started, c.tpm_started);
  EXPECT_TRUE(report.violations.empty()) << report.violations.front().message;
}

INSTANTIATE_TEST_SUITE_P(EachKnob, FieldFailures, ::testing::ValuesIn(kCases),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
