#include "sim/engines/LibtpmsSnapshot.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

extern "C" {
#include <libtpms/tpm_error.h>
#include <libtpms/tpm_library.h>
}

#include "sim/engines/BigEndian.h"

namespace zulsim {

namespace {

// Frames on the sockets between the owner of the NV and a helper: a type
// byte, a big-endian 32-bit length, the payload.
enum class Frame : uint8_t {
  kNvCall = 'N',    // helper -> owner: an NV call to answer
  kNvAnswer = 'A',  // owner -> helper: the call, answered
  kInitDone = 'I',  // snapshot -> owner: MainInit's result
  kCopy = 'S',      // owner -> snapshot: make a copy
  kCopied = 'W',    // snapshot -> owner: the copy's pid (its channel attached, unless it failed)
  kReady = 'Y',     // copy -> owner: running, waiting to be taken into use
  kStart = 'G',     // owner -> copy: taken into use (the engine's log descriptor attached)
  kCommand = 'C',   // owner -> copy: locality byte, command bytes
  kResponse = 'R',  // copy -> owner: TPMLIB_Process's result, response bytes
};

bool SendFrame(int fd, Frame type, std::span<const uint8_t> payload, int pass = -1) {
  std::vector<uint8_t> bytes;
  bytes.reserve(5 + payload.size());
  bytes.push_back(static_cast<uint8_t>(type));
  PutBigEndian32(bytes, static_cast<uint32_t>(payload.size()));
  bytes.insert(bytes.end(), payload.begin(), payload.end());
  return WriteWithDescriptor(fd, bytes.data(), bytes.size(), pass);
}

struct Received {
  Frame type;
  std::vector<uint8_t> payload;
  UniqueFd passed;
};

std::optional<Received> ReceiveFrame(int fd) {
  uint8_t head[5];
  Received frame;
  if (!ReadWithDescriptor(fd, head, sizeof head, frame.passed)) {
    return std::nullopt;
  }
  frame.type = static_cast<Frame>(head[0]);
  frame.payload.resize(GetBigEndian32(head + 1));
  if (!frame.payload.empty() && !ReadExactly(fd, frame.payload.data(), frame.payload.size())) {
    return std::nullopt;
  }
  return frame;
}

// An NV call as bytes: op, result, must_exist, name length, name, data.
std::vector<uint8_t> Encode(const LibtpmsNvCall &call) {
  std::vector<uint8_t> bytes;
  bytes.push_back(static_cast<uint8_t>(call.op));
  PutBigEndian32(bytes, call.result);
  bytes.push_back(call.must_exist ? 1 : 0);
  // The name's length in one byte, then as many of its bytes (appended one by
  // one: g++ 12 -O3 takes a ranged insert here for a write past the vector).
  const size_t name_length = std::min<size_t>(call.name.size(), 255);
  bytes.push_back(static_cast<uint8_t>(name_length));
  for (size_t i = 0; i < name_length; ++i) {
    bytes.push_back(static_cast<uint8_t>(call.name[i]));
  }
  bytes.insert(bytes.end(), call.data.begin(), call.data.end());
  return bytes;
}

std::optional<LibtpmsNvCall> Decode(std::span<const uint8_t> bytes) {
  if (bytes.size() < 7 || bytes.size() < 7u + bytes[6]) {
    return std::nullopt;
  }
  LibtpmsNvCall call;
  call.op = static_cast<LibtpmsNvCall::Op>(bytes[0]);
  call.result = GetBigEndian32(bytes.data() + 1);
  call.must_exist = bytes[5] != 0;
  call.name.assign(bytes.begin() + 7, bytes.begin() + 7 + bytes[6]);
  call.data.assign(bytes.begin() + 7 + bytes[6], bytes.end());
  return call;
}

// The owner's side: answers the helper's NV calls until a frame of another
// type arrives, and returns that one (nullopt when the helper has gone).
std::optional<Received> Serve(int fd, const LibtpmsNvServer &nv,
                              std::vector<LibtpmsNvCall> *transcript = nullptr) {
  for (;;) {
    std::optional<Received> frame = ReceiveFrame(fd);
    if (!frame || frame->type != Frame::kNvCall) {
      return frame;
    }
    std::optional<LibtpmsNvCall> call = Decode(frame->payload);
    if (!call) {
      return std::nullopt;
    }
    nv(*call);
    if (transcript != nullptr) {
      transcript->push_back(*call);
    }
    if (!SendFrame(fd, Frame::kNvAnswer, Encode(*call))) {
      return std::nullopt;
    }
  }
}

// What RegisterLibtpmsCallbacks was given.
void (*g_answer)(LibtpmsNvCall &) = nullptr;
unsigned (*g_command_locality)() = nullptr;

struct Callbacks {
  static TPM_RESULT NvramInit() { return TPM_SUCCESS; }

