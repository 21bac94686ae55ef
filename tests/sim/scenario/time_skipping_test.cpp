// Skip-idle time against exact time, boot by boot: every row of the matrix
// (every TPM family, none included, interface, boot mode and TPM state), the
// timing profiles, and boots whose waits run to their limits. Both make the
// same register accesses with the same values, each within 1 us of its time
// in exact time, the same messages and the same verdict; skip-idle time
// executes far fewer counter reads. A busy-wait of a length the virtual CPU
// was not told of is booted again in exact time.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "ZulTxtTcgPeim/Platform/Primitives.h"
#include "facts/PlatformFacts.h"
#include "sim/Scenario.h"
#include "tests/support/FaultRequests.h"
#include "tools/zulsim/ScenarioOptions.h"

namespace {

using zulsim::BootReport;
using zulsim::BusAccess;
using zulsim::ScenarioConfig;
using zulsim::TimeMode;

constexpr uint64_t kTolerancePs = 1'000'000;  // 1 us

uint64_t Apart(uint64_t a, uint64_t b) { return a > b ? a - b : b - a; }

// The first way two traces differ, or "" when they agree: an access missing
// or extra, of another kind, width, address or value, or more than 1 us from
// its time in the reference.
std::string TraceDifference(const std::vector<BusAccess> &reference,
                            const std::vector<BusAccess> &other) {
  for (size_t i = 0; i < reference.size() && i < other.size(); ++i) {
    const BusAccess &a = reference[i];
    const BusAccess &b = other[i];
    if (a.kind != b.kind || a.width != b.width || a.address != b.address || a.value != b.value ||
        a.stray != b.stray) {
      return "access " + std::to_string(i) + ": " + zulsim::Describe(a) + " against " +
             zulsim::Describe(b);
    }
    if (Apart(a.time_ps, b.time_ps) > kTolerancePs) {
      return "access " + std::to_string(i) + " moved by " +
             std::to_string(Apart(a.time_ps, b.time_ps)) + " ps: " + zulsim::Describe(a) +
             " against " + zulsim::Describe(b);
    }
  }
  if (reference.size() != other.size()) {
    return std::to_string(reference.size()) + " accesses against " + std::to_string(other.size());
  }
  return "";
}

// The rest of what the boot showed: messages, verdict, virtual time.
std::string ReportDifference(const BootReport &exact, const BootReport &skipped) {
  if (exact.messages.size() != skipped.messages.size()) {
    return "the number of debug messages";
  }
  for (size_t i = 0; i < exact.messages.size(); ++i) {
    if (exact.messages[i].text != skipped.messages[i].text ||
        Apart(exact.messages[i].time_ps, skipped.messages[i].time_ps) > kTolerancePs) {
      return "debug message " + std::to_string(i) + ": " + exact.messages[i].text;
    }
  }
  if (exact.violations != skipped.violations || exact.startup_form != skipped.startup_form ||
      exact.startup_accepted != skipped.startup_accepted ||
      exact.skip_tpm_startup_ppi != skipped.skip_tpm_startup_ppi ||
      exact.tpm_started != skipped.tpm_started ||
      exact.stopped_at_ceiling != skipped.stopped_at_ceiling ||
      exact.commands.size() != skipped.commands.size()) {
    return "the verdict";
  }
  if (Apart(exact.virtual_ps, skipped.virtual_ps) > kTolerancePs) {
    return "the virtual time: " + std::to_string(exact.virtual_ps) + " ps against " +
           std::to_string(skipped.virtual_ps);
  }
  return "";
}

struct Both {
  BootReport exact;
  BootReport skipped;
};

Both BootBothWays(ScenarioConfig config) {
  config.trace = true;
  config.time = TimeMode::kExact;
  Both both{zulsim::RunBoot(config), {}};
  config.time = TimeMode::kSkipIdle;
  both.skipped = zulsim::RunBoot(config);
  return both;
}

std::vector<BusAccess> SomeTrace() {
  std::vector<BusAccess> trace;
  for (uint64_t i = 0; i < 4; ++i) {
    trace.push_back({(i + 1) * 50'000'000, zulsim::AccessKind::kMmioRead, 1,
                     zulfacts::TpmAddress(zulfacts::fifo::kSts), 0x80, false});
  }
  return trace;
}

TEST(TraceDifference, FindsEachWayTracesDiffer) {
  const std::vector<BusAccess> reference = SomeTrace();
  EXPECT_EQ(TraceDifference(reference, reference), "");
  std::vector<BusAccess> within = reference;
  within[2].time_ps += kTolerancePs;
  EXPECT_EQ(TraceDifference(reference, within), "");
  within[3].time_ps -= kTolerancePs;
  EXPECT_EQ(TraceDifference(reference, within), "");

  std::vector<BusAccess> late = reference;
  late[2].time_ps += kTolerancePs + 1;
  EXPECT_NE(TraceDifference(reference, late).find("access 2 moved by 1000001 ps"),
            std::string::npos);
  std::vector<BusAccess> early = reference;
  early[0].time_ps -= kTolerancePs + 1;
  EXPECT_NE(TraceDifference(reference, early), "");
  std::vector<BusAccess> value = reference;
  value[1].value = 0x90;
  EXPECT_NE(TraceDifference(reference, value).find("access 1:"), std::string::npos);
  std::vector<BusAccess> address = reference;
  address[3].address += 1;
  EXPECT_NE(TraceDifference(reference, address), "");
  std::vector<BusAccess> kind = reference;
  kind[0].kind = zulsim::AccessKind::kMmioWrite;
  EXPECT_NE(TraceDifference(reference, kind), "");
  std::vector<BusAccess> shorter = reference;
  shorter.pop_back();
  EXPECT_EQ(TraceDifference(reference, shorter), "4 accesses against 3");
  EXPECT_EQ(TraceDifference(shorter, reference), "3 accesses against 4");
}

BootReport SomeReport() {
  BootReport report;
  report.messages = {{10'000'000, "first", 0}, {20'000'000, "second", 0}};
  report.startup_form = "CLEAR";
  report.startup_accepted = true;
  report.skip_tpm_startup_ppi = true;
  report.tpm_started = true;
  report.commands.resize(1);
  report.virtual_ps = 500'000'000;
  return report;
}

TEST(ReportDifference, FindsEachWayReportsDiffer) {
  struct Case {
    const char *label;
    void (*change)(BootReport &);
    const char *difference;
  };
  const Case cases[] = {
      {"nothing changed", [](BootReport &) {}, ""},
      {"a message 1 us later", [](BootReport &r) { r.messages[1].time_ps += 1'000'000; }, ""},
      {"the end 1 us earlier", [](BootReport &r) { r.virtual_ps -= 1'000'000; }, ""},
      {"a message missing", [](BootReport &r) { r.messages.pop_back(); },
       "the number of debug messages"},
      {"a message's text", [](BootReport &r) { r.messages[1].text = "other"; },
       "debug message 1: second"},
      {"a message 1 us and 1 ps later",
       [](BootReport &r) { r.messages[0].time_ps += 1'000'001; }, "debug message 0: first"},
      {"a message 1 us and 1 ps earlier",
       [](BootReport &r) { r.messages[1].time_ps -= 1'000'001; }, "debug message 1: second"},
      {"a violation", [](BootReport &r) { r.violations.push_back({"some-id", "broken"}); },
       "the verdict"},
      {"the Startup form", [](BootReport &r) { r.startup_form = "STATE"; }, "the verdict"},
      {"Startup refused", [](BootReport &r) { r.startup_accepted = false; }, "the verdict"},
      {"no Skip TPM Startup PPI", [](BootReport &r) { r.skip_tpm_startup_ppi = false; },
       "the verdict"},
      {"the TPM not started", [](BootReport &r) { r.tpm_started = false; }, "the verdict"},
      {"stopped at the ceiling", [](BootReport &r) { r.stopped_at_ceiling = true; },
       "the verdict"},
      {"a command more", [](BootReport &r) { r.commands.emplace_back(); }, "the verdict"},
      {"the end 1 us and 1 ps later", [](BootReport &r) { r.virtual_ps += 1'000'001; },
       "the virtual time: 500000000 ps against 501000001"},
  };
  const BootReport reference = SomeReport();
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    BootReport other = SomeReport();
    c.change(other);
    EXPECT_EQ(ReportDifference(reference, other), c.difference);
  }
}

