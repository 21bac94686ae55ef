// Every fault knob switched on in a boot it applies to, with the outcome the
// module's rules give for it written out: the module's messages (traffic dumps
// left out), the commands the TPM executed and what it answered, whether the
// Skip TPM Startup PPI was installed and whether the TPM accepts commands
// afterwards. Each row is also booted without its knob, and must tell the two
// apart: a knob that does nothing fails its row. Every knob of the registry
// has a row (a new knob, a new row: add it to kBootRows, or to kDeviceRows for
// a knob no boot reaches).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "facts/PlatformFacts.h"
#include "sim/Scenario.h"
#include "sim/devices/CmosRtcModel.h"
#include "sim/faults/FaultRegistry.h"
#include "tests/support/CommandNames.h"
#include "tests/support/FaultRequests.h"
#include "tools/zulsim/ScenarioOptions.h"

namespace zulsim {
namespace {

// The outcome of a boot in one line:
//   "MESSAGES | COMMANDS | ppi or no ppi, started or not started"
// MESSAGES: the module's messages in order, each shortened: the startup
// sequences' by their line number ("122"), the no-TPM notice by its 346, a
// failed exchange as "fifo STATUS" or "crb STATUS", the access-valid message
// as "access VALUE", the PTT notice as "ptt-held"; "inactive" when the entry
// point registered no notification. COMMANDS: what the TPM executed, as
// "read20", "clear20", "state20", "read12", "clear12", "state12", each with
// its response code's name ("ok" for 0, "INITIALIZE" for TPM_RC_INITIALIZE).
std::string ShortMessage(const std::string &text) {
  auto starts = [&text](std::string_view prefix) { return text.rfind(prefix, 0) == 0; };
  if (starts("TPM Command Buffer:") || starts("TPM Response Buffer:") || starts(" ") ||
      text.find_first_not_of(" \r\n") == std::string::npos) {
    return "";  // the traffic dumps
  }
  std::string line = text.substr(0, text.find_first_of("\r\n"));
  for (std::string_view prefix : {"TPM TIS communication Failed - ", "TPM PTP(CRB) communication Failed - "}) {
    if (starts(prefix)) {
      return (prefix[4] == 'T' ? "fifo " : "crb ") + line.substr(prefix.size());
    }
  }
  if (starts("TPM Valid Status is not set!! TPM.ACCESS=")) {
    return "access " + line.substr(line.find('=') + 1);
  }
  if (starts("PTT Locality already assigned")) return "ptt-held";
  if (starts("[ZulTxtTcgPeim][")) return line.substr(16, line.find(']', 16) - 16);
  if (starts("[")) return line.substr(1, line.find(']') - 1);
  return line;
}

std::string ShortCommand(const CommandRecord &command) {
  static const std::pair<std::string, const char *> kNames[] = {
      {zultest::kPcrRead20, "read20"}, {zultest::kClear20, "clear20"},
      {zultest::kState20, "state20"},  {zultest::kPcrRead12, "read12"},
      {zultest::kClear12, "clear12"},  {zultest::kState12, "state12"}};
  std::string name = command.name;
  for (const auto &[full, brief] : kNames) {
    if (name == full) name = brief;
  }
  std::string code = command.response_code == 0 ? "ok" : command.response_name;
  code = code.substr(0, code.find(" ("));
  for (std::string_view prefix : {"TPM_RC_", "TPM_"}) {
    if (code.rfind(prefix, 0) == 0) code = code.substr(prefix.size());
  }
  return name + " " + code;
}

// What else a row looks at, where the outcome above cannot tell the knob.
enum class Detail {
  kNone,
  kBurstCountReads,  // reads of burstCount's low byte: " | N burst count reads"
};

std::string Outcome(const BootReport &report, Detail detail = Detail::kNone) {
  std::string messages = report.notify_registered ? "" : "inactive";
  for (const LogLine &line : JoinDebugMessages(report.messages)) {
    const std::string brief = ShortMessage(line.text);
    if (!brief.empty()) messages += (messages.empty() ? "" : ", ") + brief;
  }
  std::string commands;
  for (const CommandRecord &command : report.commands) {
    commands += (commands.empty() ? "" : ", ") + ShortCommand(command);
  }
  std::string outcome = messages + " | " + commands + " | " +
                        (report.skip_tpm_startup_ppi ? "ppi" : "no ppi") + ", " +
                        (report.tpm_started ? "started" : "not started");
  if (detail == Detail::kBurstCountReads) {
    constexpr uint64_t kLow = zulfacts::TpmAddress(zulfacts::fifo::kBurstCountLow);
    const auto reads = std::count_if(report.trace.begin(), report.trace.end(), [](const BusAccess &a) {
      return a.kind == AccessKind::kMmioRead && a.address == kLow;
    });
    outcome += " | " + std::to_string(reads) + " burst count reads";
  }
  return outcome;
}

struct BootRow {
  const char *knob;       // with a trigger if the row needs one
  ScenarioConfig config;  // the boot it is switched on in
  const char *outcome;
  Detail detail = Detail::kNone;
};

void PrintTo(const BootRow &row, std::ostream *os) { *os << row.knob; }

ScenarioConfig Boot(TpmInterface interface, TpmFamily family = TpmFamily::kTpm20,
                    TpmStartState state = TpmStartState::kFresh,
                    EngineKind engine = EngineKind::kLibtpms, bool trace = false) {
  ScenarioConfig config;
  config.trace = trace;
  config.interface = interface;
  config.family = family;
  config.state = state;
  config.engine = engine;
  return config;
}

constexpr TpmInterface kFifo = TpmInterface::kFifo;
constexpr TpmInterface kCrb = TpmInterface::kCrb;
constexpr TpmInterface kPtt = TpmInterface::kPtt;

// Each outcome as the rules have it, in the order the module works: the TPM
// 2.0 sequence (probe, message 122 when it fails, Startup(CLEAR), 167 when
// that fails), then only after a failure the TPM 1.2 one (199, 241); the
// PPI only after a command answered with code 0. A failed exchange is
// reported by the front end with its status; a failed FIFO release, a
// response the front end refuses and a window that reads 0xFF are silent.
// The TPM answers for itself: a TPM 2.0 part refuses the TPM 1.2 images with
// TPM_RC_VALUE.
const BootRow kBootRows[] = {
    // FIFO, TPM 2.0 not yet started. Without a knob: "122 | read20
    // INITIALIZE, clear20 ok | ppi, started".
    // No locality: the command-ready step finds none active (EFI_DEVICE_ERROR).
    {"fifo.locality-never-granted", Boot(kFifo),
     "fifo Device Error, 122, fifo Device Error, 167, fifo Device Error, 199, fifo Device Error, 241 |  | no ppi, not started"},
    // Expect is tested through the valid-bit wait: 0 before the last byte.
    {"fifo.sts-valid-never", Boot(kFifo),
     "fifo Aborted, 122, fifo Aborted, 167, fifo Aborted, 199, fifo Aborted, 241 |  | no ppi, not started"},
    {"fifo.command-ready-never", Boot(kFifo),
     "fifo Device Error, 122, fifo Device Error, 167, fifo Device Error, 199, fifo Device Error, 241 |  | no ppi, not started"},
    {"fifo.burst-stuck-send", Boot(kFifo),
     "fifo Time out, 122, fifo Time out, 167, fifo Time out, 199, fifo Time out, 241 |  | no ppi, not started"},
    // The TPM executes each command; the module cannot read the answers. The
    // Startup(CLEAR) it could not read started the TPM, and no PPI says so.
    {"fifo.burst-stuck-read", Boot(kFifo),
     "fifo Time out, 122, fifo Time out, 167, fifo Time out, 199, fifo Time out, 241 | "
     "read20 INITIALIZE, clear20 ok, read12 VALUE, clear12 VALUE | no ppi, started"},
    // Bursts of 1: a burst count before every byte but the last command
    // byte's own test (26 + 12 bytes sent, 10 + 10 read): 58 reads; of 8: 4
    // and 2 for the PCR_Read, 2 and 2 for the Startup: 10. (The real FIFO's
    // room takes each command and each response in one burst: 4.)
    {"fifo.burst-fixed-1", Boot(kFifo, TpmFamily::kTpm20, TpmStartState::kFresh, EngineKind::kLibtpms, true),
     "122 | read20 INITIALIZE, clear20 ok | ppi, started | 58 burst count reads", Detail::kBurstCountReads},
    {"fifo.burst-fixed-8", Boot(kFifo, TpmFamily::kTpm20, TpmStartState::kFresh, EngineKind::kLibtpms, true),
     "122 | read20 INITIALIZE, clear20 ok | ppi, started | 10 burst count reads", Detail::kBurstCountReads},
    {"fifo.expect-clear-early", Boot(kFifo),
     "fifo Aborted, 122, fifo Aborted, 167, fifo Aborted, 199, fifo Aborted, 241 |  | no ppi, not started"},
    {"fifo.expect-stuck-set", Boot(kFifo),
     "fifo Aborted, 122, fifo Aborted, 167, fifo Aborted, 199, fifo Aborted, 241 |  | no ppi, not started"},
    {"fifo.data-avail-never", Boot(kFifo),
     "fifo Time out, 122, fifo Time out, 167, fifo Time out, 199, fifo Time out, 241 | "
     "read20 INITIALIZE, clear20 ok, read12 VALUE, clear12 VALUE | no ppi, started"},
    {"fifo.data-avail-stuck", Boot(kFifo),
     "fifo Buffer Too Small, 122, fifo Buffer Too Small, 167, fifo Buffer Too Small, 199, fifo Buffer Too Small, 241 | "
     "read20 INITIALIZE, clear20 ok, read12 VALUE, clear12 VALUE | no ppi, started"},
    // 6 bytes, shorter than a header: refused by the front end, silently.
    {"fifo.response-short", Boot(kFifo),
     "122, 167, 199, 241 | read20 INITIALIZE, clear20 ok, read12 VALUE, clear12 VALUE | no ppi, started"},
    // A good exchange whose release fails is a failed command, silently.
    {"fifo.relinquish-ignored", Boot(kFifo),
     "122, 167, 199, 241 | read20 INITIALIZE, clear20 ok, read12 VALUE, clear12 VALUE | no ppi, started"},
    // TPM_ACCESS_0 reads 0xFF at the entry gate.
    {"fifo.vanish", Boot(kFifo), "inactive, 346 |  | no ppi, not started"},
    // All ones after tpmGo: valid, dataAvail and a burst count of 0xFFFF, so
    // 1,024 bytes of 0xFF and more; then every command finds no TPM.
    {"fifo.vanish-on-go", Boot(kFifo), "fifo Buffer Too Small, 122, 167, 199, 241 |  | no ppi, not started"},
    // The locality gone before tpmGo: its registers read 0xFF, Expect too.
    {"fifo.locality-lost-before-go", Boot(kFifo),
     "fifo Aborted, 122, fifo Aborted, 167, fifo Aborted, 199, fifo Aborted, 241 |  | no ppi, not started"},
    {"fifo.sts-polled-too-fast", Boot(kFifo),
     "fifo Aborted, 122, fifo Aborted, 167, fifo Aborted, 199, fifo Aborted, 241 |  | no ppi, not started"},

    // CRB, TPM 2.0 not yet started; the same outcome without a knob.
    {"crb.locality-never-granted", Boot(kCrb),
     "crb Device Error, 122, crb Device Error, 167, crb Device Error, 199, crb Device Error, 241 |  | no ppi, not started"},
    {"crb.cmd-ready-stuck", Boot(kCrb),
     "crb Device Error, 122, crb Device Error, 167, crb Device Error, 199, crb Device Error, 241 |  | no ppi, not started"},
    // The first command runs from idle and fails at goIdle after it; the
    // others, finding the TPM ready, fail at goIdle before they are written.
    {"crb.go-idle-stuck", Boot(kCrb),
     "crb Device Error, 122, crb Device Error, 167, crb Device Error, 199, crb Device Error, 241 | "
     "read20 INITIALIZE | no ppi, not started"},
    // tpmSts ends the idle wait at once: every second command meets a TPM
    // still on its way to idle, is lost, and reads an all-ones header.
    {"crb.tpm-sts-set", Boot(kCrb),
     "122, crb Buffer Too Small, 167, 199, crb Buffer Too Small, 241 | read20 INITIALIZE, read12 VALUE"
     " | no ppi, not started"},
    // 60 s for START after the first command; the TPM left busy never goes idle.
    {"crb.start-stuck", Boot(kCrb),
     "crb Device Error, 122, crb Device Error, 167, crb Device Error, 199, crb Device Error, 241 | "
     "read20 INITIALIZE | no ppi, not started"},
    {"crb.cmd-address-zero", Boot(kCrb),
     "crb Aborted, 122, crb Aborted, 167, crb Aborted, 199, crb Aborted, 241 |  | no ppi, not started"},
    {"crb.rsp-address-zero", Boot(kCrb),
     "crb Aborted, 122, crb Aborted, 167, crb Aborted, 199, crb Aborted, 241 | "
     "read20 INITIALIZE, clear20 ok, read12 VALUE, clear12 VALUE | no ppi, started"},
    {"crb.response-tag-c4", Boot(kCrb),
     "crb Device Error, 122, crb Device Error, 167, crb Device Error, 199, crb Device Error, 241 | "
     "read20 INITIALIZE, clear20 ok, read12 VALUE, clear12 VALUE | no ppi, started"},
    {"crb.response-size-below-header", Boot(kCrb),
     "crb Device Error, 122, crb Device Error, 167, crb Device Error, 199, crb Device Error, 241 | "
     "read20 INITIALIZE, clear20 ok, read12 VALUE, clear12 VALUE | no ppi, started"},
    // 1,280 bytes fit TPM_CRB_CTRL_RSP_SIZE_0 but not the front end's 1,024.
    {"crb.response-size-at-limit", Boot(kCrb),
     "crb Buffer Too Small, 122, crb Buffer Too Small, 167, crb Buffer Too Small, 199, crb Buffer Too Small, 241 | "
     "read20 INITIALIZE, clear20 ok, read12 VALUE, clear12 VALUE | no ppi, started"},
    {"crb.response-size-over-limit", Boot(kCrb),
     "crb Buffer Too Small, 122, crb Buffer Too Small, 167, crb Buffer Too Small, 199, crb Buffer Too Small, 241 | "
     "read20 INITIALIZE, clear20 ok, read12 VALUE, clear12 VALUE | no ppi, started"},
    {"crb.response-size-over-capacity", Boot(kCrb),
     "crb Buffer Too Small, 122, crb Buffer Too Small, 167, crb Buffer Too Small, 199, crb Buffer Too Small, 241 | "
     "read20 INITIALIZE, clear20 ok, read12 VALUE, clear12 VALUE | no ppi, started"},
    {"crb.registers-all-ones", Boot(kCrb), "inactive, 346 |  | no ppi, not started"},
    // The copy then says 65,536 bytes: the front end refuses it, silently.
    {"crb.response-size-changes", Boot(kCrb),
     "122, 167, 199, 241 | read20 INITIALIZE, clear20 ok, read12 VALUE, clear12 VALUE | no ppi, started"},
    // Gone after START: no interface (EFI_UNSUPPORTED), then no TPM.
    {"crb.vanish-after-start", Boot(kCrb), "crb Unsupported, 122, 167, 199, 241 | read20 INITIALIZE | no ppi, not started"},
    {"crb.locality-lost-before-start", Boot(kCrb),
     "crb Buffer Too Small, 122, crb Buffer Too Small, 167, crb Buffer Too Small, 199, crb Buffer Too Small, 241 |  | no ppi, not started"},
    {"crb.sts-polled-too-fast", Boot(kCrb),
     "crb Device Error, 122, crb Device Error, 167, crb Device Error, 199, crb Device Error, 241 |  | no ppi, not started"},

    // The PTT status register. A discrete CRB part taken for a PTT: the
    // locality, once held, is not requested again and the TPM is not sent
    // to idle (each check logged): after the first command, and three times
    // in the second.
    {"ptt-status.reads-ptt", Boot(kCrb),
     "ptt-held, 122, ptt-held, ptt-held, ptt-held | read20 INITIALIZE, clear20 ok | ppi, started"},
    // A PTT whose register lacks bit 18 is handled as a discrete part.
    // Without the knob: "ptt-held, ptt-held, ptt-held, 122, ptt-held,
    // ptt-held, ptt-held | ...".
    {"ptt-status.bits-partial", Boot(kPtt), "122 | read20 INITIALIZE, clear20 ok | ppi, started"},
    {"ptt-status.all-ones", Boot(kCrb),
     "ptt-held, 122, ptt-held, ptt-held, ptt-held | read20 INITIALIZE, clear20 ok | ppi, started"},

    // The Foundation's services: without the variable PPI, without "Setup"
    // or without the notification the module stays inactive, silently.
    {"pei.locate-ppi", Boot(kCrb), "inactive |  | no ppi, not started"},
    {"pei.get-variable", Boot(kCrb), "inactive |  | no ppi, not started"},
    {"pei.notify-ppi", Boot(kCrb), "inactive |  | no ppi, not started"},
    // Both sequences end at their first step: nothing sent.
    {"pei.get-boot-mode", Boot(kCrb), " |  | no ppi, not started"},
    // The install after a good Startup fails (176): the TPM 1.2 sequence runs.
    {"pei.install-ppi", Boot(kCrb),
     "122, 176, 199, 241 | read20 INITIALIZE, clear20 ok, read12 VALUE, clear12 VALUE | no ppi, started"},

    // The TPM engine. Startup(CLEAR) updates NV: the TPM enters failure mode.
    {"tpm.nv-write-failure", Boot(kCrb),
     "122, 167, 199, 241 | read20 INITIALIZE, clear20 FAILURE, read12 FAILURE, clear12 FAILURE | no ppi, not started"},
    // The module did its job; the TPM is reset afterwards (ppi-implies-started).
    {"tpm.reset-after-boot", Boot(kCrb), "122 | read20 INITIALIZE, clear20 ok | ppi, not started"},
    // A non-zero code fails the probe and the Startup alike; nothing retried.
    {"tpm.rc-retry", Boot(kCrb),
     "122, 167, 199, 241 | read20 RETRY, clear20 RETRY, read12 VALUE, clear12 VALUE | no ppi, not started"},
    {"tpm.rc-testing", Boot(kCrb),
     "122, 167, 199, 241 | read20 TESTING, clear20 TESTING, read12 VALUE, clear12 VALUE | no ppi, not started"},
    {"tpm.rc-yielded", Boot(kCrb),
     "122, 167, 199, 241 | read20 YIELDED, clear20 YIELDED, read12 VALUE, clear12 VALUE | no ppi, not started"},
    // A TPM 1.2 part, which refuses the TPM 2.0 images with TPM_BAD_ORDINAL
    // (without a knob the TPM 1.2 sequence's Startup(ST_CLEAR) answers 0: PPI).
    {"tpm.tpm12-retry", Boot(kFifo, TpmFamily::kTpm12),
     "122, 167, 199, 241 | read20 BAD_ORDINAL, clear20 BAD_ORDINAL, read12 RETRY, clear12 RETRY | no ppi, not started"},
    {"tpm.tpm12-needs-selftest", Boot(kFifo, TpmFamily::kTpm12),
     "122, 167, 199, 241 | read20 BAD_ORDINAL, clear20 BAD_ORDINAL, read12 NEEDS_SELFTEST, clear12 NEEDS_SELFTEST"
     " | no ppi, not started"},
};

class KnobOutcome : public ::testing::TestWithParam<BootRow> {};

TEST_P(KnobOutcome, IsWhatTheModulesRulesGive) {
  const BootRow &row = GetParam();
  ScenarioConfig with = row.config;
  with.faults = faulttest::Requests({row.knob});
  ASSERT_EQ(FaultRegistry::Get().Refusal(faulttest::Request(row.knob), with).value_or(""), "");
  const BootReport report = RunBoot(with);
  SCOPED_TRACE(tool::ReplayCommand(with));
  EXPECT_EQ(Outcome(report, row.detail), row.outcome);
  const FaultKnob *knob = FaultRegistry::Get().Find(std::string_view(row.knob).substr(0, std::string_view(row.knob).find('@')));
  ASSERT_NE(knob, nullptr);
  if (knob->breaks_invariants) {
    EXPECT_THAT(report.violations, ::testing::Not(::testing::IsEmpty()));
  } else {
    EXPECT_THAT(report.violations, ::testing::IsEmpty());
  }
  // The row tells the knob from its absence.
  EXPECT_NE(Outcome(RunBoot(row.config), row.detail), row.outcome) << "the same boot without " << row.knob;
}

INSTANTIATE_TEST_SUITE_P(EveryKnob, KnobOutcome, ::testing::ValuesIn(kBootRows),
                         [](const ::testing::TestParamInfo<BootRow> &info) {
                           std::string name = info.param.knob;
                           std::replace_if(name.begin(), name.end(),
                                           [](char c) { return !std::isalnum(static_cast<unsigned char>(c)); }, '_');
                           return name;
                         });

// The knobs of the CMOS/RTC, which no boot reaches (the module touches CMOS
// only for module-entry messages, and none of its own messages is one): what
// the ports show with the time set to 13:05 and 0x42 written to upper-bank
// byte 0x90 through ports 0x72/0x73, as "upper[0x90] lower[0x10] A B hours",
// each register as two hex digits. Without a knob: "42 00 26 02 13".
std::string PortsOutcome(const char *knob) {
  CmosRtcModel cmos;
  RtcTime time;
  time.hour = 13;
  time.minute = 5;
  cmos.SetTime(time);
  FaultTargets targets;
  targets.cmos = &cmos;
  if (knob != nullptr) FaultRegistry::Get().Find(knob)->set(targets, true);
  cmos.PortWrite(0x72, 0x90);
  cmos.PortWrite(0x73, 0x42);
  auto read = [&cmos](uint16_t index_port, uint8_t index) {
    cmos.PortWrite(index_port, index);
    char text[4];
    std::snprintf(text, sizeof(text), "%02X", cmos.PortRead(static_cast<uint16_t>(index_port + 1)));
    return std::string(text);
  };
  return read(0x72, 0x90) + " " + read(0x70, 0x10) + " " + read(0x70, 0x0A) + " " + read(0x70, 0x0B) +
         " " + read(0x70, 0x04);
}

struct DeviceRow {
  const char *knob;
  const char *outcome;
};

const DeviceRow kDeviceRows[] = {
    // Nothing decodes 0x72/0x73: the write is lost, the read floats.
    {"cmos.upper-bank-missing", "FF 00 26 02 13"},
    // The index loses bit 7: 0x90 is lower-bank 0x10, read back either way.
    {"cmos.upper-bank-aliased", "42 42 26 02 13"},
    // Status A's bit 7 (update in progress), the time registers 0xFF.
    {"rtc.update-in-progress", "42 00 A6 02 FF"},
    // Status B's DM bit: 13 hours read as binary 0x0D.
    {"rtc.binary-mode", "42 00 26 06 0D"},
};

TEST(KnobOutcome, DeviceKnobsShowOnThePorts) {
  EXPECT_EQ(PortsOutcome(nullptr), "42 00 26 02 13");
  for (const DeviceRow &row : kDeviceRows) {
    EXPECT_EQ(PortsOutcome(row.knob), row.outcome) << row.knob;
  }
}

// A knob of the registry without a row here fails; a row for a knob the
// registry no longer has fails too.
TEST(KnobOutcome, EveryKnobOfTheRegistryHasARow) {
  std::set<std::string> rows;
  for (const BootRow &row : kBootRows) {
    rows.insert(std::string(std::string_view(row.knob).substr(0, std::string_view(row.knob).find('@'))));
  }
  for (const DeviceRow &row : kDeviceRows) rows.insert(row.knob);
  std::set<std::string> knobs;
  for (const FaultKnobGroup &group : FaultRegistry::Get().groups()) {
    for (const FaultKnob &knob : group.knobs) {
      knobs.insert(std::string(knob.name));
      EXPECT_TRUE(rows.count(std::string(knob.name))) << knob.name << " has no row in kBootRows or kDeviceRows";
      const bool device_row = std::any_of(std::begin(kDeviceRows), std::end(kDeviceRows),
                                          [&knob](const DeviceRow &row) { return row.knob == knob.name; });
      EXPECT_EQ(device_row, !knob.scope.in_boot) << knob.name << ": a boot row for a knob a boot reaches";
    }
  }
  for (const std::string &row : rows) EXPECT_TRUE(knobs.count(row)) << row << " is not in the registry";
}

}  // namespace
}  // namespace zulsim
