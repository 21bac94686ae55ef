#include "sim/devices/CrbDecoder.h"

#include "facts/PlatformFacts.h"

namespace zulsim {

namespace {

namespace regs = zulfacts::crb;

// The control registers below the data buffer.
bool ControlRegister(uint64_t address) {
  return address >= zulfacts::kTpmWindowBase &&
         address < zulfacts::TpmAddress(regs::kDataBuffer);
}

// The buffer holds at most this many bytes: more than any command or
// response buffer a TPM reports.
constexpr uint64_t kLargestBuffer = 0x10000;

// The address falls in the buffer that starts at base, once base is known.
bool InBuffer(const std::optional<uint64_t> &base, uint64_t address) {
  return base && address >= *base && address - *base < kLargestBuffer;
}

// The access's bytes, lowest address first.
void AppendBytes(std::vector<uint8_t> &bytes, const BusAccess &access) {
  for (unsigned byte = 0; byte < access.width; ++byte) {
    bytes.push_back(static_cast<uint8_t>(access.value >> (8 * byte)));
  }
}

}  // namespace

void CrbDecoder::OnAccess(const BusAccess &access) {
  const uint64_t index = accesses_++;
  if (!access.is_mmio() || OnBufferAddress(access)) {
    return;
  }
  // Wider accesses in the control area are register accesses; single bytes
  // there can only be the buffer's, when the TPM reports it there.
  if (ControlRegister(access.address) && access.width != 1) {
    if (access.is_read()) {
      OnControlRead(access);
    } else if (access.width == 4) {
      OnControlWrite(access, index);
    }
  } else if (!access.is_read() && InBuffer(command_address_, access.address)) {
    OnCommandWrite(access, index);
  } else if (access.is_read() && InBuffer(response_address_, access.address)) {
    OnResponseRead(access);
  }
}

bool CrbDecoder::OnBufferAddress(const BusAccess &access) {
  if (access.width != 4) {
    return false;
  }
  if (access.address == zulfacts::TpmAddress(regs::kCmdLowAddress)) {
    command_address_ = access.value;
    return true;
  }
  if (access.address == zulfacts::TpmAddress(regs::kRspLowAddress)) {
    response_address_ = access.value;
    return true;
  }
  return false;
}

void CrbDecoder::BeginExchange(uint64_t first_access) {
  exchanges_.push_back({});
  exchanges_.back().first_access = first_access;
  exchanges_.back().handed_back = true;
  into_response_ = false;
  pending_.clear();
  going_idle_ = false;
  settled_ = false;
}

void CrbDecoder::OnControlRead(const BusAccess &access) {
  // A TPM_CRB_CTRL_STS_0 read that shows the goIdle asked for has worked.
  if (going_idle_ && access.address == zulfacts::TpmAddress(regs::kCtrlSts) &&
      (access.value & (regs::kCtrlStsTpmIdle | regs::kCtrlStsTpmStatus)) != 0) {
    exchanges_.back().handed_back = true;
    going_idle_ = false;
    settled_ = true;
  }
}

void CrbDecoder::OnControlWrite(const BusAccess &access, uint64_t index) {
  if (access.address == zulfacts::TpmAddress(regs::kCtrlStart) &&
      (access.value & regs::kCtrlStartCommand) != 0) {
    OnStart(index);
  } else if (access.address == zulfacts::TpmAddress(regs::kCtrlReq) &&
             (access.value & regs::kCtrlReqGoIdle) != 0) {
    OnGoIdle();
  }
}

void CrbDecoder::OnStart(uint64_t index) {
  if (!open_) {  // START with no command written: the TPM runs what its buffer holds
    BeginExchange(index);
  }
  exchanges_.back().started = true;
  ++started_;
  open_ = false;
}

void CrbDecoder::OnGoIdle() {
  // Only a goIdle after the response, before one has been seen to work, is
  // this exchange's.
  if (!exchanges_.empty() && exchanges_.back().started && exchanges_.back().response &&
      !settled_) {
    going_idle_ = true;
    exchanges_.back().handed_back = false;
  }
}

void CrbDecoder::OnCommandWrite(const BusAccess &access, uint64_t index) {
  const uint64_t offset = access.address - *command_address_;
  // The first byte begins a command (one written before and not started was dropped).
  if (offset == 0) {
    BeginExchange(index);
    open_ = true;
  }
  if (open_ && offset == exchanges_.back().command.size()) {
    AppendBytes(exchanges_.back().command, access);
  }
}

void CrbDecoder::OnResponseRead(const BusAccess &access) {
  if (open_ || exchanges_.empty() || !exchanges_.back().started) {
    return;  // the last command not started (or still being written): nothing to read back
  }
  const uint64_t offset = access.address - *response_address_;
  auto &response = exchanges_.back().response;
  if (offset == 0) {
    into_response_ = !response.has_value();
    if (into_response_) {
      response.emplace();
    }
    pending_.clear();
  }
  std::vector<uint8_t> &pass = into_response_ ? *response : pending_;
  if (!response || offset != pass.size()) {
    return;
  }
  AppendBytes(pass, access);
  if (!into_response_ && pending_.size() >= zulfacts::tpm::kHeaderSize) {
    response = std::move(pending_);
    pending_.clear();
    into_response_ = true;
  }
}

}  // namespace zulsim
