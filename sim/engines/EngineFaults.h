// The fault knobs of the TPM engines: what goes wrong inside the TPM itself,
// below any register interface.
#ifndef ZULSIM_ENGINES_ENGINEFAULTS_H_
#define ZULSIM_ENGINES_ENGINEFAULTS_H_

#include <span>

#include "sim/faults/FaultKnob.h"

namespace zulsim {

std::span<const FaultKnob> EngineFaultKnobs();

}  // namespace zulsim

#endif  // ZULSIM_ENGINES_ENGINEFAULTS_H_
