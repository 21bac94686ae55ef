// A FIFO TPM on the simulated platform, a scripted engine behind it, the bus
// trace on, and small readers of that trace.
#ifndef ZUL_TESTS_FIFO_FIFOFIXTURE_H_
#define ZUL_TESTS_FIFO_FIFOFIXTURE_H_

#include <gtest/gtest.h>

#include <cstdint>
#include <iterator>
#include <vector>

#include "ZulTxtTcgPeim/Platform/Primitives.h"
#include "ZulTxtTcgPeim/Tpm/TisFifo.h"
#include "ZulTxtTcgPeim/Tpm/TpmRegisters.h"
#include "facts/ByteOrder.h"
#include "facts/PlatformFacts.h"
#include "sim/Platform.h"
#include "sim/devices/FixedTpmWindow.h"
#include "sim/devices/TisFifoModel.h"
#include "sim/engines/ScriptedEngine.h"

namespace fifotest {

using zulsim::AccessKind;
using zulsim::BusAccess;

// TPM2_PCR_Read of PCR 0 in the SHA-1 and SHA-256 banks, as the module sends it.
inline const std::vector<uint8_t> kPcrRead(std::begin(zulfacts::tpm::kTpm20PcrReadCommand),
                                           std::end(zulfacts::tpm::kTpm20PcrReadCommand));
constexpr uint32_t kPcrReadCode = zulfacts::tpm::kTpm20CcPcrRead;

// The 90-byte answer a TPM 2.0 gives to it: update counter, the selection
// echoed, and one SHA-1 and one SHA-256 digest.
inline std::vector<uint8_t> PcrReadResponse() {
  std::vector<uint8_t> body = {0x00, 0x00, 0x00, 0x05,                                // counter
                               0x00, 0x00, 0x00, 0x02, 0x00, 0x04, 0x03, 0x01, 0x00, 0x00,
                               0x00, 0x0B, 0x03, 0x01, 0x00, 0x00,                  // selection
                               0x00, 0x00, 0x00, 0x02, 0x00, 0x14};                 // digests
  for (uint8_t index = 0; index < 20; ++index) body.push_back(static_cast<uint8_t>(0xA0 + index));
  body.push_back(0x00);
  body.push_back(0x20);
  for (uint8_t index = 0; index < 32; ++index) body.push_back(static_cast<uint8_t>(0x40 + index));
  return zulsim::TpmResponse(zulfacts::tpm::kTpm20NoSessions, 0, body);
}

// A command of any length whose header tells that length.
inline std::vector<uint8_t> CommandOfLength(size_t length) {
  std::vector<uint8_t> command(length);
  for (size_t index = 0; index < length; ++index) command[index] = static_cast<uint8_t>(index * 7);
  if (length >= 6) {
    command[0] = 0x80;
    command[1] = 0x01;
    zulfacts::StoreBigEndian32(&command[2], length);
  }
  if (length >= 10) {
    command[6] = 0x00;
    command[7] = 0x00;
    command[8] = 0x01;
    command[9] = 0x7E;
  }
  return command;
}

// A response buffer with guard bytes after the capacity.
struct ResponseBuffer {
  static constexpr size_t kGuard = 32;
  static constexpr uint8_t kFill = 0xA5;

  explicit ResponseBuffer(uint64_t capacity)
      : bytes(capacity + kGuard, kFill), entry{AddressOf(bytes.data()), capacity} {}

  bool GuardIntact() const {
    for (size_t index = bytes.size() - kGuard; index < bytes.size(); ++index) {
      if (bytes[index] != kFill) return false;
    }
    return true;
  }
  std::vector<uint8_t> Received() const {
    return std::vector<uint8_t>(bytes.begin(), bytes.begin() + static_cast<long>(entry.Size));
  }

  std::vector<uint8_t> bytes;
  TisBufferEntry entry;
};

class FifoFixture : public ::testing::Test {
 public:
  FifoFixture() : model(platform.clock(), engine) {
    // The transport's own tests count register reads on a part whose stsValid
    // never drops; whole exchanges with a settling part are tested apart.
    model.settings().sts_valid_settle_ps = 0;
    platform.bus().MapMmio(zulsim::kTpmWindowBase, zulsim::kTpmWindowSize, &model);
    platform.bus().set_tracing(true);
  }

  EFI_STATUS SendReceive(const std::vector<uint8_t> &command, ResponseBuffer &response) {
    TisBufferEntry entry{AddressOf(command.data()), command.size()};
    return TisSendReceive(&entry, &response.entry);
  }

  const std::vector<BusAccess> &trace() { return platform.bus().trace(); }

  static bool IsRead(const BusAccess &access, uint64_t address) {
    return access.kind == AccessKind::kMmioRead && access.address == address;
  }
  static bool IsWrite(const BusAccess &access, uint64_t address) {
    return access.kind == AccessKind::kMmioWrite && access.address == address;
  }

  size_t CountReads(uint64_t address) {
    size_t count = 0;
    for (const BusAccess &access : trace()) count += IsRead(access, address) ? 1 : 0;
    return count;
  }
  size_t CountWrites(uint64_t address) {
    size_t count = 0;
    for (const BusAccess &access : trace()) count += IsWrite(access, address) ? 1 : 0;
    return count;
  }
  std::vector<uint8_t> ValuesWritten(uint64_t address) {
    std::vector<uint8_t> values;
    for (const BusAccess &access : trace()) {
      if (IsWrite(access, address)) values.push_back(static_cast<uint8_t>(access.value));
    }
    return values;
  }
  std::vector<BusAccess> Writes() {
    std::vector<BusAccess> writes;
    for (const BusAccess &access : trace()) {
      if (access.kind == AccessKind::kMmioWrite) writes.push_back(access);
    }
    return writes;
  }

  // The request the platform makes at power-on of the scenario: locality 0 granted.
  void GrantLocality() {
    ASSERT_EQ(TisRequestLocality(), EFI_SUCCESS);
    platform.bus().ClearTrace();
  }

  zulsim::Platform platform;
  zulsim::ScriptedEngine engine;
  zulsim::TisFifoModel model;
};

}  // namespace fifotest

#endif  // ZUL_TESTS_FIFO_FIFOFIXTURE_H_