  static TPM_RESULT LoadData(unsigned char **data, uint32_t *length, uint32_t, const char *name) {
    LibtpmsNvCall call = LibtpmsNvCall::Load(name);
    g_answer(call);
    if (call.result != TPM_SUCCESS) {
      return call.result;
    }
    // A malloc'd copy: libtpms frees it.
    *data = static_cast<unsigned char *>(std::malloc(call.data.empty() ? 1 : call.data.size()));
    if (!*data) {
      return TPM_FAIL;
    }
    if (!call.data.empty()) {
      std::memcpy(*data, call.data.data(), call.data.size());
    }
    *length = static_cast<uint32_t>(call.data.size());
    return TPM_SUCCESS;
  }

  static TPM_RESULT StoreData(const unsigned char *data, uint32_t length, uint32_t,
                              const char *name) {
    LibtpmsNvCall call = LibtpmsNvCall::Store(name, data, length);
    g_answer(call);
    return call.result;
  }

  static TPM_RESULT DeleteName(uint32_t, const char *name, TPM_BOOL must_exist) {
    LibtpmsNvCall call = LibtpmsNvCall::Delete(name, must_exist != FALSE);
    g_answer(call);
    return call.result;
  }

  static TPM_RESULT IoInit() { return TPM_SUCCESS; }

  static TPM_RESULT GetLocality(TPM_MODIFIER_INDICATOR *locality, uint32_t) {
    *locality = g_command_locality();
    return TPM_SUCCESS;
  }

