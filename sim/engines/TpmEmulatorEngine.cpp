/*
 * Builds the TPM commands the simulator sends on its own, drives a TPM implementation into a
 * chosen start state, and answers questions about it. Whatever is sent passes through Process,
 * which hands the bytes to the derived engine's Run and notes each successful Startup in
 * accepted_startup_. Prepare is the entry point for a scenario: it takes a kept state if there is
 * one, or else restores NV, resets and then runs EnterState. Only TpmEngine::Submit writes
 * history, so nothing sent from here directly appears there.
 */
#include "sim/engines/TpmEmulatorEngine.h"

#include <cstring>
#include <stdexcept>

#include "facts/PlatformFacts.h"
#include "sim/devices/TimingProfile.h"
#include "sim/engines/BigEndian.h"

namespace zulsim {

namespace {

// Commands the platform sends around S3 sleep (the module sends none of them).
const uint8_t kTpm20ShutdownState[] = {0x80, 0x01, 0, 0, 0, 0x0C, 0, 0, 0x01, 0x45, 0, 1};
// The size 0x0A is the bare header, as ordinal 0x98 takes no parameter; the 2.0 command above is
// two bytes longer for its shutdown type.
const uint8_t kTpm12SaveState[] = {0x00, 0xC1, 0, 0, 0, 0x0A, 0, 0, 0, 0x98};

void PatchSize(std::vector<uint8_t> &bytes) {
  const uint32_t size = static_cast<uint32_t>(bytes.size());
  for (int i = 0; i < 4; ++i) {
    bytes[2 + i] = static_cast<uint8_t>(size >> (24 - 8 * i));
  }
}

}  // namespace

namespace tpm_commands {

std::span<const uint8_t> StartupClear(TpmFamily family) {
  return family == TpmFamily::kTpm20 ? std::span(zulfacts::tpm::kTpm20StartupClearCommand)
                                     : std::span(zulfacts::tpm::kTpm12StartupClearCommand);
}

std::span<const uint8_t> StartupState(TpmFamily family) {
  return family == TpmFamily::kTpm20 ? std::span(zulfacts::tpm::kTpm20StartupStateCommand)
                                     : std::span(zulfacts::tpm::kTpm12StartupStateCommand);
}

std::span<const uint8_t> SaveState(TpmFamily family) {
  if (family == TpmFamily::kTpm20) {
    return kTpm20ShutdownState;
  }
  return kTpm12SaveState;
}

std::vector<uint8_t> PcrRead(TpmFamily family, unsigned index) {
  std::vector<uint8_t> bytes;
  if (family == TpmFamily::kTpm20) {
    bytes = {0x80, 0x01, 0, 0, 0, 0, 0x00, 0x00, 0x01, 0x7E};
    PutBigEndian32(bytes, 1);  // one TPMS_PCR_SELECTION
    // One bit per PCR, lowest bit first in each byte: index 10 gives {0, 0x04, 0}. An index of 24
    // or more selects nothing.
    const uint8_t select[3] = {
        static_cast<uint8_t>(index < 8 ? 1u << index : 0),
        static_cast<uint8_t>(index >= 8 && index < 16 ? 1u << (index - 8) : 0),
        static_cast<uint8_t>(index >= 16 && index < 24 ? 1u << (index - 16) : 0)};
    // 0x0004 is the SHA-1 algorithm and 3 the length of the bitmap.
    bytes.insert(bytes.end(), {0x00, 0x04, 3, select[0], select[1], select[2]});
  } else {
    bytes = {0x00, 0xC1, 0, 0, 0, 0, 0x00, 0x00, 0x00, 0x15};
    PutBigEndian32(bytes, index);
  }
  PatchSize(bytes);
  return bytes;
}

std::vector<uint8_t> PcrExtend(TpmFamily family, unsigned index,
                               const std::array<uint8_t, 20> &digest) {
  std::vector<uint8_t> bytes;
  if (family == TpmFamily::kTpm20) {
    bytes = {0x80, 0x02, 0, 0, 0, 0, 0x00, 0x00, 0x01, 0x82};
    PutBigEndian32(bytes, index);       // pcrHandle
    // The 9 counts the session that follows: handle 4, empty nonce 2, attributes 1, empty hmac 2.
    PutBigEndian32(bytes, 9);           // authorizationSize
    PutBigEndian32(bytes, 0x40000009);  // TPM_RS_PW
    bytes.insert(bytes.end(), {0, 0, 0, 0, 0});  // nonce, attributes, hmac: all empty
    PutBigEndian32(bytes, 1);           // TPML_DIGEST_VALUES.count
    bytes.insert(bytes.end(), {0x00, 0x04});
  } else {
    bytes = {0x00, 0xC1, 0, 0, 0, 0, 0x00, 0x00, 0x00, 0x14};
    PutBigEndian32(bytes, index);
  }
  bytes.insert(bytes.end(), digest.begin(), digest.end());
  PatchSize(bytes);
  return bytes;
}

}  // namespace tpm_commands

std::vector<uint8_t> TpmFailureResponse(TpmFamily family) {
  // Each family gets its own tag and failure code, since a reader picks the code table by the tag.
  return family == TpmFamily::kTpm20 ? TpmResponse(0x8001, 0x101) : TpmResponse(0x00C4, 0x1C);
}

void TpmEmulatorEngine::Reset() {
  accepted_startup_ = StartupForm::kNone;
  PowerCycle();
}

bool TpmEmulatorEngine::SaveState() { return ProcessCode(tpm_commands::SaveState(family_)) == 0; }

void TpmEmulatorEngine::Prepare(State state) {
  ClearHistory();
  // The base class keeps nothing, so without an override the full set-up runs each time.
  if (RecallPrepared(state)) {
    return;
  }
  // NV goes back before the reset, so that the TPM starts from the restored contents; EnterState
  // in turn expects a TPM fresh from that reset.
  RestoreInitialNv();
  Reset();
  EnterState(state);
  // Reached only if no set-up step threw, so a half-made state is not kept.
  KeepPrepared(state);
}

void TpmEmulatorEngine::Expect(uint32_t got, uint32_t wanted, const char *step) {
  if (got != wanted) {
    throw std::runtime_error(std::string("TPM engine set-up: ") + step + " answered " +
                             std::to_string(got));
  }
}

void TpmEmulatorEngine::EnterState(State state) {
  switch (state) {
    case State::kFresh:
      return;
    case State::kStartedClear:
    case State::kResumeWithSavedState:
    case State::kResumeWithoutSavedState:
      Expect(ProcessCode(tpm_commands::StartupClear(family_)), 0, "Startup(CLEAR)");
      if (state == State::kResumeWithSavedState) {
        // SaveState yields only a bool, so a refusal is reported as "answered 1", not with the
        // TPM's own code.
        Expect(SaveState() ? 0 : 1, 0, "the save before sleep");
      }
      if (state != State::kStartedClear) {
        // Also puts accepted_startup_ back to kNone; the Startup(CLEAR) above was only
        // preparation.
        Reset();
      }
      return;
    case State::kFailureMode:
      if (family_ == TpmFamily::kTpm20) {
        EnterTpm20FailureMode();
      } else {
        // A TPM 1.2 told to resume a state it never saved fails its self-test until reset.
        Expect(ProcessCode(tpm_commands::StartupState(family_)), 0x1C,
               "Startup(ST_STATE) without a saved state");
      }
      return;
  }
}

bool TpmEmulatorEngine::AcceptsCommands() {
  return TpmCode(Process(tpm_commands::PcrRead(family_, 0), 0, true)) == 0;
}

std::optional<std::array<uint8_t, 20>> TpmEmulatorEngine::ReadPcr(unsigned index) {
  const std::vector<uint8_t> response = Process(tpm_commands::PcrRead(family_, index), 0, true);
  // 30 is the header plus one digest. A 2.0 answer that selects no PCR has 10 + 4 + 10 + 4 = 28
  // bytes and so gives nullopt.
  if (TpmCode(response) != 0 || response.size() < 30) {
    return std::nullopt;
  }
  // The digest ends both responses: TPM 1.2 has nothing after it, TPM 2.0 one
  // TPML_DIGEST holding one SHA-1 digest.
  std::array<uint8_t, 20> digest;
  std::memcpy(digest.data(), response.data() + response.size() - 20, 20);
  return digest;
}

bool TpmEmulatorEngine::ExtendPcr(unsigned index, const std::array<uint8_t, 20> &digest) {
  return ProcessCode(tpm_commands::PcrExtend(family_, index, digest)) == 0;
}

TpmExecution TpmEmulatorEngine::Execute(std::span<const uint8_t> command, unsigned locality) {
  // The typical part's time, unless the boot's timing profile says otherwise.
  const uint64_t execution_ps = Timing(TimingChoice::kTypical).ExecutionPs(family_, command);
  // Going through Process lets the module's own Startup update accepted_startup_ too.
  return TpmExecution{Process(command, locality, false), execution_ps};
}

uint32_t TpmEmulatorEngine::ProcessCode(std::span<const uint8_t> command) {
  return TpmCode(Process(command, 0, false));
}

std::vector<uint8_t> TpmEmulatorEngine::Process(std::span<const uint8_t> command,
                                                unsigned locality, bool oracle) {
  std::vector<uint8_t> response = Run(command, locality, oracle);
  // 12 bytes are the header and the 16-bit startup type. A refused Startup leaves the earlier form
  // in place.
  if (TpmCode(response) == 0 && command.size() >= 12) {
    const uint32_t code = TpmCode(command);
    const unsigned type = command[10] << 8 | command[11];
    // The type values differ by family: 1 means STATE for TPM 2.0 but CLEAR for TPM 1.2, where 2
    // is STATE and type 3 changes nothing here.
    if (family_ == TpmFamily::kTpm20 && code == 0x144) {
      accepted_startup_ = type == 1 ? StartupForm::kState : StartupForm::kClear;
    } else if (family_ == TpmFamily::kTpm12 && code == 0x99 && (type == 1 || type == 2)) {
      accepted_startup_ = type == 2 ? StartupForm::kState : StartupForm::kClear;
    }
  }
  return response;
}

}  // namespace zulsim
