/*
 * Lists the knobs that make a Foundation service return an error. Switching a knob on hands the
 * Foundation a service, a number of calls and a status; switching it off sets that number to 0.
 */
#include "sim/faults/FoundationFaults.h"

#include "foundation/PeiFoundation.h"

namespace zulsim {

namespace {

constexpr UINT32 kEveryCall = 0xFFFFFFFF;

// FaultKnob::set is a plain function pointer and carries no data, so the service, count and status
// are template arguments and each table row gets a function of its own.
template <PEI_FOUNDATION_SERVICE Service, UINT32 Calls, EFI_STATUS Status>
void FailCalls(FaultTargets &targets, bool on) {
  PeiFoundationInjectFault(targets.foundation, Service, on ? Calls : 0, Status);
}

constexpr FaultKnob kKnobs[] = {
    {"pei.locate-ppi", "LocatePpi fails (no variable PPI)", FaultScope{},
     FailCalls<PeiServiceLocatePpi, kEveryCall, EFI_NOT_FOUND>},
    {"pei.get-variable", "GetVariable fails once (\"Setup\" cannot be read)", FaultScope{},
     FailCalls<PeiServiceGetVariable, 1, EFI_DEVICE_ERROR>},
    {"pei.notify-ppi", "NotifyPpi fails (out of resources)", FaultScope{},
     FailCalls<PeiServiceNotifyPpi, kEveryCall, EFI_OUT_OF_RESOURCES>},
    {"pei.get-boot-mode", "GetBootMode fails on every call", FaultScope{},
     FailCalls<PeiServiceGetBootMode, kEveryCall, EFI_DEVICE_ERROR>},
    {"pei.install-ppi", "InstallPpi fails once (the module's first Skip TPM Startup install)",
     FaultScope{}, FailCalls<PeiServiceInstallPpi, 1, EFI_OUT_OF_RESOURCES>},
};

}  // namespace

std::span<const FaultKnob> FoundationFaultKnobs() { return kKnobs; }

}  // namespace zulsim