TEST(TimeSkipping, EveryMatrixRowMakesTheSameAccessesAtTheSameTimes) {
  uint64_t exact_reads = 0;
  uint64_t skipped_reads = 0;
  size_t rows = 0;
  for (const auto &family : zulsim::TpmChoiceNames().entries()) {
    for (const auto &interface : zulsim::InterfaceNames().entries()) {
      for (const auto &mode : zulsim::BootModeNames().entries()) {
        for (const auto &state : zulsim::StartStateNames().entries()) {
          ScenarioConfig config;
          config.family = family.value;
          config.interface = interface.value;
          config.boot_mode = mode.value;
          config.state = state.value;
          if (zulsim::ConfigRefusal(config)) {
            continue;
          }
          SCOPED_TRACE(zulsim::tool::ReplayCommand(config));
          const Both both = BootBothWays(config);
          ++rows;
          EXPECT_EQ(TraceDifference(both.exact.trace, both.skipped.trace), "");
          EXPECT_EQ(ReportDifference(both.exact, both.skipped), "");
          EXPECT_EQ(both.exact.skipped_spins, 0u);
          exact_reads += both.exact.counter_reads;
          skipped_reads += both.skipped.counter_reads;
        }
      }
    }
  }
  EXPECT_EQ(rows, 3u * 3u * 2u * 5u);
  // Far fewer counter reads: a boot's busy-waits are mostly skipped.
  EXPECT_LT(skipped_reads * 5, exact_reads);
}

