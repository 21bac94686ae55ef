// What the engines that run a real TPM implementation share (libtpms in this
// process, or a swtpm process): the states a scenario starts the TPM in, the
// oracles tests and invariants ask, the Startup form the TPM accepted, and the
// virtual execution time of each command.
//
// Virtual execution time per command: Startup and Shutdown/SaveState 5 ms,
// PCR read 1 ms, PCR extend 2 ms, anything else 2 ms.
#ifndef ZULSIM_TPMEMULATORENGINE_H_
#define ZULSIM_TPMEMULATORENGINE_H_

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "sim/engines/TpmEngine.h"

namespace zulsim {

class TpmEmulatorEngine : public TpmEngine {
 public:
  // Where a scenario wants the TPM to be when the module starts talking to it.
  enum class State {
    kFresh,                    // after TPM_Init: Startup not yet sent
    kStartedClear,             // Startup(CLEAR) done: commands are accepted
    kResumeWithSavedState,     // Shutdown(STATE)/SaveState, then reset: Startup(STATE) works
    kResumeWithoutSavedState,  // started, then reset without a save: Startup(STATE) fails
    kFailureMode,              // TPM 2.0 TPM_RC_FAILURE / TPM 1.2 TPM_FAILEDSELFTEST to commands
  };
  enum class StartupForm { kNone, kClear, kState };

  TpmFamily family() const override { return family_; }
  // TPM_Init: the volatile state is dropped; a saved state stays for Startup(STATE).
  void Reset() override;
  // TPM2_Shutdown(SU_STATE) / TPM_SaveState at locality 0, kept out of the history.
  bool SaveState() override;

  // Brings the TPM into a state for the next scenario: its NV as it was when
  // the engine began (nothing an earlier scenario saved or changed survives,
  // unless the engine was asked to keep it: a SwtpmEngine on a state
  // directory in place), a reset, then the state's set-up. The history starts
  // empty, and nothing of the preparation enters it.
  void Prepare(State state);

  // Oracles for tests: none of them enters the history or changes the TPM.
  // Does a PCR 0 read at locality 0 succeed now?
  bool AcceptsCommands() override;
  // The Startup form the TPM accepted since the last reset.
  StartupForm accepted_startup() const { return accepted_startup_; }
  // PCR `index` of the SHA-1 bank; nullopt when the TPM refuses the read.
  std::optional<std::array<uint8_t, 20>> ReadPcr(unsigned index);

  // Scenario set-up, kept out of the history: extends PCR `index` (SHA-1 bank) at
  // locality 0, as earlier firmware would. True if the TPM accepted it.
  bool ExtendPcr(unsigned index, const std::array<uint8_t, 20> &digest);

  // What the TPM implementation reported (failure mode entries and the like)
  // since this engine began.
  virtual std::string log() const = 0;

 protected:
  explicit TpmEmulatorEngine(TpmFamily family) : family_(family) {}

  TpmExecution Execute(std::span<const uint8_t> command, unsigned locality) override;

  // Brings a TPM fresh from TPM_Init into `state` (derived constructors end with it).
  void EnterState(State state);
  // One command, not in the history, at locality 0: its response code.
  uint32_t ProcessCode(std::span<const uint8_t> command);

  // One command through the TPM implementation: a whole response, always (a
  // TPM that cannot answer answers as one in failure mode). An `oracle`'s
  // command must leave the TPM's NV as it found it.
  virtual std::vector<uint8_t> Run(std::span<const uint8_t> command, unsigned locality,
                                   bool oracle) = 0;
  // TPM_Init: the TPM loses its volatile state.
  virtual void PowerCycle() = 0;
  // The TPM's NV back to what it was when the engine began; a reset follows.
  virtual void RestoreInitialNv() = 0;
  // From TPM_Init, a TPM 2.0 in failure mode (TPM_RC_FAILURE to every command).
  virtual void EnterTpm20FailureMode() = 0;
  // Prepare's short cut: brings the TPM into `state` from what KeepPrepared
  // kept after an earlier set-up of that state, exactly as the set-up would;
  // false when it kept nothing for it.
  virtual bool RecallPrepared(State) { return false; }
  // Called after a set-up of `state` from the initial NV.
  virtual void KeepPrepared(State) {}

  // A failure of the set-up: what `step` answered instead of `wanted`.
  static void Expect(uint32_t got, uint32_t wanted, const char *step);

 private:
  std::vector<uint8_t> Process(std::span<const uint8_t> command, unsigned locality, bool oracle);

  TpmFamily family_;
  StartupForm accepted_startup_ = StartupForm::kNone;
};

// The answer of a TPM of `family` that cannot execute anything.
std::vector<uint8_t> TpmFailureResponse(TpmFamily family);

// Command images the engines send on their own (set-up and oracles).
namespace tpm_commands {
std::span<const uint8_t> StartupClear(TpmFamily family);
std::span<const uint8_t> StartupState(TpmFamily family);
// TPM2_Shutdown(SU_STATE) / TPM_SaveState.
std::span<const uint8_t> SaveState(TpmFamily family);
// PCR_Read of one PCR in the SHA-1 bank / TPM_PcrRead.
std::vector<uint8_t> PcrRead(TpmFamily family, unsigned index);
// PCR_Extend with an empty password session (SHA-1 bank only) / TPM_Extend.
std::vector<uint8_t> PcrExtend(TpmFamily family, unsigned index,
                               const std::array<uint8_t, 20> &digest);
}  // namespace tpm_commands

}  // namespace zulsim

#endif  // ZULSIM_TPMEMULATORENGINE_H_
