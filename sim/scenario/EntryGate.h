// The module's entry gate, judged by the observer: the gate's rules applied
// to what the PEI core saw the entry point ask (the variable PPI, "Setup",
// "CpuSetup", NotifyPpi), what the bus gave it for TPM_ACCESS_0, and the
// configuration the boot ran with. It never reads the module's messages.
#ifndef ZULSIM_SCENARIO_ENTRYGATE_H_
#define ZULSIM_SCENARIO_ENTRYGATE_H_

#include <optional>
#include <string_view>

#include "sim/scenario/BootReport.h"

namespace zulsim {

// The reasons, in the order the gate applies its rules:
//   variable-ppi-missing  LocatePpi found no read-only variable PPI
//   setup-missing         "Setup" could not be read
//   cpusetup-missing      "CpuSetup" could not be read
//   setup-short           "Setup" too short to hold its activation byte (8)
//   activation-off        "Setup" byte 8 is 0
//   no-tpm                TPM_ACCESS_0 read all zeros or all ones, at the
//                         presence check or during the access-valid wait
//   access-invalid        the access-valid wait ran out without tpmRegValidSts
//   establishment-set     TPM_ACCESS_0 valid with tpmEstablishment set
//   notify-failed         NotifyPpi on the boot-mode PPI returned an error
// nullopt when the rules let the module through. Needs report.config,
// entry_calls, entry_access_reads and tpm_present.
std::optional<GateReason> EntryGateReason(const BootReport &report);

}  // namespace zulsim

#endif  // ZULSIM_SCENARIO_ENTRYGATE_H_