// The other timing profiles, and waits that run to their limits: the entry
// gate's 1 ms stalls, the CRB's and the FIFO's timed-out waits.
TEST(TimeSkipping, TimingProfilesAndTimedOutWaitsAgree) {
  struct Case {
    zulsim::TpmInterface interface;
    zulsim::TimingChoice timing;
    std::vector<std::string> faults;
    std::optional<uint8_t> access;
  };
  using zulsim::TimingChoice;
  using zulsim::TpmInterface;
  const Case cases[] = {
      {TpmInterface::kCrb, TimingChoice::kFirmware, {}, {}},
      {TpmInterface::kFifo, TimingChoice::kSlow, {}, {}},
      {TpmInterface::kPtt, TimingChoice::kSlow, {}, {}},
      {TpmInterface::kFifo, TimingChoice::kFirmware, {}, {}},
      {TpmInterface::kCrb, TimingChoice::kTypical, {}, 0x01},
      {TpmInterface::kCrb, TimingChoice::kTypical, {"crb.locality-never-granted"}, {}},
      {TpmInterface::kCrb, TimingChoice::kTypical, {"crb.cmd-ready-stuck@command=2"}, {}},
      {TpmInterface::kFifo, TimingChoice::kTypical, {"fifo.burst-stuck-read"}, {}},
      {TpmInterface::kFifo, TimingChoice::kSlow, {"fifo.sts-valid-never@after=1ms,for=2ms"}, {}},
  };
  for (const Case &c : cases) {
    ScenarioConfig config;
    config.interface = c.interface;
    config.timing = c.timing;
    config.faults = faulttest::Requests(c.faults);
    config.access = c.access;
    SCOPED_TRACE(zulsim::tool::ReplayCommand(config));
    const Both both = BootBothWays(config);
    EXPECT_EQ(TraceDifference(both.exact.trace, both.skipped.trace), "");
    EXPECT_EQ(ReportDifference(both.exact, both.skipped), "");
    EXPECT_GT(both.skipped.skipped_spins, 0u);
  }
}

// A double of the module whose stalls last 40 us, a length the virtual CPU
// is not told of: a leap overshoots one, and the boot is made again in
// exact time, so what it reports is still exact.
EFI_STATUS EFIAPI StallsOfAnotherLength(EFI_PEI_FILE_HANDLE, CONST EFI_PEI_SERVICES **) {
  for (int i = 0; i < 3; ++i) {
    StallMicroseconds(40);
    RegRead8(zulfacts::TpmAddress(zulfacts::crb::kLocState));
  }
  return EFI_SUCCESS;
}

TEST(TimeSkipping, AnOvershotStallIsBootedAgainInExactTime) {
  ScenarioConfig config;
  config.entry_point = StallsOfAnotherLength;
  const Both both = BootBothWays(config);
  ASSERT_EQ(both.exact.trace.size(), both.skipped.trace.size());
  EXPECT_EQ(TraceDifference(both.exact.trace, both.skipped.trace), "");
  for (size_t i = 0; i < both.exact.trace.size(); ++i) {
    EXPECT_EQ(both.skipped.trace[i].time_ps, both.exact.trace[i].time_ps) << i;
  }
  EXPECT_EQ(both.skipped.skipped_spins, 0u);  // the report is the exact boot's
  EXPECT_EQ(both.skipped.config.time, TimeMode::kSkipIdle);
}

}  // namespace
