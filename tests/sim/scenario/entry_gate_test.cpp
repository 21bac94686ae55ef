// The entry gate as the observer judges it: the gate's rules applied to what
// the PEI core saw the entry point ask and what TPM_ACCESS_0 read, first rule
// first. Each report below is made by hand, as the recorder would fill it.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "sim/scenario/EntryGate.h"

namespace {

using zulsim::BootReport;

// The PEI core's statuses: the error bit is the top bit of UINTN (bit 63 on
// x64, bit 31 on IA32, where the 32-bit host build runs this test too).
constexpr EFI_STATUS kErrorBit = sizeof(UINTN) == 8 ? (EFI_STATUS)0x8000000000000000ULL
                                                    : (EFI_STATUS)0x80000000U;
constexpr EFI_STATUS kNotFound = kErrorBit | 14;
constexpr EFI_STATUS kBufferTooSmall = kErrorBit | 5;
constexpr EFI_STATUS kOutOfResources = kErrorBit | 9;

// A boot the gate lets through: the PPI found, "Setup" of 1949 bytes with
// byte 8 = 1, "CpuSetup" of 622 bytes, TPM_ACCESS_0 valid at once.
BootReport Through() {
  BootReport report;
  report.tpm_present = true;
  report.config.setup_activation = 1;
  report.config.wait_bypass = 0;
  report.entry_calls.locate_variable_ppi = 0;
  report.entry_calls.setup = 0;
  report.entry_calls.setup_size = 1949;
  report.entry_calls.cpu_setup = 0;
  report.entry_calls.cpu_setup_size = 622;
  report.entry_calls.notify = 0;
  report.entry_access_reads = {0x80, 0x80};
  return report;
}

struct GateCase {
  const char *name;
  void (*change)(BootReport &);
  const char *id;      // nullptr: let through
  const char *detail;  // nullptr: not checked
};

const GateCase kCases[] = {
    {"through", [](BootReport &) {}, nullptr, nullptr},
    {"no variable PPI", [](BootReport &r) { r.entry_calls.locate_variable_ppi = kNotFound; },
     "variable-ppi-missing", "LocatePpi found no read-only variable PPI (EFI_NOT_FOUND)"},
    {"Setup missing", [](BootReport &r) { r.entry_calls.setup = kNotFound; }, "setup-missing",
     "\"Setup\" could not be read: EFI_NOT_FOUND"},
    {"Setup larger than its buffer", [](BootReport &r) { r.entry_calls.setup = kBufferTooSmall; },
     "setup-missing", "\"Setup\" could not be read: EFI_BUFFER_TOO_SMALL"},
    {"Setup never read", [](BootReport &r) { r.entry_calls.setup.reset(); }, "setup-missing",
     "\"Setup\" was never asked for"},
    {"CpuSetup missing", [](BootReport &r) { r.entry_calls.cpu_setup = kNotFound; },
     "cpusetup-missing", "\"CpuSetup\" could not be read: EFI_NOT_FOUND"},
    {"Setup of 8 bytes", [](BootReport &r) { r.entry_calls.setup_size = 8; }, "setup-short",
     "\"Setup\" is 8 bytes, too short to hold byte 8"},
    {"Setup of 9 bytes holds byte 8", [](BootReport &r) { r.entry_calls.setup_size = 9; },
     nullptr, nullptr},
    {"activation off", [](BootReport &r) { r.config.setup_activation = 0; }, "activation-off",
     "\"Setup\" byte 8 is 0"},
    {"no TPM: all ones", [](BootReport &r) { r.entry_access_reads = {0xFF}; }, "no-tpm",
     "TPM_ACCESS_0 read 0xFF: no TPM at the window"},
    {"no TPM: all zeros", [](BootReport &r) { r.entry_access_reads = {0x00}; }, "no-tpm", nullptr},
    {"gone during the wait", [](BootReport &r) { r.entry_access_reads = {0x01, 0x01, 0xFF}; },
     "no-tpm", "TPM_ACCESS_0 read 0xFF during the access-valid wait: the TPM went away"},
    {"valid after three passes",
     [](BootReport &r) { r.entry_access_reads = {0x01, 0x01, 0x01, 0x80}; }, nullptr, nullptr},
    {"never valid",
     [](BootReport &r) { r.entry_access_reads = std::vector<uint8_t>(1 + 750, 0x01); },
     "access-invalid",
     "TPM_ACCESS_0 never showed tpmRegValidSts in 750 reads of the access-valid wait (last 0x01)"},
    {"establishment set", [](BootReport &r) { r.entry_access_reads = {0x81, 0x81}; },
     "establishment-set", "TPM_ACCESS_0 read 0x81: tpmEstablishment set (a measured launch "
                          "already happened)"},
    {"the bypass skips the wait and its establishment test",
     [](BootReport &r) {
       r.config.wait_bypass = 1;
       r.entry_access_reads = {0x81};
     },
     nullptr, nullptr},
    {"a CpuSetup too short for byte 151 keeps the wait",
     [](BootReport &r) {
       r.config.wait_bypass = 1;
       r.entry_calls.cpu_setup_size = 151;
       r.entry_access_reads = {0x01, 0x81};
     },
     "establishment-set", nullptr},
    {"NotifyPpi fails", [](BootReport &r) { r.entry_calls.notify = kOutOfResources; },
     "notify-failed", "NotifyPpi on the boot-mode PPI returned EFI_OUT_OF_RESOURCES"},
    // The first rule that applies names the reason.
    {"activation off and no TPM",
     [](BootReport &r) {
       r.config.setup_activation = 0;
       r.entry_access_reads = {0xFF};
     },
     "activation-off", nullptr},
};

TEST(EntryGateReason, EachRuleAsTheObserverSawIt) {
  for (const GateCase &c : kCases) {
    SCOPED_TRACE(c.name);
    BootReport report = Through();
    c.change(report);
    const std::optional<zulsim::GateReason> reason = zulsim::EntryGateReason(report);
    if (c.id == nullptr) {
      EXPECT_FALSE(reason.has_value()) << reason->id;
      continue;
    }
    ASSERT_TRUE(reason.has_value());
    EXPECT_EQ(reason->id, c.id);
    if (c.detail != nullptr) {
      EXPECT_EQ(reason->detail, c.detail);
    }
  }
}

}  // namespace
