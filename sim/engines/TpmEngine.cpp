/*
 * Runs one TPM command through the engine and records the exchange. Submit first asks whether a
 * configured busy answer applies. If not, it hands the command to the derived class's Execute and
 * may replace the reported time. Either way the exchange joins the history, then the observer sees
 * it. The big-endian helpers below read and build the 10-byte header.
 */
#include "sim/engines/TpmEngine.h"

#include "facts/ByteOrder.h"
#include "facts/PlatformFacts.h"

#include <optional>

namespace zulsim {

namespace {

// The response code a busy TPM gives this command instead of executing it:
// when a busy answer is on and the command is its family's PCR read or Startup.
std::optional<uint32_t> BusyAnswer(const TpmEngineFaults &faults, TpmFamily family,
                                   std::span<const uint8_t> command) {
  namespace tpm = zulfacts::tpm;
  if (faults.busy_answers.empty()) {
    return std::nullopt;
  }
  const bool tpm20 = family == TpmFamily::kTpm20;
  const uint16_t tag = TpmTag(command);
  const uint32_t code = TpmCode(command);
  const bool own_tag = tpm20 ? tag == tpm::kTpm20NoSessions || tag == tpm::kTpm20Sessions
                             : tag == tpm::kTpm12RequestCommand;
  const bool probe_or_startup =
      code == (tpm20 ? tpm::kTpm20CcPcrRead : tpm::kTpm12OrdPcrRead) ||
      code == (tpm20 ? tpm::kTpm20CcStartup : tpm::kTpm12OrdStartup);
  // The header readers yield 0 for bytes that are not there, so they can run before this length
  // check.
  if (command.size() < tpm::kHeaderSize || !own_tag || !probe_or_startup) {
    return std::nullopt;
  }
  return faults.busy_answers.front();
}

}  // namespace

TpmExecution TpmEngine::Submit(std::span<const uint8_t> command, unsigned locality) {
  TpmExecution result;
  if (const std::optional<uint32_t> busy = BusyAnswer(faults_, family(), command)) {
    const uint16_t tag = family() == TpmFamily::kTpm20 ? zulfacts::tpm::kTpm20NoSessions
                                                       : zulfacts::tpm::kTpm12ResponseCommand;
    result.response = TpmResponse(tag, *busy);  // at once: nothing is executed
  } else {
    result = Execute(command, locality);
    // A busy answer never gets here, so its time stays 0 even under a timing profile.
    if (execution_time_) {
      result.execution_ps = execution_time_(command);
    }
  }
  // If Execute throws, nothing is recorded.
  history_.push_back(TpmExchange{std::vector<uint8_t>(command.begin(), command.end()),
                                 result.response, locality, result.execution_ps});
  if (observer_) {
    // The reference points into the history vector, so it holds only until the history next grows
    // or is cleared.
    observer_(history_.back());
  }
  return result;
}

uint16_t TpmTag(std::span<const uint8_t> bytes) {
  if (bytes.size() < 2) {
    return 0;
  }
  return zulfacts::BigEndian16(bytes.data());
}

namespace {
uint32_t BigEndian32(std::span<const uint8_t> bytes, size_t offset) {
  if (bytes.size() < offset + 4) {
    return 0;
  }
  return zulfacts::BigEndian32(&bytes[offset]);
}
}  // namespace

uint32_t TpmSize(std::span<const uint8_t> bytes) { return BigEndian32(bytes, 2); }
uint32_t TpmCode(std::span<const uint8_t> bytes) { return BigEndian32(bytes, 6); }

// The size field counts header and body: an empty body gives 10, so bytes 2 to 5 are 00 00 00 0A,
// and code 0x100 makes bytes 6 to 9 00 00 01 00.
std::vector<uint8_t> TpmResponse(uint16_t tag, uint32_t code, std::span<const uint8_t> body) {
  const uint32_t size = static_cast<uint32_t>(10 + body.size());
  std::vector<uint8_t> bytes(size);
  bytes[0] = static_cast<uint8_t>(tag >> 8);
  bytes[1] = static_cast<uint8_t>(tag);
  for (int i = 0; i < 4; ++i) {
    bytes[2 + i] = static_cast<uint8_t>(size >> (24 - 8 * i));
    bytes[6 + i] = static_cast<uint8_t>(code >> (24 - 8 * i));
  }
  for (size_t i = 0; i < body.size(); ++i) {
    bytes[10 + i] = body[i];
  }
  return bytes;
}

}  // namespace zulsim
