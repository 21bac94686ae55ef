// A libtpms TPM kept right after TPMLIB_MainInit in a helper process of its
// own, and copies of it (fork) that execute commands: a TPM 1.2 reset then
// costs a fork instead of libtpms's self-test (about 9 ms, 98% of it RSA-2048
// arithmetic in libcrypto, by perf).
//
// A copy is the TPM a new TPMLIB_MainInit would give only when that MainInit
// would meet the same NV: libtpms reads and writes NV only through its
// callbacks, so each snapshot keeps the transcript of the NV calls its
// MainInit made and the answers they got. LibtpmsEngine replays a transcript
// against its own NV before it takes a copy, and makes a new snapshot when no
// transcript fits.
//
// The helpers run no code of their own but libtpms and this file: every NV call
// of the snapshot's MainInit and of a copy's commands is answered by the
// process that owns the NV, over a socket (LibtpmsNvServer). A snapshot's helper ends
// when the snapshot is destroyed or its owner ends; a copy's when the copy is
// destroyed or its owner ends. No file is created.
#ifndef ZULSIM_LIBTPMSSNAPSHOT_H_
#define ZULSIM_LIBTPMSSNAPSHOT_H_

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "sim/engines/ProcessIo.h"

namespace zulsim {

// One call of libtpms's NV callbacks and the answer it got.
struct LibtpmsNvCall {
  enum class Op : uint8_t { kLoad = 1, kStore = 2, kDelete = 3 };
  Op op = Op::kLoad;
  std::string name;
  std::vector<uint8_t> data;  // kStore: the blob written; kLoad: the blob read (when found)
  bool must_exist = false;    // kDelete
  uint32_t result = 0;        // the callback's TPM_RESULT

  static LibtpmsNvCall Load(const char *name) { return {Op::kLoad, name, {}, false, 0}; }
  static LibtpmsNvCall Store(const char *name, const unsigned char *data, uint32_t length) {
    return {Op::kStore, name, {data, data + length}, false, 0};
  }
  static LibtpmsNvCall Delete(const char *name, bool must_exist) {
    return {Op::kDelete, name, {}, must_exist, 0};
  }
  bool operator==(const LibtpmsNvCall &) const = default;
};

// Registers libtpms's callbacks in this process: each NV call is answered by
// `answer`, each command's locality read from `locality` (plain functions:
// libtpms gives its callbacks no context). TPMLIB_RegisterCallbacks's result.
uint32_t RegisterLibtpmsCallbacks(void (*answer)(LibtpmsNvCall &), unsigned (*locality)());

// Answers an NV call: fills in `result` (and `data` for a load).
using LibtpmsNvServer = std::function<void(LibtpmsNvCall &)>;

// What libtpms gave for one command: TPMLIB_Process's result and its bytes.
struct LibtpmsProcessed {
  uint32_t result = 0;
  std::vector<uint8_t> response;
};

// A copy of a snapshot: one TPM, executing commands.
class LibtpmsCopy {
 public:
  LibtpmsCopy(pid_t pid, UniqueFd channel) : pid_(pid), channel_(std::move(channel)) {}

  // TPMLIB_Process at `locality` in the copy; nullopt when the copy's process
  // has gone (it then stays gone).
  std::optional<LibtpmsProcessed> Process(std::span<const uint8_t> command, unsigned locality,
                                          const LibtpmsNvServer &nv);
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_;
  UniqueFd channel_;
};

class LibtpmsSnapshot {
 public:
  struct Made {
    std::unique_ptr<LibtpmsSnapshot> snapshot;  // null when MainInit failed or no helper ran
    std::optional<uint32_t> init_result;        // MainInit's TPM_RESULT, when it ran
    std::string error;                          // why there is no snapshot
  };
  // Forks a helper that chooses `tpm_version` (TPMLIB_TPM_VERSION_*), runs
  // `main_init` (TPMLIB_MainInit, as the engine wraps it) with its NV calls
  // answered by `nv`, and writes libtpms's diagnostics to `log_fd` meanwhile.
  // libtpms must not be running in this process.
  static Made Make(int tpm_version, const std::function<uint32_t()> &main_init,
                   const LibtpmsNvServer &nv, int log_fd);
  ~LibtpmsSnapshot();
  LibtpmsSnapshot(const LibtpmsSnapshot &) = delete;
  LibtpmsSnapshot &operator=(const LibtpmsSnapshot &) = delete;

  int tpm_version() const { return tpm_version_; }
  // The NV calls MainInit made, in order, with their answers.
  const std::vector<LibtpmsNvCall> &transcript() const { return transcript_; }
  // A new copy whose diagnostics go to `log_fd`; null (and `error` set) when
  // the helper could not make one. The helper forks the next copies meanwhile.
  std::unique_ptr<LibtpmsCopy> Copy(int log_fd, std::string *error);
  pid_t pid() const { return pid_; }

 private:
  LibtpmsSnapshot(int tpm_version, pid_t pid, UniqueFd control,
                  std::vector<LibtpmsNvCall> transcript)
      : tpm_version_(tpm_version),
        pid_(pid),
        control_(std::move(control)),
        transcript_(std::move(transcript)) {}

  int tpm_version_;
  pid_t pid_;
  UniqueFd control_;
  std::vector<LibtpmsNvCall> transcript_;
  // Copies asked for and not yet taken: the helper forks them ahead.
  static constexpr int kCopiesAhead = 2;
  int requested_ = 0;
};

// The process's snapshots, most recently used first, at most kCapacity of them.
class LibtpmsSnapshots {
 public:
  static constexpr size_t kCapacity = 8;
  static LibtpmsSnapshots &Instance();

  // The first snapshot of `tpm_version` for which `fits` says yes; it moves to the front.
  LibtpmsSnapshot *Find(int tpm_version,
                        const std::function<bool(const std::vector<LibtpmsNvCall> &)> &fits);
  // Keeps a new snapshot at the front, ending the least recently used one past kCapacity.
  LibtpmsSnapshot *Keep(std::unique_ptr<LibtpmsSnapshot> snapshot);
  // Ends every helper (tests: the process is left as it was before the first snapshot).
  void Clear() { snapshots_.clear(); }
  size_t size() const { return snapshots_.size(); }

 private:
  std::vector<std::unique_ptr<LibtpmsSnapshot>> snapshots_;
};

}  // namespace zulsim

#endif  // ZULSIM_LIBTPMSSNAPSHOT_H_
