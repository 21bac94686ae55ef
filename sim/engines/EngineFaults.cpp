/*
 * Lists the faults that arise inside the TPM engine and the setters that switch them. Most setters
 * change the faults() that the engine exposes, while the NV one sets a flag on LibtpmsEngine
 * itself. A setter only records the wish; the effect shows when the engine next consults it. Each
 * entry's scope names the TPM families and engine kinds it applies to.
 */
#include "sim/engines/EngineFaults.h"

#include <vector>

#include "facts/PlatformFacts.h"
#include "sim/engines/LibtpmsEngine.h"

namespace zulsim {

namespace {

namespace tpm = zulfacts::tpm;

// Any other engine is left unchanged, as the cast then gives null. While the flag is set,
// LibtpmsEngine answers NV stores with TPM_FAIL and neither keeps nor recalls prepared NV states.
void SetNvWriteFailure(FaultTargets &targets, bool on) {
  if (auto *libtpms = dynamic_cast<LibtpmsEngine *>(targets.engine)) {
    libtpms->set_nv_write_failure(on);
  }
}

void SetResetAfterBoot(FaultTargets &targets, bool on) {
  targets.engine->faults().reset_after_boot = on;
}

// A busy answer joins the engine's list while its knob is on, so that two
// such knobs switch on and off apart.
template <uint32_t Code>
void SetBusyAnswer(FaultTargets &targets, bool on) {
  std::vector<uint32_t> &answers = targets.engine->faults().busy_answers;
  // Erasing first keeps the code in the list once, even if the knob is switched on twice.
  std::erase(answers, Code);
  if (on) {
    answers.push_back(Code);
  }
}

constexpr FaultScope kTpm20Only = {EnumSet<TpmInterface>::All(), {TpmFamily::kTpm20},
                                   EnumSet<EngineKind>::All(), true, true};
constexpr FaultScope kTpm12Only = {EnumSet<TpmInterface>::All(), {TpmFamily::kTpm12},
                                   EnumSet<EngineKind>::All(), true, true};

// Matches the cast in SetNvWriteFailure, which has no effect on other engines.
constexpr FaultScope kLibtpmsOnly = {EnumSet<TpmInterface>::All(), EnumSet<TpmFamily>::All(),
                                     {EngineKind::kLibtpms}, true, true};
constexpr FaultScope kAnyEngine = {EnumSet<TpmInterface>::All(), EnumSet<TpmFamily>::All(),
                                   EnumSet<EngineKind>::All(), true, true};

// Each busy code gets its own instance of SetBusyAnswer, so a plain function can serve as the
// setter.
constexpr FaultKnob kKnobs[] = {
    {"tpm.nv-write-failure",
     "NV writes fail: the TPM enters failure mode at its next NV update", kLibtpmsOnly,
     SetNvWriteFailure},
    {"tpm.reset-after-boot",
     "the TPM is reset once the module is done, so it no longer accepts commands (a failure "
     "the module cannot see: breaks ppi-implies-started)",
     kAnyEngine, SetResetAfterBoot, true},
    {"tpm.rc-retry",
     "TPM2_PCR_Read and TPM2_Startup are answered TPM_RC_RETRY (0x922) and not executed",
     kTpm20Only, SetBusyAnswer<tpm::kTpm20RcRetry>},
    {"tpm.rc-testing",
     "TPM2_PCR_Read and TPM2_Startup are answered TPM_RC_TESTING (0x90A) and not executed",
     kTpm20Only, SetBusyAnswer<tpm::kTpm20RcTesting>},
    {"tpm.rc-yielded",
     "TPM2_PCR_Read and TPM2_Startup are answered TPM_RC_YIELDED (0x908) and not executed",
     kTpm20Only, SetBusyAnswer<tpm::kTpm20RcYielded>},
    {"tpm.tpm12-retry",
     "TPM_PcrRead and TPM_Startup are answered TPM_RETRY (0x800) and not executed", kTpm12Only,
     SetBusyAnswer<tpm::kTpm12Retry>},
    {"tpm.tpm12-needs-selftest",
     "TPM_PcrRead and TPM_Startup are answered TPM_NEEDS_SELFTEST (0x801) and not executed",
     kTpm12Only, SetBusyAnswer<tpm::kTpm12NeedsSelftest>},
};

}  // namespace

std::span<const FaultKnob> EngineFaultKnobs() { return kKnobs; }

}  // namespace zulsim
