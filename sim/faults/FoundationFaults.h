// The fault knobs of our PEI Foundation's services: the next calls of a
// service fail with a given status.
#ifndef ZULSIM_FAULTS_FOUNDATIONFAULTS_H_
#define ZULSIM_FAULTS_FOUNDATIONFAULTS_H_

#include <span>

#include "sim/faults/FaultKnob.h"

namespace zulsim {

std::span<const FaultKnob> FoundationFaultKnobs();

}  // namespace zulsim

#endif  // ZULSIM_FAULTS_FOUNDATIONFAULTS_H_