  static TPM_RESULT GetPhysicalPresence(TPM_BOOL *present, uint32_t) {
    *present = FALSE;
    return TPM_SUCCESS;
  }
};

// ---- In a helper process (a snapshot or a copy) ----------------------------

// The socket to the NV's owner and the locality of the command being executed.
int g_channel = -1;
unsigned g_locality = 0;

// Asks the owner; a helper whose owner has gone has nothing left to do.
void AskOwner(LibtpmsNvCall &call) {
  if (!SendFrame(g_channel, Frame::kNvCall, Encode(call))) {
    _exit(0);
  }
  std::optional<Received> answer = ReceiveFrame(g_channel);
  std::optional<LibtpmsNvCall> answered;
  if (!answer || answer->type != Frame::kNvAnswer || !(answered = Decode(answer->payload))) {
    _exit(0);
  }
  call = std::move(*answered);
}

// A helper ends with its owner (the process that forked it).
void FollowParent(pid_t parent) {
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != parent) {
    _exit(0);
  }
}

// A copy: waits to be handed out (kStart, with the log of the engine it
// serves), then executes commands until its owner closes the channel.
[[noreturn]] void RunCopy(UniqueFd channel) {
  g_channel = channel.get();
  // Running, and past the work of its start: the snapshot hands it out now.
  if (!SendFrame(g_channel, Frame::kReady, {})) {
    _exit(0);
  }
  std::optional<Received> start = ReceiveFrame(g_channel);
  if (!start || start->type != Frame::kStart) {
    _exit(0);
  }
  if (start->passed) {
    TPMLIB_SetDebugFD(start->passed.get());
  }
  for (;;) {
    std::optional<Received> frame = ReceiveFrame(g_channel);
    if (!frame || frame->type != Frame::kCommand || frame->payload.empty()) {
      _exit(0);
    }
    g_locality = frame->payload[0];
    unsigned char *buffer = nullptr;
    uint32_t length = 0;
    uint32_t capacity = 0;
    const TPM_RESULT result =
        TPMLIB_Process(&buffer, &length, &capacity, frame->payload.data() + 1,
                       static_cast<uint32_t>(frame->payload.size() - 1));
    std::vector<uint8_t> reply;
    PutBigEndian32(reply, result);
    if (buffer != nullptr) {
      reply.insert(reply.end(), buffer, buffer + length);
    }
    std::free(buffer);
    if (!SendFrame(g_channel, Frame::kResponse, reply)) {
      _exit(0);
    }
  }
}

// Forks a copy of this (snapshot) process, returning its pid and the owner's
// end of its channel; -1 when the system refuses.
pid_t ForkCopy(int log_fd, UniqueFd &ours) {
  UniqueFd theirs;
  if (!SocketPair(ours, theirs)) {
    return -1;
  }
  const pid_t pid = fork();
  if (pid == 0) {
    // A copy outlives its snapshot if it must: it ends when its owner closes
    // the channel, or ends. It holds no other copy's channel, nor the
    // snapshot's, so each of those ends when its own peer goes.
    CloseDescriptorsExcept({theirs.get(), log_fd});
    ours.Release();
    RunCopy(std::move(theirs));
  }
  return pid;
}

// A snapshot: MainInit, then a copy of itself for each request.
[[noreturn]] void RunSnapshot(UniqueFd control, int tpm_version, int log_fd,
                              const std::function<uint32_t()> &main_init) {
  g_channel = control.get();
  TPM_RESULT result = RegisterLibtpmsCallbacks(&AskOwner, [] { return g_locality; });
  if (result == TPM_SUCCESS) {
    result = TPMLIB_ChooseTPMVersion(static_cast<TPMLIB_TPMVersion>(tpm_version));
  }
  if (result == TPM_SUCCESS) {
    result = main_init();
  }
  std::vector<uint8_t> done;
  PutBigEndian32(done, result);
  if (!SendFrame(g_channel, Frame::kInitDone, done) || result != TPM_SUCCESS) {
    _exit(0);
  }
  // The owner's log was for MainInit; copies get the log of the engine they
  // serve. The number stays open (on /dev/null) so that no other descriptor
  // takes it while libtpms still writes there.
  const int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null_fd >= 0 && log_fd >= 0) {
    dup2(null_fd, log_fd);
  }
  if (null_fd >= 0 && null_fd != log_fd) {
    close(null_fd);
  }
  // Copies are reaped by the system when they end.
  signal(SIGCHLD, SIG_IGN);
  for (;;) {
    std::optional<Received> request = ReceiveFrame(g_channel);
    if (!request || request->type != Frame::kCopy) {
      _exit(0);
    }
    // The copy's channel goes to the owner at once: the copy starts while
    // this process forks the next one, and the owner takes its kReady.
    UniqueFd ours;
    const pid_t copy = ForkCopy(log_fd, ours);
    std::vector<uint8_t> reply;
    PutBigEndian32(reply, static_cast<uint32_t>(copy > 0 ? copy : 0));
    if (!SendFrame(g_channel, Frame::kCopied, reply, copy > 0 ? ours.get() : -1)) {
      _exit(0);
    }
  }
}

}  // namespace

uint32_t RegisterLibtpmsCallbacks(void (*answer)(LibtpmsNvCall &), unsigned (*locality)()) {
  g_answer = answer;
  g_command_locality = locality;
  struct libtpms_callbacks callbacks = {};
  callbacks.sizeOfStruct = sizeof callbacks;
  callbacks.tpm_nvram_init = &Callbacks::NvramInit;
  callbacks.tpm_nvram_loaddata = &Callbacks::LoadData;
  callbacks.tpm_nvram_storedata = &Callbacks::StoreData;
  callbacks.tpm_nvram_deletename = &Callbacks::DeleteName;
  callbacks.tpm_io_init = &Callbacks::IoInit;
  callbacks.tpm_io_getlocality = &Callbacks::GetLocality;
  callbacks.tpm_io_getphysicalpresence = &Callbacks::GetPhysicalPresence;
  return TPMLIB_RegisterCallbacks(&callbacks);
}

std::optional<LibtpmsProcessed> LibtpmsCopy::Process(std::span<const uint8_t> command,
                                                     unsigned locality,
                                                     const LibtpmsNvServer &nv) {
  if (!channel_) {
    return std::nullopt;
  }
  std::vector<uint8_t> payload;
  payload.reserve(1 + command.size());
  payload.push_back(static_cast<uint8_t>(locality));
  payload.insert(payload.end(), command.begin(), command.end());
  std::optional<Received> reply;
  if (SendFrame(channel_.get(), Frame::kCommand, payload)) {
    reply = Serve(channel_.get(), nv);
  }
  if (!reply || reply->type != Frame::kResponse || reply->payload.size() < 4) {
    channel_.Reset();
    return std::nullopt;
  }
  return LibtpmsProcessed{GetBigEndian32(reply->payload.data()),
                          std::vector<uint8_t>(reply->payload.begin() + 4, reply->payload.end())};
}

