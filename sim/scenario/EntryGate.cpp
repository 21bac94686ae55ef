/*
 * Works out why the module's entry point would stop, by applying the gate's rules to the recorded
 * call statuses, variable sizes and TPM_ACCESS_0 reads. The rules run in a fixed order and the
 * first that fails gives the reason, so later ones can rely on what earlier ones established. The
 * variables' byte values come from the scenario's configuration, since the report records only
 * their sizes.
 */
#include "sim/scenario/EntryGate.h"

#include <algorithm>
#include <cstdio>
#include <string>

#include "facts/PlatformFacts.h"

namespace zulsim {

namespace {

namespace fifo = zulfacts::fifo;

std::string Hex(uint8_t value) {
  char text[8];
  std::snprintf(text, sizeof(text), "0x%02X", value);
  return text;
}

bool ShowsNoTpm(uint8_t access) {
  return access == fifo::kAccessFloating || access == fifo::kAccessNone;
}

// A call the gate needs: missing when it was not made or failed.
std::optional<GateReason> CallFailed(const std::optional<EFI_STATUS> &status, const char *id,
                                     const std::string &what) {
  // No status means the call was not made, which is reported apart from a call that returned an
  // error.
  if (!status) {
    return GateReason{id, what + " was never asked for"};
  }
  if (EFI_ERROR(*status)) {
    return GateReason{id, what + " could not be read: " + EfiStatusName(*status)};
  }
  return std::nullopt;
}

}  // namespace

std::optional<GateReason> EntryGateReason(const BootReport &report) {
  const EntryCalls &calls = report.entry_calls;
  const ScenarioConfig &config = report.config;
  // Tested before the variables, so that a missing PPI is named as the cause rather than the
  // GetVariable calls that did not follow.
  if (!calls.locate_variable_ppi || EFI_ERROR(*calls.locate_variable_ppi)) {
    return GateReason{"variable-ppi-missing",
                      "LocatePpi found no read-only variable PPI" +
                          (calls.locate_variable_ppi
                               ? " (" + EfiStatusName(*calls.locate_variable_ppi) + ")"
                               : std::string(" (never asked)"))};
  }
  if (auto missing = CallFailed(calls.setup, "setup-missing", "\"Setup\"")) {
    return missing;
  }
  if (auto missing = CallFailed(calls.cpu_setup, "cpusetup-missing", "\"CpuSetup\"")) {
    return missing;
  }
  // The size must exceed the offset: a byte at offset N needs at least N + 1 bytes.
  if (calls.setup_size <= zulfacts::variables::kSetupActivationOffset) {
    return GateReason{"setup-short", "\"Setup\" is " + std::to_string(calls.setup_size) +
                                         " bytes, too short to hold byte " +
                                         std::to_string(zulfacts::variables::kSetupActivationOffset)};
  }
  if (config.setup_activation == 0) {
    return GateReason{"activation-off",
                      "\"Setup\" byte " + std::to_string(zulfacts::variables::kSetupActivationOffset) +
                          " is 0"};
  }
  const std::vector<uint8_t> &reads = report.entry_access_reads;
  if (reads.empty()) {
    // The bus gave the module nothing to judge; without a TPM it would have read no TPM.
    return report.tpm_present
               ? std::nullopt
               : std::optional<GateReason>(GateReason{"no-tpm", "no TPM at the window"});
  }
  // The first read is the presence check; the reads after it belong to the access-valid wait.
  if (ShowsNoTpm(reads[0])) {
    return GateReason{"no-tpm", "TPM_ACCESS_0 read " + Hex(reads[0]) + ": no TPM at the window"};
  }
  // A "CpuSetup" too short to hold the bypass byte means no bypass, not a failure as with "Setup".
  // A bypass skips the establishment test as well as the wait.
  const bool bypassed = calls.cpu_setup_size > zulfacts::variables::kCpuSetupWaitBypassOffset &&
                        config.wait_bypass != 0;
  if (!bypassed) {
    // The access-valid wait: up to kAccessValidPasses reads after the presence check.
    const size_t passes = std::min<size_t>(reads.size() - 1, zulfacts::limits::kAccessValidPasses);
    // Stays empty when no read followed the presence check, which then counts as access-invalid
    // after 0 reads.
    std::optional<uint8_t> last;
    for (size_t pass = 1; pass <= passes; ++pass) {
      last = reads[pass];
      if (ShowsNoTpm(*last)) {
        return GateReason{"no-tpm", "TPM_ACCESS_0 read " + Hex(*last) +
                                        " during the access-valid wait: the TPM went away"};
      }
      // Stops at the first valid read, so the establishment bit is judged from that one and later
      // reads are ignored. If reads 1 and 2 lack the valid bit and read 3 has it, last holds read
      // 3.
      if ((*last & fifo::kAccessValid) != 0) {
        break;
      }
    }
    if (!last || (*last & fifo::kAccessValid) == 0) {
      return GateReason{"access-invalid",
                        "TPM_ACCESS_0 never showed tpmRegValidSts in " + std::to_string(passes) +
                            " reads of the access-valid wait" +
                            (last ? " (last " + Hex(*last) + ")" : std::string())};
    }
    if ((*last & fifo::kAccessEstablishment) != 0) {
      return GateReason{"establishment-set",
                        "TPM_ACCESS_0 read " + Hex(*last) +
                            ": tpmEstablishment set (a measured launch already happened)"};
    }
  }
  // A call that was never made gives no reason here; only a returned error does.
  if (calls.notify && EFI_ERROR(*calls.notify)) {
    return GateReason{"notify-failed",
                      "NotifyPpi on the boot-mode PPI returned " + EfiStatusName(*calls.notify)};
  }
  return std::nullopt;
}

}  // namespace zulsim
