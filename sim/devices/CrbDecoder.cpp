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

}  // namespace

void CrbDecoder::OnAccess(const BusAccess &access) {
  const uint64_t index = accesses_++;
  if (!access.is_mmio()) {
    return;
  }
  const bool read = access.is_read();
  if (access.width == 4 && access.address == zulfacts::TpmAddress(regs::kCmdLowAddress)) {
    command_address_ = access.value;
    return;
  }
  if (access.width == 4 && access.address == zulfacts::TpmAddress(regs::kRspLowAddress)) {
    response_address_ = access.value;
    return;
  }
  // Wider accesses in the control area are register accesses; single bytes
  // there can only be the buffer's, when the TPM reports it there.
  if (ControlRegister(access.address) && access.width != 1) {
    if (read || access.width != 4) {
      if (read && going_idle_ && access.address == zulfacts::TpmAddress(regs::kCtrlSts) &&
          (access.value & (regs::kCtrlStsTpmIdle | regs::kCtrlStsTpmStatus)) != 0) {
        exchanges_.back().handed_back = true;
        going_idle_ = false;
        settled_ = true;
      }
      return;
    }
    if (access.address == zulfacts::TpmAddress(regs::kCtrlStart) &&
        (access.value & regs::kCtrlStartCommand) != 0) {
      if (!open_) {  // START with no command written: the TPM runs what its buffer holds
        exchanges_.push_back({});
        exchanges_.back().first_access = index;
        exchanges_.back().handed_back = true;
        going_idle_ = false;
        settled_ = false;
        into_response_ = false;
        pending_.clear();
      }
      exchanges_.back().started = true;
      ++started_;
      open_ = false;
    } else if (access.address == zulfacts::TpmAddress(regs::kCtrlReq) &&
               (access.value & regs::kCtrlReqGoIdle) != 0 && !exchanges_.empty() &&
               exchanges_.back().started && exchanges_.back().response && !settled_) {
      going_idle_ = true;
      exchanges_.back().handed_back = false;
    }
    return;
  }
  if (!read && command_address_ && access.address >= *command_address_ &&
      access.address - *command_address_ < kLargestBuffer) {
    const uint64_t offset = access.address - *command_address_;
    // The first byte begins a command (one written before and not started was dropped).
    if (offset == 0) {
      exchanges_.push_back({});
      exchanges_.back().first_access = index;
      exchanges_.back().handed_back = true;
      open_ = true;
      into_response_ = false;
      pending_.clear();
      going_idle_ = false;
      settled_ = false;
    }
    if (open_ && offset == exchanges_.back().command.size()) {
      for (unsigned byte = 0; byte < access.width; ++byte) {
        exchanges_.back().command.push_back(static_cast<uint8_t>(access.value >> (8 * byte)));
      }
    }
    return;
  }
  if (read && response_address_ && !open_ && !exchanges_.empty() && exchanges_.back().started &&
      access.address >= *response_address_ &&
      access.address - *response_address_ < kLargestBuffer) {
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
    for (unsigned byte = 0; byte < access.width; ++byte) {
      pass.push_back(static_cast<uint8_t>(access.value >> (8 * byte)));
    }
    if (!into_response_ && pending_.size() >= zulfacts::tpm::kHeaderSize) {
      response = std::move(pending_);
      pending_.clear();
      into_response_ = true;
    }
  }
}

}  // namespace zulsim
