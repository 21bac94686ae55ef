// Well-behaved FIFO, CRB and CMOS/RTC devices for seed inputs.
#include "fuzz/SeedModels.h"

#include <algorithm>

namespace zulfuzz {

namespace {

// Carries a TPM exchange, or a clock and CMOS lookup, to its end: writes move a model's state, and
// later reads report that state. Both TPM models collect the command bytes and pass them to the
// CannedTpm they hold by reference, the FIFO one on tpmGo and the CRB one on START, then hand the
// response back through data reads. The command runs inside that write, so no read sees it in
// progress. Once the CannedTpm has vanished, both models ignore their own state and give fixed
// answers.
constexpr uint64_t kBase = 0xFED40000;
constexpr uint64_t kAccess = kBase + 0x00;
constexpr uint64_t kLocCtrl = kBase + 0x08;
constexpr uint64_t kSts = kBase + 0x18;
constexpr uint64_t kBurstLow = kBase + 0x19;
constexpr uint64_t kDataFifo = kBase + 0x24;
constexpr uint64_t kInterfaceId = kBase + 0x30;
constexpr uint64_t kCtrlReq = kBase + 0x40;
constexpr uint64_t kCtrlSts = kBase + 0x44;
constexpr uint64_t kCtrlStart = kBase + 0x4C;
constexpr uint64_t kCmdSize = kBase + 0x58;
constexpr uint64_t kCmdAddress = kBase + 0x5C;
constexpr uint64_t kRspSize = kBase + 0x64;
constexpr uint64_t kRspAddress = kBase + 0x68;
constexpr uint64_t kPttStatus = 0xFED30800;

uint32_t BigEndian32(const uint8_t *bytes) {
  return (uint32_t{bytes[0]} << 24) | (uint32_t{bytes[1]} << 16) | (uint32_t{bytes[2]} << 8) |
         bytes[3];
}

}  // namespace

Bytes TpmResponse(uint16_t tag, uint32_t code, size_t body_size) {
  // The size field counts the 10-byte header too, and all three fields are big-endian: a body of
  // 40 bytes gives 50, stored as 00 00 00 32.
  uint32_t size = static_cast<uint32_t>(10 + body_size);
  Bytes response = {static_cast<uint8_t>(tag >> 8),   static_cast<uint8_t>(tag),
                    static_cast<uint8_t>(size >> 24), static_cast<uint8_t>(size >> 16),
                    static_cast<uint8_t>(size >> 8),  static_cast<uint8_t>(size),
                    static_cast<uint8_t>(code >> 24), static_cast<uint8_t>(code >> 16),
                    static_cast<uint8_t>(code >> 8),  static_cast<uint8_t>(code)};
  for (size_t index = 0; index < body_size; index++) {
    // The body counts up from 0x30, so neighbouring bytes differ and a skipped or swapped byte
    // shows; the cast wraps the count to 0 at index 208.
    response.push_back(static_cast<uint8_t>(0x30 + index));
  }
  return response;
}

Bytes CannedTpm::Execute(const Bytes &) {
  // next_ keeps growing while the index is held at the last entry: with two responses, the calls
  // pick 0, 1, 1 and so on. The script must have at least one entry.
  Bytes response = responses_[std::min(next_, responses_.size() - 1)];
  next_++;
  vanished_ = vanished_ || response.empty();
  return response;
}

// Bytes 2 to 5 hold the command's total size. Until six bytes have arrived more are expected, and
// testing that first keeps the read of the field inside command_.
bool FifoTpmModel::ExpectsMore() const {
  return command_.size() < 6 || command_.size() < BigEndian32(&command_[2]);
}

uint32_t FifoTpmModel::MmioRead(uint64_t address, unsigned width) {
  if (width != 1 || tpm_.vanished()) {
    return 0;  // TPM_INTERFACE_ID_0 reads 0: a TIS 1.3 FIFO
  }
  switch (address) {
    case kAccess:
      return 0x80 | (active_ ? 0x20 : 0);
    case kSts: {
      // 0x80 is stsValid, 0x40 commandReady, 0x08 Expect and 0x10 dataAvail. Expect drops with the
      // last command byte and dataAvail with the last response byte, which tells the driver that a
      // transfer is complete.
      uint8_t sts = 0x80;
      if (state_ == State::kReady) {
        sts |= 0x40 | 0x08;
      } else if (state_ == State::kReception && ExpectsMore()) {
        sts |= 0x08;
      } else if (state_ == State::kCompletion && read_ < response_.size()) {
        sts |= 0x10;
      }
      return sts;
    }
    case kBurstLow:
      // The high byte of the burst count falls to the default and reads 0, so the count is a
      // constant 32.
      return 0x20;
    case kDataFifo:
      // Each read takes one byte out of the response, so reading twice loses a byte.
      return (state_ == State::kCompletion && read_ < response_.size()) ? response_[read_++]
                                                                        : 0xFF;
    default:
      return 0;
  }
}

void FifoTpmModel::MmioWritten(uint64_t address, unsigned width, uint32_t value) {
  if (width != 1) {
    return;
  }
  if (address == kAccess) {
    if (value == 0x02) {
      active_ = true;
    } else if (value == 0x20) {
      active_ = false;
    }
  } else if (address == kSts) {
    if (value == 0x40) {
      // commandReady is accepted in any state, so it also abandons a half-sent command or an
      // unread response.
      state_ = State::kReady;
      command_.clear();
    } else if (value == 0x20 && state_ == State::kReception) {
      // tpmGo needs at least one command byte but not a complete command, so a one-byte command
      // runs as well.
      response_ = tpm_.Execute(command_);
      read_ = 0;
      state_ = State::kCompletion;
    }
  } else if (address == kDataFifo && (state_ == State::kReady || state_ == State::kReception)) {
    state_ = State::kReception;
    command_.push_back(static_cast<uint8_t>(value));
  }
}

uint32_t CrbTpmModel::MmioRead(uint64_t address, unsigned width) {
  if (tpm_.vanished()) {
    return width == 1 ? kStuckCrb.read8 : width == 2 ? (kStuckCrb.wide & 0xFFFF) : kStuckCrb.wide;
  }
  if (width == 1) {
    if (address == kAccess) {
      return 0x80 | (assigned_ ? 0x02 : 0);
    }
    if (address >= kBase + 0x80 && address < kBase + 0x80 + sizeof(buffer_)) {
      return buffer_[address - (kBase + 0x80)];
    }
    return 0xFF;
  }
  uint32_t id = 0x4001 | (idle_bypass_ ? 0x200 : 0);
  if (width == 2) {
    return address == kInterfaceId ? (id & 0xFFFF) : 0;
  }
  switch (address) {
    case kAccess:
      return 0x80 | (assigned_ ? 0x02 : 0);
    case kInterfaceId:
      return id;
    case kCtrlSts:
      return idle_ ? 0x2 : 0;
    case kCmdSize:
      return command_size_;
    case kCmdAddress:
      return command_address_;
    case kRspSize:
      return response_size_;
    case kRspAddress:
      return response_address_;
    case kPttStatus:
      return ptt_ ? 0x70000 : 0;
    default:
      return 0;  // CTRL_REQ acted on, START clear
  }
}

void CrbTpmModel::MmioWritten(uint64_t address, unsigned width, uint32_t value) {
  if (width == 1) {
    if (address >= kBase + 0x80 && address < kBase + 0x80 + sizeof(buffer_)) {
      buffer_[address - (kBase + 0x80)] = static_cast<uint8_t>(value);
    }
    return;
  }
  switch (address) {
    case kLocCtrl:
      // No write takes the locality away again, and a PTT starts out with it assigned.
      assigned_ = assigned_ || value == 1;
      break;
    case kCtrlReq:
      idle_ = value == 2 ? true : value == 1 ? false : idle_;
      break;
    case kCmdSize:
      command_size_ = value;
      break;
    case kCmdAddress:
      command_address_ = value;
      break;
    case kRspSize:
      response_size_ = value;
      break;
    case kRspAddress:
      response_address_ = value;
      break;
    case kCtrlStart:
      if (value == 1) {
        // The size comes from the command's own header, so it is clamped to the buffer: a claimed
        // 1300 bytes becomes 1280.
        size_t size = std::min<size_t>(BigEndian32(&buffer_[2]), sizeof(buffer_));
        Bytes response = tpm_.Execute(Bytes(buffer_, buffer_ + size));
        if (response.empty()) {
          break;
        }
        // Command and response share the buffer, so the response overwrites the command from
        // offset 0.
        std::copy_n(response.begin(), std::min(response.size(), sizeof(buffer_)), buffer_);
      }
      break;
    default:
      break;
  }
}

CmosRtcModel::CmosRtcModel() {
  // 14:05 on 23 December, in BCD.
  rtc_[0x02] = 0x05;
  // Registers 2, 4, 7 and 8 are minutes, hours, day and month; the others, seconds among them,
  // stay 0.
  rtc_[0x04] = 0x14;
  rtc_[0x07] = 0x23;
  rtc_[0x08] = 0x12;
}

uint8_t CmosRtcModel::PortIn(uint16_t port) {
  if (port == 0x71) {
    // Bit 7 of port 0x70 is the NMI mask and not part of the index; masking it also keeps the
    // index inside the 128 entries.
    return rtc_[rtc_index_ & 0x7F];
  }
  if (port == 0x73) {
    return cmos_[cmos_index_];
  }
  return 0xFF;
}

void CmosRtcModel::PortWritten(uint16_t port, uint8_t value) {
  if (port == 0x70) {
    rtc_index_ = value;
  } else if (port == 0x72) {
    cmos_index_ = value;
  } else if (port == 0x73) {
    cmos_[cmos_index_] = value;
  }
}

}  // namespace zulfuzz
