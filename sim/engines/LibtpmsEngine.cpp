#include "sim/engines/LibtpmsEngine.h"

#include <dlfcn.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

extern "C" {
#include <libtpms/tpm_error.h>
#include <libtpms/tpm_library.h>
}

#include "sim/engines/LibtpmsSnapshot.h"
#include "sim/engines/ProcessIo.h"

namespace zulsim {

namespace {

LibtpmsEngine *g_active = nullptr;

// TPM 1.2 MainInit runs a self-test that generates an RSA-2048 key each time
// (80-660 ms). While it runs, RSA_generate_key_ex below hands out this fixed
// test key instead; it is used for nothing else.
bool g_reuse_rsa_key = false;
uint64_t g_reused_rsa_keys = 0;
constexpr const char *kFixedRsaKey[8] = {
    // n
    "C3C567372D58CC3DCE6BF10695588EE2880450BC3C6F573CA232A93A64A9A75D893D46F20C06C01BB4BBF8896D23358B"
    "31E3A9539DF7A1582E908BF0E0CEC9F98C6BCBDFB9E8642A46C5E5808B675CC9010BBF1825575763CABC8AC1A535383B"
    "051FCF7AA5BDA43CCB787D66CC10C813D2AFBF1091D8175FF7C907C560ACC86F8079DE2151520B9ED5F8E808C5EA8981"
    "59EA8F3289D1925FF80B97414B1BA1A523D7B7019BA3CD577042C8C9CA81788D03BEBA5D5060BB7EF84B698A74945001"
    "293489D4A06CD87DFBD0C192C3498412EBDAEF02325197F77BA0EC73251ECF61B4E9FBB4D3F30978F9681F7D431747E7"
    "64F336245C298587555D96817D809951",
    // e
    "10001",
    // d
    "39376E8D2FD1AE0FBA4ECDE8D0A94B4965DB6D0536DC8BB08AEF278A8B751217424F08772190AF80E977AE91EBB5C8A6"
    "5FF45BBEB68273436488967DD61659ED775EE1FD0746A64FBCD385D9E5E455B7E1785F675D3283B604C0CA050295E553"
    "4A921B7F8B053C0510AAAC6BE8E456B584741CF168CEB1363923260447D6F7D52B890CC7E560B636A6A7B104987DC4D4"
    "71A3A47ECA92B369DB847B76F797714C5D3879939D18CA8AA7E8C57FFFBDED204050822D04A0C1CE26DF468D250B9C74"
    "E4599B0FA270023C01F12253B2856D6C6C6D87AC75C28F15577B8921A0691452CEDA00AC5AB0EFEAB2B727C4A32D4FDC"
    "22637B50E26B6E9FAE11F704C9A03C1",
    // p
    "F18429BDE9F84914CF25B773D8F31B37BDF3068C6823D98E31D3955E3A0226E996F6776E7288301AB22D4A605D87183E"
    "4399A7F09B59F859E2CE060652BC7A793CC7CA460246E58E447BEF85388BF6D8D1DA8285BE8E8C813F48EAA093C8EBC1"
    "5CF97B4481F8C633DB7F4B97A3BA512029FA43B318E4FA8EFD761DD00D25ACA1",
    // q
    "CF82F20B1C2CFDCF4639C2870F18C5E86FD557E9BEF808938F3AAAD51968450880474BA7EBDCC66FCAC9E8415022F7F2"
    "D4C550E68FCB25A2A7DFF3DB39EAD8A6D7164844A245004659171F58D4BE23F6A29F785ACE49020021C3007F47EC6D3C"
    "CF3377EF016BB32493BD8B536B6D1198B731F7B417D37C17CBD03381055D7EB1",
    // dmp1
    "5CF397B91EFE4EEA325B7AC29C61DC3CD4DF5ECAD51DCF1259FCEBC4EB207EE77211839FBF76C8C4CD847ED69DC86BBD"
    "32F945586601F78268B7103C88C53F81BFB1C918AEB1A891DBABB3609B85CAC861E3EE4E192BF5C99C98ACAC869452A0"
    "05EF82D0B8110DFF516029B0BFF3EA5B2DACC3377FC248E895864B2D12924861",
    // dmq1
    "4C02C53278A1AA5EF0745BE3290E83FFFE67018AE79EE75555D3C19BC970BE48BCE460BC23D37D049A1D976BC534E9EA"
    "13322BCE28C1DB0957C0DB0C648CB7CB7561FE1AD5EDBC8A083C46093DF4602C09A9AC6666C5AB6BECF2070E9883EC07"
    "A8464C1A4A44EF1BE8DA375CD92EDC913A199D886469DD3CC23583883134EC21",
    // iqmp
    "2704BEF063979797F4573FAC7629EA36A65E75E0364FBB3FFE149FBC32A9A36F8E5FD00A6890FF45CC3F20318974D61F"
    "96C28C6C726D63889EF487217C8461E422719BA90067275E23C4066EDBA7789AB8A255E30FF645C7FA857E855AB1ABE8"
    "CCF35BC16148DA75F9BB63A2D232352536035A58E68742C7E98D6759D05CA90E",
};

// libcrypto is already loaded as libtpms's dependency; look its functions up
// there so that the simulator needs no OpenSSL headers of its own.
template <typename Fn>
Fn Crypto(const char *name) {
  return reinterpret_cast<Fn>(dlsym(RTLD_DEFAULT, name));
}

bool FillFixedRsaKey(void *rsa, void *exponent) {
  using GetWordFn = unsigned long (*)(const void *);
  using Hex2BnFn = int (*)(void **, const char *);
  using Set3Fn = int (*)(void *, void *, void *, void *);
  using Set2Fn = int (*)(void *, void *, void *);
  const auto get_word = Crypto<GetWordFn>("BN_get_word");
  const auto hex2bn = Crypto<Hex2BnFn>("BN_hex2bn");
  const auto set0_key = Crypto<Set3Fn>("RSA_set0_key");
  const auto set0_factors = Crypto<Set2Fn>("RSA_set0_factors");
  const auto set0_crt = Crypto<Set3Fn>("RSA_set0_crt_params");
  if (!get_word || !hex2bn || !set0_key || !set0_factors || !set0_crt || !exponent ||
      get_word(exponent) != 65537) {
    return false;
  }
  void *bn[8] = {};
  for (int i = 0; i < 8; ++i) {
    if (!hex2bn(&bn[i], kFixedRsaKey[i])) {
      return false;  // out of memory; the real generator runs instead
    }
  }
  // RSA_set0_* take ownership of the numbers.
  return set0_key(rsa, bn[0], bn[1], bn[2]) && set0_factors(rsa, bn[3], bn[4]) &&
         set0_crt(rsa, bn[5], bn[6], bn[7]);
}

// The self-test then spends nearly all its time (three 2048-bit private-key
// operations on the fixed key, 1.6-1.8 ms each, libtpms giving libcrypto no
// factors of the key) on results already known, which the stand-ins at the
// end of this file hand out unchanged; the self-test itself still checks
// each (the plaintext against what it encrypted, the signature by the public
// key), so a wrong one would fail MainInit:
// - a signature (RSA_private_encrypt): a function of the key, the padding and
//   the input alone; the self-test signs the same digest every time, so the
//   first result is kept and given again for the same input and padding;
// - a decryption (EVP_PKEY_decrypt) of a ciphertext this MainInit made with
//   EVP_PKEY_encrypt under the same key: its result is the plaintext that was
//   encrypted, when the padding (PKCS #1 v1.5 or OAEP) and for OAEP both
//   digests and the label are the ones the encryption used (anything else
//   goes to libcrypto).
struct PaddingParameters {
  int padding = 0;
  int md = 0;    // OAEP: NID of the digest
  int mgf1 = 0;  // OAEP: NID of the MGF1 digest
  std::vector<uint8_t> label;  // OAEP
  bool operator==(const PaddingParameters &) const = default;
};
struct Encryption {
  std::vector<uint8_t> ciphertext;
  std::vector<uint8_t> plaintext;
  PaddingParameters parameters;
};
std::vector<Encryption> g_encryptions;  // this MainInit's, under the fixed key
struct Signature {
  int padding = 0;
  std::vector<uint8_t> input;
  std::vector<uint8_t> output;
};
std::vector<Signature> g_signatures;  // under the fixed key, kept across MainInits
uint64_t g_known_results = 0;

std::vector<uint8_t> BigNumberBytes(const void *bn) {
  using NumBitsFn = int (*)(const void *);
  using Bn2BinFn = int (*)(const void *, unsigned char *);
  static const auto num_bits = Crypto<NumBitsFn>("BN_num_bits");
  static const auto bn2bin = Crypto<Bn2BinFn>("BN_bn2bin");
  std::vector<uint8_t> out;
  if (bn && num_bits && bn2bin) {
    out.resize(static_cast<size_t>((num_bits(bn) + 7) / 8));
    out.resize(static_cast<size_t>(bn2bin(bn, out.data())));
  }
  return out;
}

// The fixed key's n and d as big-endian bytes, read from their hexadecimal
// by libcrypto; empty if it cannot.
const std::pair<std::vector<uint8_t>, std::vector<uint8_t>> &FixedModulusAndExponent() {
  static const auto bytes = [] {
    using Hex2BnFn = int (*)(void **, const char *);
    using FreeFn = void (*)(void *);
    const auto hex2bn = Crypto<Hex2BnFn>("BN_hex2bn");
    const auto bn_free = Crypto<FreeFn>("BN_free");
    auto decode = [&](const char *hex) {
      std::vector<uint8_t> out;
      void *bn = nullptr;
      if (hex2bn && bn_free && hex2bn(&bn, hex)) {
        out = BigNumberBytes(bn);
        bn_free(bn);
      }
      return out;
    };
    return std::make_pair(decode(kFixedRsaKey[0]), decode(kFixedRsaKey[2]));
  }();
  return bytes;
}

// Whether an RSA key is the fixed self-test key (with its private exponent
// when `private_part`).
bool IsFixedKey(const void *rsa, bool private_part) {
  using Get0KeyFn = void (*)(const void *, const void **, const void **, const void **);
  static const auto get0_key = Crypto<Get0KeyFn>("RSA_get0_key");
  if (!rsa || !get0_key) {
    return false;
  }
  const void *n = nullptr;
  const void *e = nullptr;
  const void *d = nullptr;
  get0_key(rsa, &n, &e, &d);
  const auto &[fixed_n, fixed_d] = FixedModulusAndExponent();
  return !fixed_n.empty() && BigNumberBytes(n) == fixed_n && BigNumberBytes(e) == std::vector<uint8_t>{1, 0, 1} &&
         (!private_part || BigNumberBytes(d) == fixed_d);
}

// The RSA key of an EVP_PKEY_CTX when it is the fixed key.
bool IsFixedKeyContext(void *ctx, bool private_part) {
  constexpr int kRsaType = 6;  // EVP_PKEY_RSA
  using Get0PkeyFn = void *(*)(void *);
  using BaseIdFn = int (*)(const void *);
  using Get0RsaFn = const void *(*)(const void *);
  static const auto get0_pkey = Crypto<Get0PkeyFn>("EVP_PKEY_CTX_get0_pkey");
  static const auto base_id = Crypto<BaseIdFn>("EVP_PKEY_get_base_id");
  static const auto get0_rsa = Crypto<Get0RsaFn>("EVP_PKEY_get0_RSA");
  void *pkey = get0_pkey && base_id && get0_rsa ? get0_pkey(ctx) : nullptr;
  return pkey && base_id(pkey) == kRsaType && IsFixedKey(get0_rsa(pkey), private_part);
}

// The context's padding parameters; nullopt when its padding is neither
// PKCS #1 v1.5 nor OAEP, or one cannot be read.
std::optional<PaddingParameters> PaddingParametersOf(void *ctx) {
  constexpr int kPkcs1Padding = 1;  // RSA_PKCS1_PADDING
  constexpr int kOaepPadding = 4;   // RSA_PKCS1_OAEP_PADDING
  using GetPaddingFn = int (*)(void *, int *);
  using GetMdFn = int (*)(void *, const void **);
  using MdTypeFn = int (*)(const void *);
  using GetLabelFn = int (*)(void *, unsigned char **);
  static const auto get_padding = Crypto<GetPaddingFn>("EVP_PKEY_CTX_get_rsa_padding");
  static const auto get_md = Crypto<GetMdFn>("EVP_PKEY_CTX_get_rsa_oaep_md");
  static const auto get_mgf1 = Crypto<GetMdFn>("EVP_PKEY_CTX_get_rsa_mgf1_md");
  static const auto md_type = Crypto<MdTypeFn>("EVP_MD_get_type");
  static const auto get_label = Crypto<GetLabelFn>("EVP_PKEY_CTX_get0_rsa_oaep_label");
  int padding = 0;
  const void *md = nullptr;
  const void *mgf1 = nullptr;
  unsigned char *label = nullptr;
  if (!get_padding || !get_md || !get_mgf1 || !md_type || !get_label ||
      get_padding(ctx, &padding) <= 0) {
    return std::nullopt;
  }
  if (padding == kPkcs1Padding) {
    return PaddingParameters{padding, 0, 0, {}};
  }
  if (padding != kOaepPadding || get_md(ctx, &md) <= 0 ||
      get_mgf1(ctx, &mgf1) <= 0 || !md || !mgf1) {
    return std::nullopt;
  }
  const int label_length = get_label(ctx, &label);
  if (label_length < 0 || (label_length > 0 && !label)) {
    return std::nullopt;
  }
  PaddingParameters parameters;
  parameters.padding = padding;
  parameters.md = md_type(md);
  parameters.mgf1 = md_type(mgf1);
  parameters.label.assign(label, label + label_length);
  return parameters;
}

// TPMLIB_MainInit with the fixed self-test key in place.
TPM_RESULT MainInitReusingTheKey() {
  g_reuse_rsa_key = true;
  g_encryptions.clear();
  const TPM_RESULT result = TPMLIB_MainInit();
  g_encryptions.clear();
  g_reuse_rsa_key = false;
  return result;
}

}  // namespace

// libtpms's callbacks in this process reach the one live engine through g_active.
struct LibtpmsCallbacks {
  static void Answer(LibtpmsNvCall &call) {
    if (!g_active) {
      call.result = TPM_FAIL;
      return;
    }
    g_active->AnswerNv(call);
  }
  static unsigned Locality() { return g_active ? g_active->locality_ : 0; }
};

LibtpmsEngine::LibtpmsEngine(TpmFamily family, State state, Tpm12Reset tpm12_reset)
    : TpmEmulatorEngine(family), tpm12_reset_(tpm12_reset) {
  if (g_active) {
    throw std::logic_error(
        "LibtpmsEngine: another LibtpmsEngine is alive; libtpms runs one TPM per process");
  }
  g_active = this;
  log_fd_ = memfd_create("libtpms-log", MFD_CLOEXEC);
  if (log_fd_ >= 0) {
    TPMLIB_SetDebugFD(log_fd_);
  }
  try {
    if (RegisterLibtpmsCallbacks(&LibtpmsCallbacks::Answer, &LibtpmsCallbacks::Locality) !=
        TPM_SUCCESS) {
      throw std::runtime_error("LibtpmsEngine: libtpms refused the callbacks");
    }
    Init();
    initial_nv_ = nv_;
    EnterState(state);
  } catch (...) {
    Terminate();
    if (log_fd_ >= 0) {
      TPMLIB_SetDebugFD(STDERR_FILENO);
      close(log_fd_);
    }
    g_active = nullptr;
    throw;
  }
}

LibtpmsEngine::~LibtpmsEngine() {
  Terminate();
  if (log_fd_ >= 0) {
    TPMLIB_SetDebugFD(STDERR_FILENO);
    close(log_fd_);
  }
  g_active = nullptr;
}

void LibtpmsEngine::Init() {
  if (family() == TpmFamily::kTpm12 && tpm12_reset_ == Tpm12Reset::kFromSnapshot &&
      InitFromSnapshot()) {
    return;
  }
  const TPM_RESULT chosen = TPMLIB_ChooseTPMVersion(
      family() == TpmFamily::kTpm20 ? TPMLIB_TPM_VERSION_2 : TPMLIB_TPM_VERSION_1_2);
  if (chosen != TPM_SUCCESS) {
    throw std::runtime_error("LibtpmsEngine: TPMLIB_ChooseTPMVersion failed with " +
                             std::to_string(chosen));
  }
  ++main_inits_;
  const TPM_RESULT initialised =
      family() == TpmFamily::kTpm12 ? MainInitReusingTheKey() : TPMLIB_MainInit();
  if (initialised != TPM_SUCCESS) {
    // A failed MainInit still holds state that only Terminate releases.
    TPMLIB_Terminate();
    throw std::runtime_error("LibtpmsEngine: TPMLIB_MainInit failed with " +
                             std::to_string(initialised) + "; libtpms log: " + log());
  }
  running_ = true;
}

bool LibtpmsEngine::InitFromSnapshot() {
  const int version = TPMLIB_TPM_VERSION_1_2;
  const auto before = nv_;
  LibtpmsSnapshots &snapshots = LibtpmsSnapshots::Instance();
  LibtpmsSnapshot *snapshot =
      snapshots.Find(version, [this](const std::vector<LibtpmsNvCall> &transcript) {
        return ReplayInitialisation(transcript);
      });
  const bool reused = snapshot != nullptr;
  if (!reused) {
    LibtpmsSnapshot::Made made = LibtpmsSnapshot::Make(
        version, [] { return static_cast<uint32_t>(MainInitReusingTheKey()); },
        [this](LibtpmsNvCall &call) { AnswerNv(call); }, log_fd_);
    if (made.init_result) {
      ++main_inits_;
    }
    if (!made.snapshot) {
      if (made.init_result) {
        // libtpms itself refused, as it would have here.
        throw std::runtime_error("LibtpmsEngine: " + made.error + "; libtpms log: " + log());
      }
      Log("LibtpmsEngine: no snapshot (" + made.error + "); initialising in this process\n");
      nv_ = before;
      return false;
    }
    snapshot = snapshots.Keep(std::move(made.snapshot));
  }
  std::string error;
  copy_ = snapshot->Copy(log_fd_, &error);
  if (!copy_) {
    Log("LibtpmsEngine: no copy of a snapshot (" + error + "); initialising in this process\n");
    nv_ = before;
    return false;
  }
  if (reused) {
    ++snapshot_copies_;
  }
  running_ = true;
  return true;
}

void LibtpmsEngine::Terminate() {
  if (copy_) {
    copy_.reset();
  } else if (running_) {
    TPMLIB_Terminate();
  }
  running_ = false;
}

void LibtpmsEngine::PowerCycle() {
  Terminate();
  // No command ran since an oracle's read, so nothing invalidated a saved state.
  deferred_deletions_.clear();
  // Left in place, the volatile blob would make MainInit resume instead of reset.
  nv_.erase("volatilestate");
  Init();
}

void LibtpmsEngine::RestoreInitialNv() {
  Terminate();
  nv_ = initial_nv_;
}

bool LibtpmsEngine::KeepsPrepared(State state) const {
  return family() == TpmFamily::kTpm12 && tpm12_reset_ == Tpm12Reset::kFromSnapshot &&
         (state == State::kResumeWithSavedState || state == State::kResumeWithoutSavedState);
}

bool LibtpmsEngine::RecallPrepared(State state) {
  const auto kept = prepared_nv_.find(state);
  if (!KeepsPrepared(state) || nv_write_failure_ || kept == prepared_nv_.end()) {
    return false;
  }
  Terminate();
  nv_ = kept->second;
  Reset();
  return true;
}

void LibtpmsEngine::KeepPrepared(State state) {
  if (KeepsPrepared(state) && !nv_write_failure_) {
    prepared_nv_[state] = nv_;
  }
}

void LibtpmsEngine::EnterTpm20FailureMode() {
  // A TPM 2.0 that cannot write its NV at Startup enters failure mode until reset.
  const bool was_failing = nv_write_failure_;
  nv_write_failure_ = true;
  const uint32_t code = ProcessCode(tpm_commands::StartupClear(TpmFamily::kTpm20));
  nv_write_failure_ = was_failing;
  Expect(code, 0x101, "Startup(CLEAR) with NV writes failing");
}

void LibtpmsEngine::AnswerNv(LibtpmsNvCall &call) {
  const auto found = nv_.find(call.name);
  switch (call.op) {
    case LibtpmsNvCall::Op::kLoad:
      if (found == nv_.end()) {
        call.result = TPM_RETRY;  // "no such blob"; TPM_FAIL would put TPM 2.0 into failure mode
        return;
      }
      call.data = found->second;
      call.result = TPM_SUCCESS;
      return;
    case LibtpmsNvCall::Op::kStore:
      if (nv_write_failure_) {
        call.result = TPM_FAIL;
        return;
      }
      nv_[call.name] = call.data;
      call.result = TPM_SUCCESS;
      return;
    case LibtpmsNvCall::Op::kDelete:
      if (found == nv_.end()) {
        call.result = call.must_exist ? TPM_FAIL : TPM_SUCCESS;
        return;
      }
      if (oracle_) {
        // A TPM 1.2 drops its saved state on the first command after SaveState;
        // an oracle's read must leave that to the next real command.
        deferred_deletions_.push_back(call.name);
      } else {
        nv_.erase(found);
      }
      call.result = TPM_SUCCESS;
      return;
  }
  call.result = TPM_FAIL;
}

bool LibtpmsEngine::ReplayInitialisation(const std::vector<LibtpmsNvCall> &transcript) {
  const auto before = nv_;
  for (const LibtpmsNvCall &recorded : transcript) {
    LibtpmsNvCall now = recorded;
    now.result = TPM_FAIL;
    AnswerNv(now);
    if (now != recorded) {
      nv_ = before;
      return false;
    }
  }
  return true;
}

std::string LibtpmsEngine::log() const { return ReadWholeFile(log_fd_); }

void LibtpmsEngine::Log(const std::string &line) {
  if (log_fd_ >= 0) {
    // The log is a memfd that libtpms and the copies append to at its offset.
    if (write(log_fd_, line.data(), line.size()) < 0) {
      return;
    }
  }
}

pid_t LibtpmsEngine::copy_pid() const { return copy_ ? copy_->pid() : -1; }

uint64_t LibtpmsEngine::reused_rsa_keys() { return g_reused_rsa_keys; }

uint64_t LibtpmsEngine::known_rsa_results() { return g_known_results; }

void LibtpmsEngine::ApplyDeferredDeletions() {
  for (const std::string &name : deferred_deletions_) {
    nv_.erase(name);
  }
  deferred_deletions_.clear();
}

std::vector<uint8_t> LibtpmsEngine::Run(std::span<const uint8_t> command, unsigned locality,
                                        bool oracle) {
  if (!running_) {
    // libtpms crashes when it processes after a failed init; a TPM whose
    // initialisation failed answers as one in failure mode.
    return TpmFailureResponse(family());
  }
  if (!oracle) {
    ApplyDeferredDeletions();
  }
  locality_ = locality;
  oracle_ = oracle;
  TPM_RESULT result = TPM_FAIL;
  std::vector<uint8_t> response;
  if (copy_) {
    std::optional<LibtpmsProcessed> processed =
        copy_->Process(command, locality, [this](LibtpmsNvCall &call) { AnswerNv(call); });
    if (processed) {
      result = processed->result;
      response = std::move(processed->response);
    } else {
      Log("LibtpmsEngine: the process of the TPM 1.2 copy has gone; it answers as failed\n");
      oracle_ = false;
      Terminate();
      return TpmFailureResponse(family());
    }
  } else {
    std::vector<uint8_t> input(command.begin(), command.end());
    unsigned char *buffer = nullptr;
    uint32_t length = 0;
    uint32_t capacity = 0;
    result = TPMLIB_Process(&buffer, &length, &capacity, input.data(),
                            static_cast<uint32_t>(input.size()));
    if (buffer) {
      response.assign(buffer, buffer + length);
    }
    std::free(buffer);
  }
  oracle_ = false;
  if (result != TPM_SUCCESS || response.empty()) {
    // libtpms gave no response at all; a TPM would still answer the command.
    response = family() == TpmFamily::kTpm20 ? TpmResponse(0x8001, 0x101)
                                             : TpmResponse(0x00C4, 0x09);
  }
  return response;
}

}  // namespace zulsim

