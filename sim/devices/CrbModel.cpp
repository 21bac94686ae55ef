/*
 * Simulates a TPM's CRB register window over a data buffer, driven by a virtual clock. Register
 * writes only record a request and the time it falls due; Update, run at the start of each MMIO
 * access, carries out what has come due. START hands the command bytes to the engine at once, but
 * the response is held back until the execution time has passed, when Complete places it in the
 * buffer. The fault flags bend single steps of this path: some keep a request pending, others
 * change what is read or what the response claims.
 */
#include "sim/devices/CrbModel.h"

#include <algorithm>
#include <iterator>

#include "facts/ByteOrder.h"
#include "facts/PlatformFacts.h"

namespace zulsim {

namespace {

namespace regs = zulfacts::crb;
namespace intf = zulfacts::interface_id;

// Each knob sets or clears one field of the faults.
template <bool CrbFaults::*Field>
void SetFlag(FaultTargets &targets, bool on) {
  targets.crb->faults().*Field = on;
}

constexpr FaultKnob kKnobs[] = {
    {"crb.locality-never-granted", "requestAccess is never granted: locAssigned stays 0",
     kCrbScope, SetFlag<&CrbFaults::locality_never_granted>},
    {"crb.cmd-ready-stuck", "cmdReady is never acknowledged: TPM_CRB_CTRL_REQ_0 bit 0 stays 1",
     kCrbScope, SetFlag<&CrbFaults::cmd_ready_stuck>},
    {"crb.go-idle-stuck", "goIdle never reaches idle: tpmIdle stays 0", kCrbScope,
     SetFlag<&CrbFaults::go_idle_stuck>},
    {"crb.tpm-sts-set", "tpmSts (fatal error) reads 1", kCrbScope, SetFlag<&CrbFaults::tpm_sts_set>},
    {"crb.start-stuck", "START never clears; no response arrives", kCrbScope,
     SetFlag<&CrbFaults::start_stuck>},
    {"crb.cmd-address-zero", "TPM_CRB_CTRL_CMD_LADDR_0 reads 0", kCrbScope,
     SetFlag<&CrbFaults::cmd_address_zero>},
    {"crb.rsp-address-zero", "TPM_CRB_CTRL_RSP_ADDR_0 reads 0", kCrbScope,
     SetFlag<&CrbFaults::rsp_address_zero>},
    {"crb.response-tag-c4", "every response carries tag 0x00C4", kCrbScope,
     SetFlag<&CrbFaults::response_tag_c4>},
    {"crb.response-size-below-header", "the response header claims 9 bytes", kCrbScope,
     SetFlag<&CrbFaults::response_size_below_header>},
    {"crb.response-size-at-limit",
     "the response header claims exactly TPM_CRB_CTRL_RSP_SIZE_0 bytes", kCrbScope,
     SetFlag<&CrbFaults::response_size_at_limit>},
    {"crb.response-size-over-limit",
     "the response header claims TPM_CRB_CTRL_RSP_SIZE_0 + 1 bytes", kCrbScope,
     SetFlag<&CrbFaults::response_size_over_limit>},
    {"crb.response-size-over-capacity",
     "the response header claims one byte more than the caller's buffer", kCrbScope,
     SetFlag<&CrbFaults::response_size_over_capacity>},
    {"crb.registers-all-ones", "the device is gone: every read gives all ones, writes are dropped",
     kCrbScope, SetFlag<&CrbFaults::registers_all_ones>},
    {"crb.response-size-changes",
     "the response size field reads 65536 once the response header has been read", kCrbScope,
     SetFlag<&CrbFaults::response_size_changes>},
    {"crb.vanish-after-start",
     "the device is gone from the START write on: every read gives all ones, writes are dropped",
     kCrbScope, SetFlag<&CrbFaults::vanish_after_start>},
    {"crb.locality-lost-before-start",
     "locality 0 loses the interface (locAssigned 0) once the command's last byte is in the "
     "buffer, before START",
     kCrbScope, SetFlag<&CrbFaults::locality_lost_before_start>},
    {"crb.sts-polled-too-fast",
     "TPM_CRB_CTRL_STS_0 reads all ones when read again within the timing profile's minimum "
     "poll interval",
     kCrbScope, SetFlag<&CrbFaults::sts_polled_too_fast>},
};
// Does no bounds check: the caller must have sized the vector to at least offset + 4 bytes.
void PutBigEndian32(std::vector<uint8_t> &bytes, size_t offset, uint32_t value) {
  zulfacts::StoreBigEndian32(&bytes[offset], value);
}

// Takes the bits under mask from value and keeps the rest. With an old value of 0xAABBCCDD, value
// 0x1200 and mask 0xFF00, the result is 0xAABB12DD.
uint32_t Merge(uint32_t old_value, uint32_t value, uint32_t mask) {
  return (old_value & ~mask) | (value & mask);
}

}  // namespace

CrbConfig CrbConfig::Qemu() {
  CrbConfig config;
  config.buffer_size = crb::kQemuBufferSize;
  // Makes ResetRegisters load the size and address registers, with command and response sharing
  // one buffer, so a command overwrites the response before it.
  config.preprogrammed = true;
  config.idle_bypass = false;
  config.establishment = true;
  config.interface_id_high = 0x00011014;
  return config;
}

// Starts with the locality assigned and the TPM ready, so a START right after reset is accepted
// without requestAccess or cmdReady.
CrbConfig CrbConfig::Ptt() {
  CrbConfig config;
  config.idle_bypass = false;
  config.locality_assigned_at_reset = true;
  config.ready_at_reset = true;
  config.interface_id_high = 0x00008086;
  return config;
}

CrbModel::CrbModel(VirtualClock &clock, TpmEngine &engine, CrbConfig config)
    : clock_(clock), engine_(engine), config_(std::move(config)) {
  // Reads config_, so it must run after the initialisers. It sets up the registers only; the
  // engine is left as the caller passed it.
  ResetRegisters();
}

std::span<const FaultKnob> CrbModel::FaultKnobs() { return kKnobs; }

uint32_t CrbModel::InterfaceId() const {
  // A configured value replaces the whole register, so cap_crb and idle_bypass then no longer show
  // in it, though idle_bypass still governs Update.
  if (config_.interface_id) {
    return *config_.interface_id;
  }
  uint32_t id = intf::kTypeCrb | intf::kVersionCrb | intf::kCapDataXfer64 |
                intf::kSelectorCrb;
  if (config_.cap_crb) {
    id |= intf::kCapCrb;
  }
  if (config_.idle_bypass) {
    id |= intf::kCapCrbIdleBypass;
  }
  return id;
}

// Puts the interface back to its configured start and drops pending requests and any response not
// yet delivered. A device that vanished after START comes back here, but the fault flags stay set,
// as do the counts of starts and dropped buffer writes.
void CrbModel::ResetRegisters() {
  state_ = config_.ready_at_reset ? State::kReady : State::kIdle;
  locality_assigned_ = config_.locality_assigned_at_reset;
  grant_pending_ = ready_pending_ = idle_pending_ = false;
  start_ = false;
  vanished_ = false;
  size_changed_ = false;
  sts_reads_.Reset();
  response_.clear();
  // ReadRegister measures the delay before tpmRegValidSts from this moment.
  reset_ps_ = clock_.now_ps();
  cancel_ = int_enable_ = 0;
  cmd_high_ = rsp_high_ = 0;
  if (config_.preprogrammed) {
    cmd_size_ = rsp_size_ = config_.buffer_size;
    cmd_low_ = rsp_low_ = crb::kDataBufferAddress;
  } else {
    cmd_size_ = rsp_size_ = cmd_low_ = rsp_low_ = 0;
  }
  buffer_.assign(config_.buffer_size, 0);
}

void CrbModel::Reset() {
  ResetRegisters();
  engine_.Reset();
}

// Applies whatever has come due since the last access. The order matters: completion comes first,
// so a goIdle that waited for a running command can take effect in the same call, and idle comes
// before ready, so a goIdle due together with a cmdReady wins. A fault that blocks a step leaves
// its request pending, and it goes through on a later call if the fault is cleared.
void CrbModel::Update() {
  const uint64_t now = clock_.now_ps();
  if (grant_pending_ && now >= grant_at_ps_ && !faults_.locality_never_granted) {
    grant_pending_ = false;
    locality_assigned_ = true;
  }
  if (start_ && now >= start_done_ps_ && !faults_.start_stuck) {
    Complete();
  }
  if (idle_pending_ && now >= idle_at_ps_ && state_ != State::kExecuting &&
      !faults_.go_idle_stuck) {
    idle_pending_ = false;
    ready_pending_ = false;  // goIdle supersedes a cmdReady not yet acted on
    state_ = State::kIdle;
  }
  // From command completion only an idle-bypass TPM goes straight to ready.
  const bool may_ready = state_ == State::kIdle || state_ == State::kReady ||
                         (state_ == State::kCompleted && config_.idle_bypass);
  // Without idle bypass, a cmdReady written after completion stays pending, and reaching idle then
  // discards it. The driver has to send goIdle, wait for idle and write cmdReady again.
  if (ready_pending_ && now >= ready_at_ps_ && may_ready && !faults_.cmd_ready_stuck) {
    ready_pending_ = false;
    state_ = State::kReady;
  }
}

// Turns an absolute address from the address registers into an index into buffer_, or nullopt
// unless all length bytes fit. With length 0 the address just past the end is still accepted, so a
// caller that passes 0 must clip its copy itself.
std::optional<size_t> CrbModel::BufferOffset(uint32_t address, size_t length) const {
  if (address < crb::kDataBufferAddress) {
    return std::nullopt;
  }
  size_t offset = address - crb::kDataBufferAddress;
  if (offset + length > buffer_.size()) {
    return std::nullopt;
  }
  return offset;
}

// Gives the whole 32-bit register at an aligned offset; MmioRead picks the bytes it needs. Offsets
// without a case read 0.
uint32_t CrbModel::ReadRegister(uint64_t offset) const {
  switch (offset) {
    case regs::kLocState: {
      const bool valid = clock_.now_ps() >= reset_ps_ + config_.reg_valid_after_ps;
      // activeLocality (bits 2-4) is 0: this window is locality 0's.
      return (config_.establishment ? regs::kLocStateEstablishment : 0u) |
             (locality_assigned_ ? regs::kLocStateAssigned : 0u) |
             (valid ? regs::kLocStateRegValid : 0u);
    }
    case regs::kLocSts:
      return locality_assigned_ ? regs::kLocStsGranted : 0u;
    case intf::kOffset:
      return InterfaceId();
    case intf::kHighOffset:
      return config_.interface_id_high;
    // A request bit reads 1 until Update has acted on it, which is how a driver sees the
    // acknowledgement.
    case regs::kCtrlReq:
      return (ready_pending_ ? regs::kCtrlReqCmdReady : 0u) |
             (idle_pending_ ? regs::kCtrlReqGoIdle : 0u);
    case regs::kCtrlSts:
      return (faults_.tpm_sts_set ? regs::kCtrlStsTpmStatus : 0u) |
             (state_ == State::kIdle ? regs::kCtrlStsTpmIdle : 0u);
    case regs::kCtrlCancel:
      return cancel_;
    case regs::kCtrlStart:
      return start_ ? regs::kCtrlStartCommand : 0u;
    case regs::kIntEnable:
      return int_enable_;
    case regs::kCmdSize:
      return cmd_size_;
    case regs::kCmdLowAddress:
      // The fault changes only what is read back; Start still uses the stored address.
      return faults_.cmd_address_zero ? 0 : cmd_low_;
    case regs::kCmdHighAddress:
      return cmd_high_;
    case regs::kRspSize:
      return rsp_size_;
    case regs::kRspLowAddress:
      return faults_.rsp_address_zero ? 0 : rsp_low_;
    case regs::kRspHighAddress:
      return rsp_high_;
    default:
      return 0;
  }
}

// Builds the value byte by byte, lowest address first, so narrow and unaligned reads work. A
// 2-byte read at offset 0x42 takes bits 16 to 31 of the register at 0x40.
uint32_t CrbModel::MmioRead(uint64_t offset, unsigned width) {
  Update();
  if (faults_.registers_all_ones || vanished_) {
    return 0xFFFFFFFFu;
  }
  // StatusReadTooSoon stands first so that it is called for a status read whether or not the fault
  // is on; swapping the operands would skip it while the fault is off.
  if (StatusReadTooSoon(offset, width) && faults_.sts_polled_too_fast) {
    return 0xFFFFFFFFu;
  }
  uint32_t value = 0;
  for (unsigned i = 0; i < width; ++i) {
    const uint64_t at = offset + i;
    uint8_t byte = 0;
    if (at >= regs::kDataBuffer) {
      if (!buffer_usable()) {
        byte = 0xFF;
      } else if (at - regs::kDataBuffer < buffer_.size()) {
        byte = buffer_[at - regs::kDataBuffer];
        // Called after the byte has been fetched, so the read that completes the size field still
        // returns the old size.
        ChangeSizeAfterHeaderRead(at - regs::kDataBuffer);
      }
    } else {
      byte = static_cast<uint8_t>(ReadRegister(at & ~3ull) >> (8 * (at & 3)));
    }
    value |= static_cast<uint32_t>(byte) << (8 * i);
  }
  return value;
}

void CrbModel::MmioWrite(uint64_t offset, unsigned width, uint32_t value) {
  Update();
  if (faults_.registers_all_ones || vanished_) {
    return;
  }
  if (offset >= regs::kDataBuffer) {
    if (!buffer_usable()) {
      // Counts once per access, whatever its width.
      ++dropped_buffer_writes_;
      return;
    }
    for (unsigned i = 0; i < width; ++i) {
      const uint64_t at = offset + i - regs::kDataBuffer;
      if (at < buffer_.size()) {
        buffer_[at] = static_cast<uint8_t>(value >> (8 * i));
        // Checked for each byte, so a wide write that carries the command's last byte triggers the
        // fault too. The remaining bytes of that access are still stored, because buffer_usable
        // was tested before the loop.
        AfterBufferWrite(at);
      }
    }
    return;
  }
  // Moves the bytes into their place within the aligned register. A 1-byte write of 0x01 at offset
  // 0x41 becomes value 0x100 with mask 0xFF00 for the register at 0x40. Width 4 has its own case
  // because shifting a 32-bit value by 32 is undefined.
  const unsigned shift = 8 * static_cast<unsigned>(offset & 3);
  const uint32_t width_mask = width >= 4 ? 0xFFFFFFFFu : ((1u << (8 * width)) - 1);
  WriteRegister(offset & ~3ull, value << shift, width_mask << shift);
  // A second pass lets a request with no delay take effect before the write returns.
  Update();
}

// Expects value and mask already shifted into register position; bits outside the mask are cleared
// first, so a narrow write cannot trigger a request bit it did not cover.
void CrbModel::WriteRegister(uint64_t offset, uint32_t value, uint32_t mask) {
  const uint64_t now = clock_.now_ps();
  value &= mask;
  switch (offset) {
    case regs::kLocCtrl:
      // Handled before the request bits, so a write with both gives the locality up and then asks
      // for it anew.
      if ((value & regs::kLocCtrlRelinquish) != 0) {
        locality_assigned_ = false;
        grant_pending_ = false;
      }
      // A request while the locality is held or already pending does nothing, so repeated writes
      // do not postpone the grant.
      if ((value & (regs::kLocCtrlRequestAccess | regs::kLocCtrlSeize)) != 0 &&
          !locality_assigned_ && !grant_pending_) {
        grant_pending_ = true;
        grant_at_ps_ = now + config_.grant_ps;
      }
      break;
    case regs::kCtrlReq:
      // Requests count only from the locality that holds the interface.
      if (!locality_assigned_) {
        break;
      }
      // Writing a request again while it is pending does not restart it.
      if ((value & regs::kCtrlReqCmdReady) != 0 && !ready_pending_) {
        ready_pending_ = true;
        ready_at_ps_ = now + config_.ready_ps;
      }
      if ((value & regs::kCtrlReqGoIdle) != 0 && !idle_pending_) {
        idle_pending_ = true;
        idle_at_ps_ = now + config_.idle_ps;
      }
      break;
    case regs::kCtrlCancel:
      cancel_ = Merge(cancel_, value, mask) & 1u;
      break;
    case regs::kCtrlStart:
      // The TPM takes a command only when out of idle and not already busy.
      if ((value & regs::kCtrlStartCommand) != 0 && locality_assigned_ && !start_ &&
          (state_ == State::kReady || state_ == State::kCompleted)) {
        Start();
      }
      break;
    case regs::kIntEnable:
      int_enable_ = Merge(int_enable_, value, mask);
      break;
    case regs::kCmdSize:
      cmd_size_ = Merge(cmd_size_, value, mask);
      break;
    case regs::kCmdLowAddress:
      cmd_low_ = Merge(cmd_low_, value, mask);
      break;
    case regs::kCmdHighAddress:
      cmd_high_ = Merge(cmd_high_, value, mask);
      break;
    case regs::kRspSize:
      rsp_size_ = Merge(rsp_size_, value, mask);
      break;
    case regs::kRspLowAddress:
      rsp_low_ = Merge(rsp_low_, value, mask);
      break;
    case regs::kRspHighAddress:
      rsp_high_ = Merge(rsp_high_, value, mask);
      break;
    default:
      break;  // read-only or reserved
  }
}

bool CrbModel::StatusReadTooSoon(uint64_t offset, unsigned width) {
  // Passes on any read that overlaps the register's four bytes: one byte at its last offset
  // counts, four bytes ending just before it do not.
  if (offset + width <= regs::kCtrlSts || offset >= regs::kCtrlSts + 4) {
    return false;
  }
  return sts_reads_.ReadTooSoon(clock_.now_ps(), config_.min_sts_poll_interval_ps);
}

// Expects the index of the byte just stored. Once the header is in, its size field tells which
// byte is the command's last: for a 12-byte command at offset 0, bytes 0 to 8 return early, 9 and
// 10 do not match, and 11 takes the locality away. WriteRegister then ignores START until the
// locality is granted again.
void CrbModel::AfterBufferWrite(size_t buffer_offset) {
  if (!faults_.locality_lost_before_start || !locality_assigned_ || cmd_high_ != 0) {
    return;
  }
  const std::optional<size_t> at = BufferOffset(cmd_low_, zulfacts::tpm::kHeaderSize);
  if (!at || buffer_offset < *at + zulfacts::tpm::kHeaderSize - 1) {
    return;  // no whole header yet
  }
  const std::span<const uint8_t> header(buffer_.data() + *at, zulfacts::tpm::kHeaderSize);
  const uint32_t claimed = TpmSize(header);
  if (claimed >= zulfacts::tpm::kHeaderSize && buffer_offset == *at + claimed - 1) {
    locality_assigned_ = false;  // another locality has taken the interface
    grant_pending_ = false;
  }
}

void CrbModel::ChangeSizeAfterHeaderRead(size_t buffer_offset) {
  // The last byte of the size field (header bytes 2 to 5) has been read:
  // from the next read on the field tells another size.
  std::optional<size_t> at = BufferOffset(rsp_low_, zulfacts::tpm::kHeaderSize);
  // For a response at offset 0 this fires on byte 5. The completed state keeps reads before the
  // response arrives from triggering it, and size_changed_ limits it to once per command until
  // Start clears it.
  if (!faults_.response_size_changes || size_changed_ || state_ != State::kCompleted ||
      !at || buffer_offset != *at + zulfacts::tpm::kHeaderSizeOffset + 3) {
    return;
  }
  size_changed_ = true;
  std::vector<uint8_t> field(zulfacts::tpm::kHeaderSize, 0);
  PutBigEndian32(field, zulfacts::tpm::kHeaderSizeOffset, crb::kChangedResponseSize);
  // Only the four size bytes are copied, so the tag and response code around them stay as the
  // engine gave them.
  std::copy_n(field.begin() + zulfacts::tpm::kHeaderSizeOffset, 4,
              buffer_.begin() + static_cast<long>(*at + zulfacts::tpm::kHeaderSizeOffset));
}

// Runs the command in the engine immediately and keeps the result in response_; what the bus sees
// is delayed until start_done_ps_, when Update calls Complete.
void CrbModel::Start() {
  ++starts_;
  start_ = true;
  size_changed_ = false;
  state_ = State::kExecuting;
  if (faults_.vanish_after_start) {
    // The command still goes to the engine below, so the TPM's own state can change although the
    // bus shows nothing more of it.
    vanished_ = true;
  }
  // The TPM takes as many bytes as the command's header claims, within the
  // command buffer; a buffer outside the data buffer yields no command at all.
  std::span<const uint8_t> command;
  std::optional<size_t> at = BufferOffset(cmd_low_, zulfacts::tpm::kHeaderSize);
  if (cmd_high_ == 0 && at) {
    std::span<const uint8_t> available(buffer_.data() + *at,
                                       std::min<size_t>(cmd_size_, buffer_.size() - *at));
    size_t claimed = TpmSize(available.subspan(0, std::min<size_t>(zulfacts::tpm::kHeaderSize, available.size())));
    // With a 3968-byte command buffer at offset 0, a claim of 12 passes 12 bytes on, and a claim
    // of 5000 is cut to 3968.
    command = available.subspan(0, std::min(claimed, available.size()));
  }
  // Submitted even when command is empty, so the engine decides what answers a missing command.
  TpmExecution execution = engine_.Submit(command, 0);
  response_ = std::move(execution.response);
  start_done_ps_ = clock_.now_ps() + execution.execution_ps;
}

void CrbModel::Complete() {
  start_ = false;
  state_ = State::kCompleted;
  std::vector<uint8_t> response = std::move(response_);
  response_.clear();

  // The first fault in this chain wins when several are set; the tag fault is separate and
  // combines with any of them.
  std::optional<uint32_t> claimed;
  if (faults_.response_size_below_header) {
    claimed = 9;
  } else if (faults_.response_size_at_limit) {
    claimed = rsp_size_;
  } else if (faults_.response_size_over_limit) {
    claimed = rsp_size_ + 1;
  } else if (faults_.response_size_over_capacity) {
    claimed = config_.caller_capacity + 1;
  }
  // A response shorter than a header, even an empty one, is padded with zeros so that the tag and
  // size writes below stay in range.
  if ((claimed || faults_.response_tag_c4) && response.size() < zulfacts::tpm::kHeaderSize) {
    response.resize(zulfacts::tpm::kHeaderSize, 0);
  }
  if (faults_.response_tag_c4) {
    response[0] = static_cast<uint8_t>(zulfacts::tpm::kTpm12ResponseCommand >> 8);
    response[1] = static_cast<uint8_t>(zulfacts::tpm::kTpm12ResponseCommand);
  }
  if (claimed) {
    PutBigEndian32(response, 2, *claimed);
    // Only grows the response: a claim of 9 leaves the real bytes in place behind the false size.
    if (response.size() < *claimed) {
      response.resize(*claimed, 0);  // the lie is backed by bytes where the buffer allows
    }
  }

  std::optional<size_t> at = BufferOffset(rsp_low_, 0);
  if (rsp_high_ != 0 || !at) {
    // START has already cleared by now, so the driver sees a finished command while the buffer
    // keeps its former contents.
    return;  // written where this model keeps no memory
  }
  // Limits the copy to the smaller of the response size register and the space left in the buffer.
  // A response claiming rsp_size_ + 1 bytes therefore has at most rsp_size_ of them stored.
  const size_t room = std::min<size_t>(rsp_size_, buffer_.size() - *at);
  std::copy_n(response.begin(), std::min(room, response.size()), buffer_.begin() + *at);
}

}  // namespace zulsim