LibtpmsSnapshot::Made LibtpmsSnapshot::Make(int tpm_version,
                                            const std::function<uint32_t()> &main_init,
                                            const LibtpmsNvServer &nv, int log_fd) {
  Made made;
  UniqueFd ours;
  UniqueFd theirs;
  if (!SocketPair(ours, theirs)) {
    made.error = SystemError("socketpair");
    return made;
  }
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid < 0) {
    made.error = SystemError("fork");
    return made;
  }
  if (pid == 0) {
    FollowParent(parent);
    ours.Reset();
    // Nothing of the owner's but the channel and the log stays open here (nor
    // in the copies), so no other peer waits on a descriptor a helper holds.
    CloseDescriptorsExcept({theirs.get(), log_fd});
    RunSnapshot(std::move(theirs), tpm_version, log_fd, main_init);
  }
  theirs.Reset();
  std::vector<LibtpmsNvCall> transcript;
  std::optional<Received> done = Serve(ours.get(), nv, &transcript);
  if (done && done->type == Frame::kInitDone && done->payload.size() == 4) {
    made.init_result = GetBigEndian32(done->payload.data());
  }
  if (made.init_result == TPM_SUCCESS) {
    made.snapshot.reset(new LibtpmsSnapshot(tpm_version, pid, std::move(ours), std::move(transcript)));
    return made;
  }
  made.error = made.init_result ? "TPMLIB_MainInit failed with " + std::to_string(*made.init_result)
                                : "the snapshot's process ended during TPMLIB_MainInit";
  ours.Reset();
  while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  return made;
}

LibtpmsSnapshot::~LibtpmsSnapshot() {
  control_.Reset();  // the helper ends at the end of its channel
  while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
  }
}

std::unique_ptr<LibtpmsCopy> LibtpmsSnapshot::Copy(int log_fd, std::string *error) {
  // kCopiesAhead copies are asked for at any time, so the helper forks while
  // the boots run and a boot shorter than a fork finds one ready all the same.
  while (control_ && requested_ < kCopiesAhead) {
    if (!SendFrame(control_.get(), Frame::kCopy, {})) {
      control_.Reset();
    }
    ++requested_;
  }
  std::optional<Received> reply;
  if (control_) {
    reply = ReceiveFrame(control_.get());
    --requested_;
  }
  if (!reply || reply->type != Frame::kCopied || reply->payload.size() != 4) {
    *error = "the snapshot's process has gone";
    control_.Reset();
    return nullptr;
  }
  const auto pid = static_cast<pid_t>(GetBigEndian32(reply->payload.data()));
  if (pid <= 0 || !reply->passed) {
    *error = "the snapshot's process could not fork a copy";
    return nullptr;
  }
  std::optional<Received> ready = ReceiveFrame(reply->passed.get());
  if (!ready || ready->type != Frame::kReady ||
      !SendFrame(reply->passed.get(), Frame::kStart, {}, log_fd)) {
    *error = "the copy's process has gone";
    return nullptr;
  }
  return std::make_unique<LibtpmsCopy>(pid, std::move(reply->passed));
}

LibtpmsSnapshots &LibtpmsSnapshots::Instance() {
  static LibtpmsSnapshots snapshots;
  return snapshots;
}

LibtpmsSnapshot *LibtpmsSnapshots::Find(
    int tpm_version, const std::function<bool(const std::vector<LibtpmsNvCall> &)> &fits) {
  for (auto it = snapshots_.begin(); it != snapshots_.end(); ++it) {
    if ((*it)->tpm_version() == tpm_version && fits((*it)->transcript())) {
      std::rotate(snapshots_.begin(), it, it + 1);
      return snapshots_.front().get();
    }
  }
  return nullptr;
}

LibtpmsSnapshot *LibtpmsSnapshots::Keep(std::unique_ptr<LibtpmsSnapshot> snapshot) {
  snapshots_.insert(snapshots_.begin(), std::move(snapshot));
  if (snapshots_.size() > kCapacity) {
    snapshots_.pop_back();
  }
  return snapshots_.front().get();
}

}  // namespace zulsim