// Interposes libcrypto's RSA_generate_key_ex (the executable exports it) to
// hand the fixed key to TPM 1.2's self-test; every other caller gets the real one.
extern "C" int RSA_generate_key_ex(void *rsa, int bits, void *exponent, void *callback) {
  if (zulsim::g_reuse_rsa_key && bits == 2048 && zulsim::FillFixedRsaKey(rsa, exponent)) {
    ++zulsim::g_reused_rsa_keys;
    return 1;
  }
  using GenerateFn = int (*)(void *, int, void *, void *);
  const auto real = reinterpret_cast<GenerateFn>(dlsym(RTLD_NEXT, "RSA_generate_key_ex"));
  return real ? real(rsa, bits, exponent, callback) : 0;
}

// The self-test's signature under the fixed key, from the first time it was made.
extern "C" int RSA_private_encrypt(int length, const unsigned char *from, unsigned char *to,
                                   void *rsa, int padding) {
  using EncryptFn = int (*)(int, const unsigned char *, unsigned char *, void *, int);
  static const auto real = reinterpret_cast<EncryptFn>(dlsym(RTLD_NEXT, "RSA_private_encrypt"));
  if (!real) {
    return -1;
  }
  const bool known = zulsim::g_reuse_rsa_key && length >= 0 && zulsim::IsFixedKey(rsa, true);
  if (!known) {
    return real(length, from, to, rsa, padding);
  }
  const std::vector<uint8_t> input(from, from + length);
  for (const zulsim::Signature &signature : zulsim::g_signatures) {
    if (signature.padding == padding && signature.input == input) {
      std::memcpy(to, signature.output.data(), signature.output.size());
      ++zulsim::g_known_results;
      return static_cast<int>(signature.output.size());
    }
  }
  const int made = real(length, from, to, rsa, padding);
  if (made > 0 && zulsim::g_signatures.size() < 4) {
    zulsim::g_signatures.push_back({padding, input, std::vector<uint8_t>(to, to + made)});
  }
  return made;
}

