// A real TPM 1.2 or TPM 2.0 (libtpms) behind the device models. NV state lives
// in memory only, so each engine starts as a newly manufactured TPM.
//
// libtpms is one TPM per process: one LibtpmsEngine may be alive at a time
// (constructing a second throws std::logic_error). Its diagnostics go to a
// log this engine keeps (log()), not to stderr.
//
// Virtual execution time per command: Startup and Shutdown/SaveState 5 ms,
// PCR read 1 ms, PCR extend 2 ms, anything else 2 ms.
#ifndef ZULSIM_LIBTPMSENGINE_H_
#define ZULSIM_LIBTPMSENGINE_H_

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "sim/engines/TpmEngine.h"

namespace zulsim {

class LibtpmsEngine : public TpmEngine {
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

  explicit LibtpmsEngine(TpmFamily family, State state = State::kFresh);
  ~LibtpmsEngine() override;
  LibtpmsEngine(const LibtpmsEngine &) = delete;
  LibtpmsEngine &operator=(const LibtpmsEngine &) = delete;

  TpmFamily family() const override { return family_; }
  // TPM_Init: the volatile state is dropped; a saved state stays for Startup(STATE).
  void Reset() override;
  // TPM2_Shutdown(SU_STATE) / TPM_SaveState at locality 0, kept out of the history.
  bool SaveState() override;

  // Resets the TPM and brings it into a state for the next scenario: the history
  // starts empty, and nothing of the preparation enters it.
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

  // Fault knob: NV writes fail from now on, as a worn or broken NV store would.
  void set_nv_write_failure(bool fail) { nv_write_failure_ = fail; }

  // What libtpms reported (failure mode entries and the like) since this engine began.
  std::string log() const;

  // How many TPM 1.2 self-test key generations reused the fixed key (tests: the
  // interposer that keeps a TPM 1.2 reset at milliseconds is in place).
  static uint64_t reused_rsa_keys();

 protected:
  TpmExecution Execute(std::span<const uint8_t> command, unsigned locality) override;

 private:
  friend struct LibtpmsCallbacks;

  void Init();
  // Brings a TPM fresh from TPM_Init into `state`.
  void EnterState(State state);
  // One command through libtpms; `oracle` keeps its NV deletions from taking effect.
  std::vector<uint8_t> Process(std::span<const uint8_t> command, unsigned locality,
                               bool oracle = false);
  uint32_t ProcessCode(std::span<const uint8_t> command, unsigned locality = 0);
  void ApplyDeferredDeletions();

  TpmFamily family_;
  bool running_ = false;  // libtpms initialised; never process otherwise (it crashes)
  unsigned locality_ = 0;
  StartupForm accepted_startup_ = StartupForm::kNone;
  bool nv_write_failure_ = false;
  bool oracle_ = false;
  std::map<std::string, std::vector<uint8_t>> nv_;
  std::vector<std::string> deferred_deletions_;
  int log_fd_ = -1;
};

}  // namespace zulsim

#endif  // ZULSIM_LIBTPMSENGINE_H_
