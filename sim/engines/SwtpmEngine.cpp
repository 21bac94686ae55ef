/*
 * Runs a TPM in a separate swtpm process and talks to it over two socket pairs, one for control
 * requests and one for TPM commands and their responses. A forked keeper stands between the two
 * processes: it starts swtpm, waits for it to end and removes the private directory, so this
 * cleanup does not depend on the engine's process living on. Construction launches swtpm, checks
 * what it offers and sends CMD_INIT, which has to succeed before Run has a TPM to talk to. Setup
 * and power errors go through Fail, which stops everything and throws; a broken exchange goes
 * through Lost, after which Run gives failure responses. The TPM's state files are also read and
 * written directly, to restore the initial state and to undo removals by oracle commands.
 */
#include "sim/engines/SwtpmEngine.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <swtpm/tpm_ioctl.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "sim/engines/BigEndian.h"

namespace zulsim {

namespace {

namespace fs = std::filesystem;

// The control requests this engine needs swtpm to offer.
constexpr uint64_t kNeededCapabilities = PTM_CAP_INIT | PTM_CAP_SHUTDOWN | PTM_CAP_STOP |
                                         PTM_CAP_SET_LOCALITY | PTM_CAP_GET_TPMESTABLISHED |
                                         PTM_CAP_RESET_TPMESTABLISHED;
// swtpm's lock on its state directory, which is no TPM state.
constexpr const char *kLockFile = ".lock";
// A response longer than this is no TPM response.
constexpr uint32_t kMaxResponse = 1 << 20;
// How long the destructor gives swtpm to end after CMD_SHUTDOWN.
constexpr auto kShutdownGrace = std::chrono::seconds(10);

// An empty TMPDIR counts as unset. The result is absolute because the keeper and swtpm use paths
// built from it too.
fs::path TempRoot(const fs::path &given) {
  if (!given.empty()) {
    return fs::absolute(given);
  }
  const char *tmpdir = std::getenv("TMPDIR");
  return fs::absolute(tmpdir != nullptr && *tmpdir != '\0' ? tmpdir : "/tmp");
}

// Called in the forked child only, so the engine's own descriptors stay close-on-exec and just
// swtpm's copies survive execvp.
void ClearCloseOnExec(int fd) { fcntl(fd, F_SETFD, fcntl(fd, F_GETFD) & ~FD_CLOEXEC); }

// The keeper: starts swtpm, reports its pid (or why it could not run) on
// `status`, waits for it to end, then removes the private directory.
[[noreturn]] void RunKeeper(const std::vector<std::string> &argv, const fs::path &work_dir,
                            int status, std::initializer_list<int> swtpm_fds) {
  setsid();  // a terminal's interrupt reaches the engine's process, not this one
  int exec_pipe[2];
  pid_t swtpm = -1;
  int exec_errno = 0;
  // Tells a failed exec from a good one: a successful exec closes the write end and the keeper
  // reads end of file, a failed one sends its errno first.
  if (pipe2(exec_pipe, O_CLOEXEC) != 0) {
    exec_errno = errno;
  } else {
    swtpm = fork();
    if (swtpm == 0) {
      // Ties swtpm's life to the keeper's: without a keeper nobody would wait for swtpm or remove
      // its directory.
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      close(exec_pipe[0]);
      close(status);
      for (int fd : swtpm_fds) {
        ClearCloseOnExec(fd);
      }
      std::vector<char *> args;
      for (const std::string &arg : argv) {
        args.push_back(const_cast<char *>(arg.c_str()));
      }
      args.push_back(nullptr);
      execvp(args[0], args.data());
      // Saved at once, since the write below may change errno.
      const int error = errno;
      WriteAll(exec_pipe[1], &error, sizeof error);
      _exit(127);
    }
    if (swtpm < 0) {
      exec_errno = errno;
    }
    // The keeper's own write end has to go before the read below, or end of file would never come
    // and a successful exec would block here.
    close(exec_pipe[1]);
    // Leaves swtpm as the holder of its channel ends, so the engine sees them close when swtpm
    // ends.
    for (int fd : swtpm_fds) {
      close(fd);
    }
    if (swtpm > 0 && !ReadExactly(exec_pipe[0], &exec_errno, sizeof exec_errno)) {
      exec_errno = 0;  // the pipe closed on exec: swtpm runs
    }
    close(exec_pipe[0]);
  }
  // Pid and errno together: a running swtpm gives {pid, 0}, a failed exec {pid, errno}, a failed
  // pipe or fork {-1, errno}. LaunchSwtpm accepts only the first form.
  const int report[2] = {static_cast<int>(swtpm), exec_errno};
  WriteAll(status, report, sizeof report);
  close(status);
  if (swtpm > 0) {
    // Also reaps a child whose exec failed. Waiting comes before the removal so that swtpm no
    // longer writes into the directory while it is deleted.
    while (waitpid(swtpm, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  std::error_code ignored;
  fs::remove_all(work_dir, ignored);
  _exit(0);
}

}  // namespace

SwtpmEngine::SwtpmEngine(TpmFamily family, State state, Options options)
    : TpmEmulatorEngine(family), options_(std::move(options)) {
  // Checked before Start, so nothing has to be undone when this throws.
  if (family == TpmFamily::kTpm20 && state == State::kFailureMode) {
    EnterTpm20FailureMode();  // throws
  }
  Start();
  try {
    PowerCycle();
    // Without a given directory swtpm makes a new TPM at the first CMD_INIT, so its files can be
    // read only after PowerCycle. A given directory was already read in MakeWorkDirectory.
    if (options_.state_dir.empty() && !ReadStateFiles(initial_files_)) {
      Fail("cannot read the newly manufactured TPM's state");
    }
    EnterState(state);
  } catch (...) {
    // The destructor does not run for a constructor that throws. Fail may have called Stop
    // already; a second call finds nothing left to end.
    Stop();
    throw;
  }
}

SwtpmEngine::~SwtpmEngine() { Stop(); }

// The order matters: the directory must exist before swtpm is given its path, and the capabilities
// are checked before the first CMD_INIT. The constructor calls this outside its try block, so each
// step cleans up after its own failures.
void SwtpmEngine::Start() {
  MakeWorkDirectory();
  LaunchSwtpm();
  CheckCapabilities();
}

void SwtpmEngine::MakeWorkDirectory() {
  const fs::path &given = options_.state_dir;
  if (!given.empty() && !fs::is_directory(given)) {
    throw std::invalid_argument("SwtpmEngine: the TPM state directory '" + given.string() +
                                "' is not a directory");
  }
  std::string pattern = (TempRoot(options_.temp_root) / "zulsim-swtpm-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error(SystemError("SwtpmEngine: cannot make a private directory in '" +
                                         TempRoot(options_.temp_root).string() + "'"));
  }
  work_dir_ = pattern;
  try {
    // In place, swtpm works on the caller's directory, which lies outside work_dir_ and so
    // survives the keeper's removal. Otherwise the state lives below work_dir_ and goes with it.
    if (!given.empty() && options_.state_dir_in_place) {
      tpm_state_dir_ = fs::canonical(given);
    } else {
      tpm_state_dir_ = work_dir_ / "state";
      fs::create_directory(tpm_state_dir_);
      fs::permissions(tpm_state_dir_, fs::perms::owner_all);
    }
    if (!given.empty() && !ReadStateFiles(initial_files_, given)) {
      throw std::runtime_error("SwtpmEngine: cannot read the TPM state in '" + given.string() +
                               "'");
    }
    // With no directory given, initial_files_ is still empty here: nothing is written and swtpm
    // finds an empty state directory.
    if (!options_.state_dir_in_place && !WriteStateFiles(initial_files_)) {
      throw std::runtime_error("SwtpmEngine: cannot copy the TPM state to '" +
                               tpm_state_dir_.string() + "'");
    }
  } catch (const fs::filesystem_error &error) {
    fs::remove_all(work_dir_);
    throw std::runtime_error(std::string("SwtpmEngine: ") + error.what());
  } catch (...) {
    fs::remove_all(work_dir_);
    throw;
  }
}

void SwtpmEngine::LaunchSwtpm() {
  // A file in memory, inherited by swtpm over the forks, so its lines and those of Note land in
  // the same log.
  log_.Reset(memfd_create("swtpm-log", MFD_CLOEXEC));
  UniqueFd control_theirs;
  UniqueFd data_theirs;
  int status_pipe[2] = {-1, -1};
  if (!log_ || !SocketPair(control_, control_theirs) || !SocketPair(data_, data_theirs) ||
      pipe2(status_pipe, O_CLOEXEC) != 0) {
    const std::string error = SystemError("SwtpmEngine: cannot make swtpm's channels");
    fs::remove_all(work_dir_);
    throw std::runtime_error(error);
  }
  UniqueFd status_read(status_pipe[0]);
  UniqueFd status_write(status_pipe[1]);
  // The channels are passed by number, which stays valid because fork keeps descriptor numbers and
  // the child clears close-on-exec on them before exec.
  std::vector<std::string> args = {
      options_.program,
      "socket",
      "--tpmstate",
      "dir=" + tpm_state_dir_.string(),
      "--ctrl",
      "type=unixio,clientfd=" + std::to_string(control_theirs.get()),
      "--fd",
      std::to_string(data_theirs.get()),
      "--log",
      "fd=" + std::to_string(log_.get()) + ",level=1",
  };
  if (family() == TpmFamily::kTpm20) {
    args.push_back("--tpm2");
  }
  keeper_pid_ = fork();
  if (keeper_pid_ < 0) {
    const std::string error = SystemError("SwtpmEngine: fork");
    fs::remove_all(work_dir_);
    throw std::runtime_error(error);
  }
  if (keeper_pid_ == 0) {
    // Nothing of this process's but swtpm's own descriptors goes to the
    // keeper and swtpm, so no other peer waits on one they hold.
    CloseDescriptorsExcept(
        {status_write.get(), control_theirs.get(), data_theirs.get(), log_.get()});
    RunKeeper(args, work_dir_, status_write.get(),
              {control_theirs.get(), data_theirs.get(), log_.get()});
  }
  // These copies must be closed: with swtpm's ends still open here, its death would not show as
  // end of file, and an open status_write would make the read below wait forever if the keeper
  // died without a report.
  control_theirs.Reset();
  data_theirs.Reset();
  status_write.Reset();
  // Keeps errno 0 if no report arrives, which the message below then gives as ECHILD.
  int report[2] = {-1, 0};
  if (!ReadExactly(status_read.get(), report, sizeof report) || report[0] <= 0 ||
      report[1] != 0) {
    const int error = report[1];
    Stop();
    throw std::runtime_error("SwtpmEngine: cannot run '" + options_.program +
                             "': " + std::strerror(error != 0 ? error : ECHILD));
  }
  // A grandchild: this process can signal it, but only the keeper can wait for it.
  swtpm_pid_ = report[0];
}

void SwtpmEngine::CheckCapabilities() {
  const std::vector<uint8_t> capabilities = Control(CMD_GET_CAPABILITY, {}, 8);
  if (capabilities.size() != 8) {
    Fail("swtpm ended before it answered on its control channel");
  }
  // The mask comes as two big-endian words, high word first: 00 00 00 01 00 00 00 02 gives
  // 0x100000002. Further bits that swtpm offers do no harm.
  const uint64_t offered =
      static_cast<uint64_t>(GetBigEndian32(capabilities.data())) << 32 | GetBigEndian32(capabilities.data() + 4);
  if ((offered & kNeededCapabilities) != kNeededCapabilities) {
    Fail("swtpm lacks control requests this engine needs (it offers 0x" +
         [&] {
           std::ostringstream hex;
           hex << std::hex << offered;
           return hex.str();
         }() +
         ")");
  }
}

// Can be called at any stage and more than once, since each step checks what is still there. The
// channels close before the wait because their closing is what ends a swtpm that ignored or never
// got CMD_SHUTDOWN.
void SwtpmEngine::Stop() {
  if (control_ && running_) {
    ControlOk(CMD_SHUTDOWN);
  }
  running_ = false;
  control_.Reset();
  data_.Reset();  // swtpm ends at the end of its data channel in any case
  if (keeper_pid_ > 0) {
    const auto deadline = std::chrono::steady_clock::now() + kShutdownGrace;
    for (;;) {
      // Returns 0 while the keeper lives. An error other than EINTR means there is no child left
      // to wait for, and ends the loop too.
      const pid_t ended = waitpid(keeper_pid_, nullptr, WNOHANG);
      if (ended == keeper_pid_ || (ended < 0 && errno != EINTR)) {
        break;
      }
      // The pid is cleared so that the signal is sent once; the loop then goes on until the keeper
      // has reaped swtpm and ended.
      if (std::chrono::steady_clock::now() > deadline && swtpm_pid_ > 0) {
        kill(swtpm_pid_, SIGKILL);  // hung: the keeper then cleans up
        swtpm_pid_ = -1;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    keeper_pid_ = -1;
  }
  swtpm_pid_ = -1;
  if (!work_dir_.empty()) {
    std::error_code ignored;
    fs::remove_all(work_dir_, ignored);  // the keeper's job; in case there was none
  }
}

// Reads the log before Stop, so the message shows what was written up to the failure and not what
// the shutdown adds.
void SwtpmEngine::Fail(const std::string &what) {
  const std::string text = log();
  Stop();
  throw std::runtime_error("SwtpmEngine: " + what + (text.empty() ? "" : "; swtpm log: " + text));
}

// Final for this engine: with control_ closed, a later PowerCycle cannot send CMD_INIT and throws
// through Fail. The keeper is left for Stop to collect.
void SwtpmEngine::Lost(const std::string &what) {
  running_ = false;
  Note("SwtpmEngine: " + what + "; the TPM answers as failed from now on\n");
  control_.Reset();
  data_.Reset();
}

bool SwtpmEngine::Readable(int fd) {
  pollfd poll_fd = {fd, POLLIN, 0};
  for (;;) {
    // An interrupted wait starts again with the full timeout. A closed peer also counts as ready;
    // the read that follows then fails.
    const int ready = poll(&poll_fd, 1, options_.reply_timeout_ms);
    if (ready < 0 && errno == EINTR) {
      continue;
    }
    return ready > 0;
  }
}

// Sends one request and reads a reply of exactly reply_size bytes. The size must match what swtpm
// sends for that command, or leftover bytes would be taken for the start of the next reply. An
// empty vector means the exchange failed and the TPM is lost, so callers check the size before
// decoding.
std::vector<uint8_t> SwtpmEngine::Control(uint32_t command, std::span<const uint8_t> payload,
                                          size_t reply_size) {
  // Sized once: g++ 12's LTO misreads a vector grown by push_back then insert.
  std::vector<uint8_t> request(4 + payload.size());
  // Big-endian: command 0x01020304 goes out as 01 02 03 04, with shifts of 24, 16, 8 and 0.
  for (int i = 0; i < 4; ++i) {
    request[i] = static_cast<uint8_t>(command >> (24 - 8 * i));
  }
  std::copy(payload.begin(), payload.end(), request.begin() + 4);
  std::vector<uint8_t> reply(reply_size);
  if (!control_ || !WriteAll(control_.get(), request.data(), request.size()) ||
      !Readable(control_.get()) || !ReadExactly(control_.get(), reply.data(), reply.size())) {
    Lost("swtpm did not answer control request " + std::to_string(command));
    return {};
  }
  return reply;
}

bool SwtpmEngine::ControlOk(uint32_t command, std::span<const uint8_t> payload) {
  const std::vector<uint8_t> reply = Control(command, payload, 4);
  return reply.size() == 4 && GetBigEndian32(reply.data()) == 0;
}

void SwtpmEngine::PowerOff() {
  // After Lost there is nobody to ask, so only the flag is cleared.
  if (powered_ && running_ && !ControlOk(CMD_STOP)) {
    Fail("swtpm refused CMD_STOP");
  }
  powered_ = false;
}

void SwtpmEngine::PowerCycle() {
  // Files put back after an oracle's command now stay for good: the new boot must find them as if
  // the oracle had not run.
  deferred_removals_.clear();
  PowerOff();
  // Set before the request, because Lost clears it again if swtpm does not answer.
  running_ = true;
  std::vector<uint8_t> flags;
  // A volatile state the state directory came with is resumed once, then gone.
  PutBigEndian32(flags, PTM_INIT_FLAG_DELETE_VOLATILE);
  if (!ControlOk(CMD_INIT, flags)) {
    Fail("swtpm refused CMD_INIT (TPM_Init)");
  }
  powered_ = true;
  // Equals no real locality, so the next Run sends CMD_SET_LOCALITY.
  locality_ = -1;
}

void SwtpmEngine::RestoreInitialNv() {
  if (options_.state_dir_in_place) {
    return;  // asked to keep what the boots change
  }
  // swtpm must be stopped while its files are exchanged. The TPM stays off afterwards, until a
  // PowerCycle makes it load them.
  PowerOff();
  Files now;
  bool restored = ReadStateFiles(now);
  // Removes files the boots added as well as changed ones: with A at the start and A and B now,
  // both go and A is written anew. The removal stands before && so that it is tried for each file
  // even after one has failed.
  for (const auto &[name, bytes] : now) {
    std::error_code error;
    restored = fs::remove(tpm_state_dir_ / name, error) && restored;
  }
  if (!restored || !WriteStateFiles(initial_files_)) {
    Fail("cannot put the TPM state in '" + tpm_state_dir_.string() + "' back as it began");
  }
}

void SwtpmEngine::EnterTpm20FailureMode() {
  throw std::invalid_argument(
      "SwtpmEngine: a TPM 2.0 enters failure mode when an NV write fails at Startup, and swtpm "
      "offers no way to make its NV fail");
}

// Adds the regular files of `dir`, or of tpm_state_dir_ when it is empty, to `files` by bare name;
// entries already in the map stay. On false the map may be partly filled.
bool SwtpmEngine::ReadStateFiles(Files &files, const fs::path &dir) const {
  std::error_code error;
  for (fs::directory_iterator entry(dir.empty() ? tpm_state_dir_ : dir, error), end;
       !error && entry != end; entry.increment(error)) {
    if (entry->is_regular_file() && entry->path().filename() != kLockFile) {
      std::ifstream in(entry->path(), std::ios::binary);
      std::ostringstream bytes;
      bytes << in.rdbuf();
      // Tests the input stream, not `bytes`: copying an empty file sets the fail bit of `bytes`
      // alone, so an empty file is read as an empty string.
      if (!in) {
        return false;
      }
      files[entry->path().filename().string()] = bytes.str();
    }
  }
  return !error;
}

// Leaves files not named in the map alone, and an empty map succeeds without touching the disk. On
// failure, files renamed earlier in the loop stay written.
bool SwtpmEngine::WriteStateFiles(const Files &files) {
  for (const auto &[name, bytes] : files) {
    // Whole or not at all: written aside, then renamed over.
    const fs::path temporary = tpm_state_dir_ / (name + ".zulsim-new");
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Closing flushes, so a full disk shows in `out` before the rename and the old file is kept.
    out.close();
    std::error_code error;
    if (out) {
      fs::permissions(temporary, fs::perms::owner_read | fs::perms::owner_write, error);
    }
    if (out && !error) {
      fs::rename(temporary, tpm_state_dir_ / name, error);
    }
    if (!out || error) {
      fs::remove(temporary, error);
      return false;
    }
  }
  return true;
}

void SwtpmEngine::Note(const std::string &line) {
  if (write(log_.get(), line.data(), line.size()) < 0) {
    // the log is best effort
  }
}

std::string SwtpmEngine::log() const { return ReadWholeFile(log_.get()); }

bool SwtpmEngine::TpmEstablished() {
  const std::vector<uint8_t> reply = Control(CMD_GET_TPMESTABLISHED, {}, 8);
  // Four bytes of result, then the flag: 00 00 00 00 01 00 00 00 is true. A failed request reads
  // as false.
  return reply.size() == 8 && GetBigEndian32(reply.data()) == 0 && reply[4] != 0;
}

bool SwtpmEngine::ResetTpmEstablished(unsigned locality) {
  const uint8_t request[1] = {static_cast<uint8_t>(locality)};
  return ControlOk(CMD_RESET_TPMESTABLISHED, request);
}

// Sends one command at `locality` and returns the whole response, or a failure response when the
// exchange breaks. With `oracle`, state files that the command removed are put back; files it
// changed or added stay as they are.
std::vector<uint8_t> SwtpmEngine::Run(std::span<const uint8_t> command, unsigned locality,
                                      bool oracle) {
  if (!running_) {
    return TpmFailureResponse(family());
  }
  if (!oracle) {
    // Carries out the removals that were undone after oracle commands, before swtpm sees the real
    // one. A name listed twice does no harm.
    for (const std::string &name : deferred_removals_) {
      std::error_code ignored;  // gone already is as good
      fs::remove(tpm_state_dir_ / name, ignored);
    }
    deferred_removals_.clear();
  }
  if (locality_ != static_cast<int>(locality)) {
    const uint8_t request[1] = {static_cast<uint8_t>(locality)};
    if (!ControlOk(CMD_SET_LOCALITY, request)) {
      // True only when swtpm answered with a refusal; if it did not answer, Lost has written its
      // own line. After a refusal the engine stays usable and locality_ keeps its old value.
      if (running_) {
        const std::string line = "SwtpmEngine: swtpm refused locality " +
                                 std::to_string(locality) + "; the command was not sent\n";
        Note(line);
      }
      return TpmFailureResponse(family());
    }
    locality_ = static_cast<int>(locality);
  }
  Files before;
  if (oracle && !ReadStateFiles(before)) {
    Note("SwtpmEngine: cannot read the TPM state before an oracle's command\n");
  }
  // Enough of the TPM response header to learn the length: a two-byte tag and a four-byte size.
  std::vector<uint8_t> response(6);
  if (!WriteAll(data_.get(), command.data(), command.size()) || !Readable(data_.get()) ||
      !ReadExactly(data_.get(), response.data(), response.size())) {
    Lost("swtpm did not answer a command");
    return TpmFailureResponse(family());
  }
  const uint32_t size = TpmSize(response);
  // A header alone is 10 bytes. The lower bound also keeps size - 6 from wrapping below zero, the
  // upper one limits the allocation. For size 10, four more bytes are read. After a bad size the
  // next response's start is unknown, so the channel is given up.
  if (size < 10 || size > kMaxResponse) {
    Lost("swtpm answered with a response size of " + std::to_string(size));
    return TpmFailureResponse(family());
  }
  response.resize(size);
  if (!ReadExactly(data_.get(), response.data() + 6, size - 6)) {
    Lost("swtpm did not answer a command whole");
    return TpmFailureResponse(family());
  }
  if (oracle) {
    // What the oracle's command removed stays until the next real command.
    Files after;
    Files removed;
    // If this read fails nothing is put back, since files missing from a partial list would look
    // removed.
    if (ReadStateFiles(after)) {
      for (const auto &[name, bytes] : before) {
        if (!after.contains(name)) {
          removed[name] = bytes;
          deferred_removals_.push_back(name);
        }
      }
    }
    if (!WriteStateFiles(removed)) {
      Note("SwtpmEngine: cannot put back what an oracle's command removed\n");
    }
  }
  return response;
}

}  // namespace zulsim