// Encryptions under the fixed key during a MainInit are remembered with their plaintext.
extern "C" int EVP_PKEY_encrypt(void *ctx, unsigned char *out, size_t *out_length,
                                const unsigned char *in, size_t in_length) {
  using CipherFn = int (*)(void *, unsigned char *, size_t *, const unsigned char *, size_t);
  static const auto real = reinterpret_cast<CipherFn>(dlsym(RTLD_NEXT, "EVP_PKEY_encrypt"));
  if (!real) {
    return -1;
  }
  const int made = real(ctx, out, out_length, in, in_length);
  if (made > 0 && out && zulsim::g_reuse_rsa_key && zulsim::g_encryptions.size() < 8 &&
      zulsim::IsFixedKeyContext(ctx, false)) {
    if (std::optional<zulsim::PaddingParameters> parameters = zulsim::PaddingParametersOf(ctx)) {
      zulsim::g_encryptions.push_back({std::vector<uint8_t>(out, out + *out_length),
                                       std::vector<uint8_t>(in, in + in_length),
                                       std::move(*parameters)});
    }
  }
  return made;
}

// A decryption under the fixed key, during a MainInit, of a ciphertext that
// MainInit made with the same padding: the plaintext it came from.
extern "C" int EVP_PKEY_decrypt(void *ctx, unsigned char *out, size_t *out_length,
                                const unsigned char *in, size_t in_length) {
  using CipherFn = int (*)(void *, unsigned char *, size_t *, const unsigned char *, size_t);
  static const auto real = reinterpret_cast<CipherFn>(dlsym(RTLD_NEXT, "EVP_PKEY_decrypt"));
  if (!real) {
    return -1;
  }
  if (!zulsim::g_reuse_rsa_key || !out || !out_length || zulsim::g_encryptions.empty() ||
      !zulsim::IsFixedKeyContext(ctx, true)) {
    return real(ctx, out, out_length, in, in_length);
  }
  const std::optional<zulsim::PaddingParameters> parameters = zulsim::PaddingParametersOf(ctx);
  for (const zulsim::Encryption &encryption : zulsim::g_encryptions) {
    if (parameters && *parameters == encryption.parameters &&
        encryption.ciphertext.size() == in_length &&
        std::equal(encryption.ciphertext.begin(), encryption.ciphertext.end(), in) &&
        *out_length >= encryption.plaintext.size()) {
      if (!encryption.plaintext.empty()) {
        std::memcpy(out, encryption.plaintext.data(), encryption.plaintext.size());
      }
      *out_length = encryption.plaintext.size();
      ++zulsim::g_known_results;
      return 1;
    }
  }
  return real(ctx, out, out_length, in, in_length);
}
