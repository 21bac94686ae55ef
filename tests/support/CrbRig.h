// A simulated platform with a CRB TPM on the bus, a scripted TPM behind it,
// and small readers over the bus trace.
#ifndef ZUL_TESTS_CRB_CRBRIG_H_
#define ZUL_TESTS_CRB_CRBRIG_H_

#include <algorithm>
#include <iterator>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "ZulTxtTcgPeim/Tpm/Crb.h"
#include "facts/PlatformFacts.h"
#include "sim/devices/CrbModel.h"
#include "sim/Platform.h"
#include "sim/engines/ScriptedEngine.h"

namespace crbtest {

constexpr uint64_t kBase = zulfacts::kTpmWindowBase;
constexpr uint64_t kLocState = zulfacts::TpmAddress(zulfacts::crb::kLocState);
constexpr uint64_t kLocCtrl = zulfacts::TpmAddress(zulfacts::crb::kLocCtrl);
constexpr uint64_t kInterfaceId = zulfacts::TpmAddress(zulfacts::interface_id::kOffset);
constexpr uint64_t kReq = zulfacts::TpmAddress(zulfacts::crb::kCtrlReq);
constexpr uint64_t kSts = zulfacts::TpmAddress(zulfacts::crb::kCtrlSts);
constexpr uint64_t kStart = zulfacts::TpmAddress(zulfacts::crb::kCtrlStart);
constexpr uint64_t kCmdSize = zulfacts::TpmAddress(zulfacts::crb::kCmdSize);
constexpr uint64_t kCmdAddress = zulfacts::TpmAddress(zulfacts::crb::kCmdLowAddress);
constexpr uint64_t kRspSize = zulfacts::TpmAddress(zulfacts::crb::kRspSize);
constexpr uint64_t kRspAddress = zulfacts::TpmAddress(zulfacts::crb::kRspLowAddress);
constexpr uint64_t kData = zulfacts::TpmAddress(zulfacts::crb::kDataBuffer);
constexpr uint32_t kCmdReady = zulfacts::crb::kCtrlReqCmdReady;
constexpr uint32_t kGoIdle = zulfacts::crb::kCtrlReqGoIdle;

// TPM2_PCR_Read of PCR 0 in the SHA-1 and SHA-256 banks, as the module sends it.
inline const std::vector<uint8_t> kPcrRead(std::begin(zulfacts::tpm::kTpm20PcrReadCommand),
                                           std::end(zulfacts::tpm::kTpm20PcrReadCommand));
constexpr uint32_t kPcrReadCode = zulfacts::tpm::kTpm20CcPcrRead;

// A response of exactly `size` bytes whose header says so.
inline std::vector<uint8_t> ResponseOfSize(size_t size, uint32_t code = 0) {
  std::vector<uint8_t> body(size - 10);
  for (size_t i = 0; i < body.size(); ++i) {
    body[i] = static_cast<uint8_t>(i * 7 + 3);
  }
  return zulsim::TpmResponse(zulfacts::tpm::kTpm20NoSessions, code, body);
}

// A 90-byte PCR_Read answer: update counter, the selection, two digests.
inline std::vector<uint8_t> PcrReadResponse() { return ResponseOfSize(90); }

// A CPU on which one 50 us stall costs a handful of instructions, for the
// waits that run to their limits.
inline zulsim::CpuCosts FastStallCosts() {
  zulsim::CpuCosts costs;
  costs.pause_ps = 50'000'000;
  return costs;
}

// A register window that answers fixed values per offset (0 elsewhere), for
// the predicates that only read.
class FixedRegisters : public zulsim::MmioDevice {
 public:
  void Set(uint64_t offset, uint32_t value) { values_[offset] = value; }
  uint32_t MmioRead(uint64_t offset, unsigned width) override {
    (void)width;
    auto it = values_.find(offset);
    return it == values_.end() ? 0 : it->second;
  }
  void MmioWrite(uint64_t, unsigned, uint32_t) override {}

