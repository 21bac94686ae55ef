// A simulated boot from one description: the platform, the TPM device model
// and engine behind the window, the variables, the faults (through the fault
// registry); then the entry point, the master boot mode PPI and the module's
// notification, recorded, and a report of what happened, checked against the
// invariants users rely on.
#ifndef ZULSIM_SCENARIO_H_
#define ZULSIM_SCENARIO_H_

#include "sim/BootChoices.h"
#include "sim/check/BootInvariants.h"
#include "sim/scenario/BootReport.h"
#include "sim/scenario/ScenarioConfig.h"

namespace zulsim {

// Runs one boot. The configuration's fault requests must have passed
// FaultRegistry::Refusal. A boot that runs past its ceiling is ended there:
// its report says so with a within-time-bound violation.
BootReport RunBoot(const ScenarioConfig &config);

}  // namespace zulsim

#endif  // ZULSIM_SCENARIO_H_
