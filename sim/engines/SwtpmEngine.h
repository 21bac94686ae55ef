// A TPM 1.2 or TPM 2.0 in a swtpm process (Debian's swtpm 0.7) behind the
// device models: commands over swtpm's data channel, power over its control
// channel (swtpm's control protocol, <swtpm/tpm_ioctl.h>): a reset is
// CMD_STOP then CMD_INIT, the locality of each command is set with
// CMD_SET_LOCALITY, the establishment bit read and reset with
// CMD_GET_TPMESTABLISHED and CMD_RESET_TPMESTABLISHED, and the engine ends
// swtpm with CMD_SHUTDOWN.
//
// Each engine runs its own swtpm on a pair of sockets of its own (no socket
// file), its state in a private directory of its own (an absolute path under
// $TMPDIR or /tmp). It starts as a newly manufactured TPM, or from a state
// directory the user gives, which it copies and never writes; asked to, it
// runs on that directory itself and keeps what the boots change there.
//
// Nothing is left behind: the destructor ends swtpm and removes the private
// directory. If this process ends any other way (a crash, SIGKILL, an
// interrupt), swtpm ends when its sockets close, and a keeper process (in a
// session of its own, so a terminal's interrupt does not reach it) that
// waits for swtpm removes the directory.
//
// What it cannot do that LibtpmsEngine can: put a TPM 2.0 into failure mode
// (State::kFailureMode), for which an NV write must fail at Startup; swtpm
// offers no way to make its NV fail. Constructing or preparing that state
// throws std::invalid_argument. A TPM 1.2's failure mode (a resume without a
// saved state) works as with libtpms.
//
// swtpm runs TPM 1.2's self-test, an RSA-2048 key generation, on every
// power-on: a TPM 1.2 reset takes 0.1-0.7 s.
#ifndef ZULSIM_SWTPMENGINE_H_
#define ZULSIM_SWTPMENGINE_H_

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "sim/engines/ProcessIo.h"
#include "sim/engines/TpmEmulatorEngine.h"

namespace zulsim {

struct SwtpmOptions {
  // The swtpm program; a name without a slash is looked up in PATH.
  std::string program = "swtpm";
  // The TPM state to start from (swtpm's state directory: tpm2-00.permall
  // and the like); empty: a newly manufactured TPM.
  std::filesystem::path state_dir;
  // Run on `state_dir` itself instead of a copy: what the boots change stays.
  bool state_dir_in_place = false;
  // Where the private directory is made; empty: $TMPDIR, or /tmp.
  std::filesystem::path temp_root;
  // How long a command or a control request may take before swtpm counts as hung.
  int reply_timeout_ms = 60000;
};

class SwtpmEngine : public TpmEmulatorEngine {
 public:
  using Options = SwtpmOptions;

  // Starts swtpm and powers the TPM on. Throws std::runtime_error when swtpm
  // cannot be started (the message names the cause and quotes swtpm's log),
  // std::invalid_argument for a state it cannot reach or a state directory
  // that is not one.
  explicit SwtpmEngine(TpmFamily family, State state = State::kFresh,
                       SwtpmOptions options = SwtpmOptions());
  SwtpmEngine(TpmFamily family, SwtpmOptions options)
      : SwtpmEngine(family, State::kFresh, std::move(options)) {}
  ~SwtpmEngine() override;
  SwtpmEngine(const SwtpmEngine &) = delete;
  SwtpmEngine &operator=(const SwtpmEngine &) = delete;

  // swtpm's log (its own messages, level 1: errors).
  std::string log() const override;

  // The establishment bit as swtpm reports it (CMD_GET_TPMESTABLISHED), and
  // its reset at `locality` (CMD_RESET_TPMESTABLISHED; swtpm allows 3 and 4).
  bool TpmEstablished();
  bool ResetTpmEstablished(unsigned locality);

  // For tests: the private directory, the state directory swtpm works on,
  // swtpm's process and the keeper's.
  const std::filesystem::path &work_dir() const { return work_dir_; }
  const std::filesystem::path &tpm_state_dir() const { return tpm_state_dir_; }
  pid_t swtpm_pid() const { return swtpm_pid_; }
  pid_t keeper_pid() const { return keeper_pid_; }

 protected:
  std::vector<uint8_t> Run(std::span<const uint8_t> command, unsigned locality,
                           bool oracle) override;
  void PowerCycle() override;
  void RestoreInitialNv() override;
  void EnterTpm20FailureMode() override;

 private:
  using Files = std::map<std::string, std::string>;

  void Start();
  // Start's steps: the private directory with the TPM state to start from;
  // the keeper and swtpm on their channels; the control requests swtpm offers.
  void MakeWorkDirectory();
  void LaunchSwtpm();
  void CheckCapabilities();
  void Stop();
  void PowerOff();
  // One control request: the command code, its payload, and the reply's
  // length; the reply, or empty when swtpm has gone or did not answer.
  std::vector<uint8_t> Control(uint32_t command, std::span<const uint8_t> payload,
                               size_t reply_size);
  // A control request whose reply is one result code: true when it is 0.
  bool ControlOk(uint32_t command, std::span<const uint8_t> payload = {});
  bool Readable(int fd);
  [[noreturn]] void Fail(const std::string &what);
  void Lost(const std::string &what);
  // The state files (all but swtpm's lock) of `dir`, swtpm's by default; false
  // when one could not be read.
  bool ReadStateFiles(Files &files, const std::filesystem::path &dir = {}) const;
  // Each file whole, or false.
  bool WriteStateFiles(const Files &files);
  void Note(const std::string &line);  // a line of this engine's own in the log

  Options options_;
  std::filesystem::path work_dir_;
  std::filesystem::path tpm_state_dir_;
  UniqueFd control_;
  UniqueFd data_;
  UniqueFd log_;
  pid_t keeper_pid_ = -1;
  pid_t swtpm_pid_ = -1;
  bool running_ = false;  // swtpm answers
  bool powered_ = false;  // CMD_INIT done, no CMD_STOP since
  int locality_ = -1;     // what CMD_SET_LOCALITY last set; -1 after a power-on
  Files initial_files_;
  // State files an oracle's command removed: put back at once, removed before
  // the next real command (as a TPM 1.2 drops its saved state on the first
  // command after SaveState).
  std::vector<std::string> deferred_removals_;
};

}  // namespace zulsim

#endif  // ZULSIM_SWTPMENGINE_H_