 private:
  std::map<uint64_t, uint32_t> values_;
};

struct FixedRig {
  explicit FixedRig(EFI_BOOT_MODE boot_mode = BOOT_WITH_FULL_CONFIGURATION) : platform(boot_mode) {
    platform.bus().MapMmio(zulsim::kTpmWindowBase, zulsim::kTpmWindowSize, &registers);
    platform.bus().set_tracing(true);
  }
  zulsim::Platform platform;
  FixedRegisters registers;
};

struct Rig {
  explicit Rig(zulsim::CrbConfig config = {},
               EFI_BOOT_MODE boot_mode = BOOT_WITH_FULL_CONFIGURATION)
      : platform(boot_mode), model(platform.clock(), engine, config) {
    platform.bus().MapMmio(zulsim::kTpmWindowBase, zulsim::kTpmWindowSize, &model);
    platform.bus().set_tracing(true);
    // Unless a test scripts an answer, every command gets the PCR_Read reply.
    engine.set_default(PcrReadResponse());
  }

  // Buffer registers as platform firmware would leave them; not traced.
  void ProgramBuffers(uint32_t cmd_address, uint32_t cmd_size, uint32_t rsp_address,
                      uint32_t rsp_size) {
    model.MmioWrite(zulfacts::crb::kCmdLowAddress, 4, cmd_address);
    model.MmioWrite(zulfacts::crb::kCmdSize, 4, cmd_size);
    model.MmioWrite(zulfacts::crb::kRspLowAddress, 4, rsp_address);
    model.MmioWrite(zulfacts::crb::kRspSize, 4, rsp_size);
  }

  EFI_STATUS Exchange(const std::vector<uint8_t> &command = kPcrRead, uint32_t capacity = 1024) {
    response.assign(capacity, 0xA5);
    response_size = capacity;
    return CrbSendReceive(command.data(), static_cast<UINT32>(command.size()), response.data(),
                          &response_size);
  }

  std::vector<zulsim::BusAccess> Writes(uint64_t address) const {
    std::vector<zulsim::BusAccess> out;
    for (const zulsim::BusAccess &access : platform.bus().trace()) {
      if (!access.is_read() && access.address == address) {
        out.push_back(access);
      }
    }
    return out;
  }
  std::vector<uint32_t> WrittenValues(uint64_t address) const {
    std::vector<uint32_t> out;
    for (const zulsim::BusAccess &access : Writes(address)) {
      out.push_back(access.value);
    }
    return out;
  }
  size_t Reads(uint64_t address) const {
    return std::count_if(platform.bus().trace().begin(), platform.bus().trace().end(),
                         [address](const zulsim::BusAccess &access) {
                           return access.is_read() && access.address == address;
                         });
  }
  // Byte-wide accesses to the data buffer, reads or writes.
  std::vector<zulsim::BusAccess> DataAccesses(bool reads) const {
    std::vector<zulsim::BusAccess> out;
    for (const zulsim::BusAccess &access : platform.bus().trace()) {
      if (access.address >= kData && access.address < kBase + zulfacts::kTpmWindowSize &&
          access.is_read() == reads) {
        out.push_back(access);
      }
    }
    return out;
  }
  size_t Messages(const std::string &needle) const {
    return std::count_if(platform.messages().begin(), platform.messages().end(),
                         [&needle](const zulsim::DebugMessage &message) {
                           return message.text.find(needle) != std::string::npos;
                         });
  }
  uint64_t Stalls() const { return platform.cpu().leaf15_count(); }

  zulsim::Platform platform;
  zulsim::ScriptedEngine engine;
  zulsim::CrbModel model;
  std::vector<uint8_t> response;
  UINT32 response_size = 0;
};

// A register access by the test itself (traced like the module's), and time
// passing without one.
inline uint32_t Read(Rig &rig, uint64_t address, unsigned width = 4) {
  return rig.platform.bus().ReadMmio(address, width);
}
inline void Write(Rig &rig, uint64_t address, uint32_t value, unsigned width = 4) {
  rig.platform.bus().WriteMmio(address, width, value);
}
inline void Elapse(Rig &rig, uint64_t ps) { rig.platform.clock().Advance(ps); }

}  // namespace crbtest

#endif  // ZUL_TESTS_CRB_CRBRIG_H_
