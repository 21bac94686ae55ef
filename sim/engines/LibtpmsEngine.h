// A real TPM 1.2 or TPM 2.0 (libtpms) behind the device models. NV state lives
// in memory only, so each engine starts as a newly manufactured TPM.
//
// libtpms is one TPM per process: one LibtpmsEngine may be alive at a time
// (constructing a second throws std::logic_error). Its diagnostics go to a
// log this engine keeps (log()), not to stderr.
//
// A TPM 1.2 reset runs libtpms's self-test (TPMLIB_MainInit): an RSA-2048 key
// generation and three private-key operations with that key. In this process
// the key is a fixed one and the operations' results are ones already known
// (LibtpmsEngine.cpp), about 0.15 ms a reset instead of 6 ms. The engine can
// also take each reset from a snapshot (sim/engines/LibtpmsSnapshot.h, its
// default): a helper process that finished MainInit on the same NV contents
// forks a copy of itself, and the copy executes this engine's commands, its NV
// calls answered from this engine's NV (each command and NV call a round trip
// to another process). Where no helper can run, it initialises in this process.
// For the same reason it keeps the NV an S3 set-up (Prepare of a resume with
// or without a saved state) ends with, and prepares that state again with
// one reset from it.
#ifndef ZULSIM_LIBTPMSENGINE_H_
#define ZULSIM_LIBTPMSENGINE_H_

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "sim/engines/TpmEmulatorEngine.h"

namespace zulsim {

class LibtpmsCopy;
struct LibtpmsNvCall;

class LibtpmsEngine : public TpmEmulatorEngine {
 public:
  // How a TPM 1.2 reset (TPM_Init) is carried out. TPM 2.0 always initialises
  // in this process (about 8 us).
  enum class Tpm12Reset {
    kFromSnapshot,  // a copy of a snapshot that ran MainInit on the same NV
    kMainInit,      // TPMLIB_Terminate and TPMLIB_MainInit in this process
  };

  explicit LibtpmsEngine(TpmFamily family, State state = State::kFresh,
                         Tpm12Reset tpm12_reset = Tpm12Reset::kFromSnapshot);
  ~LibtpmsEngine() override;
  LibtpmsEngine(const LibtpmsEngine &) = delete;
  LibtpmsEngine &operator=(const LibtpmsEngine &) = delete;

  // Fault knob: NV writes fail from now on, as a worn or broken NV store would.
  void set_nv_write_failure(bool fail) { nv_write_failure_ = fail; }

  std::string log() const override;

  // How many times libtpms's MainInit ran for this engine (here or in a new
  // snapshot), and how many resets a copy of a snapshot served instead.
  uint64_t main_inits() const { return main_inits_; }
  uint64_t snapshot_copies() const { return snapshot_copies_; }
  // The process the TPM runs in when it came from a snapshot; -1 when it runs here.
  pid_t copy_pid() const;

  // How many TPM 1.2 self-test key generations in this process reused the
  // fixed key, and how many of the self-test's private-key operations on it
  // were answered with a result already known (tests: the stand-ins that keep
  // a TPM 1.2 MainInit short are in place).
  static uint64_t reused_rsa_keys();
  static uint64_t known_rsa_results();

 protected:
  std::vector<uint8_t> Run(std::span<const uint8_t> command, unsigned locality,
                           bool oracle) override;
  void PowerCycle() override;
  void RestoreInitialNv() override;
  void EnterTpm20FailureMode() override;
  bool RecallPrepared(State state) override;
  void KeepPrepared(State state) override;

 private:
  friend struct LibtpmsCallbacks;

  void Init();
  // Init from a snapshot; false when no copy could be had (Init then runs MainInit here).
  bool InitFromSnapshot();
  void Terminate();
  // Answers one of libtpms's NV calls from nv_ (applying its effect).
  void AnswerNv(LibtpmsNvCall &call);
  // Applies a snapshot's MainInit transcript to nv_ if every call would get
  // the same answer now; leaves nv_ untouched otherwise.
  bool ReplayInitialisation(const std::vector<LibtpmsNvCall> &transcript);
  void ApplyDeferredDeletions();
  void Log(const std::string &line);
  // The states whose set-up ends in a reset, so that the TPM is then its NV
  // alone: kept for TPM 1.2 from snapshots, where each reset of a set-up
  // costs a copy.
  bool KeepsPrepared(State state) const;

  Tpm12Reset tpm12_reset_;
  // A TPM is up (libtpms here, or a copy); never process otherwise (libtpms crashes).
  bool running_ = false;
  std::unique_ptr<LibtpmsCopy> copy_;  // where the TPM runs when it came from a snapshot
  unsigned locality_ = 0;
  bool nv_write_failure_ = false;
  bool oracle_ = false;
  std::map<std::string, std::vector<uint8_t>> nv_;
  std::map<std::string, std::vector<uint8_t>> initial_nv_;  // after the first MainInit
  std::map<State, std::map<std::string, std::vector<uint8_t>>> prepared_nv_;
  std::vector<std::string> deferred_deletions_;
  int log_fd_ = -1;
  uint64_t main_inits_ = 0;
  uint64_t snapshot_copies_ = 0;
};

}  // namespace zulsim

#endif  // ZULSIM_LIBTPMSENGINE_H_
