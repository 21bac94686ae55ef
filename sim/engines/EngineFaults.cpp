/*
 * Publishes a constant table of engine fault knobs, each tying a name and a scope to a setter that
 * only stores a flag on the engine in FaultTargets.
 */
#include "sim/engines/EngineFaults.h"

#include "sim/engines/LibtpmsEngine.h"

namespace zulsim {

namespace {

void SetNvWriteFailure(FaultTargets &targets, bool on) {
  // With any other engine, or a null pointer, the cast yields null and the knob does nothing.
  if (auto *libtpms = dynamic_cast<LibtpmsEngine *>(targets.engine)) {
    // While set, AnswerNv fails stores but still serves loads and deletions, and prepared NV is
    // neither kept nor recalled.
    libtpms->set_nv_write_failure(on);
  }
}

void SetResetAfterBoot(FaultTargets &targets, bool on) {
  // No cast or null check here, so targets.engine must be set.
  targets.engine->faults().reset_after_boot = on;
}

constexpr FaultScope kLibtpmsOnly = {EnumSet<TpmInterface>::All(), EnumSet<TpmFamily>::All(),
                                     {EngineKind::kLibtpms}, true, true};
constexpr FaultScope kAnyEngine = {EnumSet<TpmInterface>::All(), EnumSet<TpmFamily>::All(),
                                   EnumSet<EngineKind>::All(), true, true};

constexpr FaultKnob kKnobs[] = {
    {"tpm.nv-write-failure",
     "NV writes fail: the TPM enters failure mode at its next NV update", kLibtpmsOnly,
     SetNvWriteFailure},
    {"tpm.reset-after-boot",
     "the TPM is reset once the module is done, so it no longer accepts commands (a failure "
     "the module cannot see: breaks ppi-implies-started)",
     kAnyEngine, SetResetAfterBoot, true},
};

}  // namespace

std::span<const FaultKnob> EngineFaultKnobs() { return kKnobs; }

}  // namespace zulsim
