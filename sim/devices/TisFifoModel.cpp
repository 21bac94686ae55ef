/*
 * Answers a TPM's FIFO registers byte by byte against a virtual clock. MmioRead and MmioWrite
 * count the access, apply the vanish faults, call Advance once, and then work through ReadByte or
 * WriteByte. Delays are stored as deadlines in picoseconds, and a due transition takes effect only
 * when Advance next runs, so state() can lag the clock between accesses. WriteFifo gathers the
 * command, Go hands it whole to the engine, and ReadFifo gives the response out. Faults are tested
 * where they act, so a knob can be switched in mid-run.
 */
#include "sim/devices/TisFifoModel.h"

#include <algorithm>

#include "facts/PlatformFacts.h"

namespace zulsim {

namespace {

using namespace zulfacts::fifo;
constexpr uint64_t kInterfaceId = zulfacts::interface_id::kOffset;

// No interrupts; dynamic burst count; 64-byte transfers; interface version
// 1.3 for TPM 2.0 (011b) or 1.3 (010b).
constexpr uint32_t kIntfCapabilityTpm20 = 0x30000600;
constexpr uint32_t kIntfCapabilityTpm12 = 0x20000600;

// The size field can be parsed only once this many bytes are in: a 2-byte tag and a 4-byte size
// make 6.
constexpr size_t kHeaderSizeEnd = zulfacts::tpm::kHeaderSizeOffset + 4;  // tag and size field

bool InRange(uint64_t offset, uint64_t base, uint64_t length) {
  return offset >= base && offset < base + length;
}

// Index 0 is the lowest byte, so ByteOf(0x30000600, 1) is 0x06. The index must stay below 4, since
// a shift by 32 or more is undefined.
uint8_t ByteOf(uint32_t value, uint64_t index) {
  return static_cast<uint8_t>(value >> (8 * index));
}

// The caller must have the tag and size field in the command already; CommandComplete tests for
// that first.
uint32_t CommandSize(const std::vector<uint8_t> &command) {
  return TpmSize(std::span<const uint8_t>(command.data(), command.size()));
}

// Each knob sets or clears one field of the faults.
template <bool TisFifoFaults::*Field>
void SetFlag(FaultTargets &targets, bool on) {
  targets.fifo->faults().*Field = on;
}

// Both fixed-burst setters write one field: the last call decides, and switching either off brings
// the real count back.
void SetFixedBurst1(FaultTargets &targets, bool on) { targets.fifo->faults().fixed_burst = on ? 1 : 0; }
void SetFixedBurst8(FaultTargets &targets, bool on) { targets.fifo->faults().fixed_burst = on ? 8 : 0; }
// A TPM response header has 10 bytes, so 6 leave the tag and size but no response code.
void SetShortResponse(FaultTargets &targets, bool on) {
  targets.fifo->faults().short_response = on ? 6 : 0;
}
// Off is nullopt, not 0: a threshold of 0 is met by the very next access. Switching off does not
// bring back a TPM that has vanished; that takes Reset().
void SetVanish(FaultTargets &targets, bool on) {
  targets.fifo->faults().vanish_after_accesses = on ? std::optional<uint64_t>(0) : std::nullopt;
}

constexpr FaultKnob kKnobs[] = {
    {"fifo.locality-never-granted", "requestUse is never answered with activeLocality",
     kFifoScope, SetFlag<&TisFifoFaults::locality_never_granted>},
    {"fifo.sts-valid-never", "TPM_STS.stsValid never reads 1", kFifoScope,
     SetFlag<&TisFifoFaults::sts_valid_never>},
    {"fifo.command-ready-never", "writing commandReady never brings the TPM to Ready",
     kFifoScope, SetFlag<&TisFifoFaults::command_ready_never>},
    {"fifo.burst-stuck-send", "burstCount reads 0 while the TPM takes a command", kFifoScope,
     SetFlag<&TisFifoFaults::burst_stuck_send>},
    {"fifo.burst-stuck-read", "burstCount reads 0 while the TPM holds a response", kFifoScope,
     SetFlag<&TisFifoFaults::burst_stuck_read>},
    {"fifo.burst-fixed-1", "burstCount always reads 1 when bytes can move", kFifoScope,
     SetFixedBurst1},
    {"fifo.burst-fixed-8", "burstCount always reads 8 when bytes can move", kFifoScope,
     SetFixedBurst8},
    {"fifo.expect-clear-early", "Expect clears one byte before the command's end", kFifoScope,
     SetFlag<&TisFifoFaults::expect_clear_early>},
    {"fifo.expect-stuck-set", "Expect still reads 1 after the command's last byte", kFifoScope,
     SetFlag<&TisFifoFaults::expect_stuck_set>},
    {"fifo.data-avail-never", "the command runs but dataAvail never rises", kFifoScope,
     SetFlag<&TisFifoFaults::data_avail_never>},
    {"fifo.data-avail-stuck", "dataAvail never clears: a response longer than any buffer",
     kFifoScope, SetFlag<&TisFifoFaults::data_avail_stuck>},
    {"fifo.response-short", "every response is cut to 6 bytes, shorter than its header",
     kFifoScope, SetShortResponse},
    {"fifo.relinquish-ignored", "the locality stays active after it is relinquished",
     kFifoScope, SetFlag<&TisFifoFaults::relinquish_ignored>},
    {"fifo.vanish", "every register reads 0xFF from the first access on", kFifoScope,
     SetVanish},
    {"fifo.vanish-on-go", "every register reads 0xFF from the tpmGo write on", kFifoScope,
     SetFlag<&TisFifoFaults::vanish_on_go>},
    {"fifo.locality-lost-before-go",
     "locality 0 loses activeLocality once the command's last byte is written, before tpmGo",
     kFifoScope, SetFlag<&TisFifoFaults::locality_lost_before_go>},
    {"fifo.sts-polled-too-fast",
     "TPM_STS reads 0xFF when read again within the timing profile's minimum poll interval",
     kFifoScope, SetFlag<&TisFifoFaults::sts_polled_too_fast>},
};

}  // namespace

const NameTable<TisState> &TisStateNames() {
  static constexpr Named<TisState> kStates[] = {
      {TisState::kIdle, "Idle", "no command under way"},
      {TisState::kReady, "Ready", "commandReady: the TPM takes a command"},
      {TisState::kReception, "Reception", "command bytes arriving"},
      {TisState::kExecution, "Execution", "tpmGo written, the TPM executes"},
      {TisState::kCompletion, "Completion", "the response waits to be read"},
  };
  static constexpr NameTable<TisState> table(kStates);
  return table;
}

std::span<const FaultKnob> TisFifoModel::FaultKnobs() { return kKnobs; }

TisFifoModel::TisFifoModel(VirtualClock &clock, TpmEngine &engine)
    : clock_(clock), engine_(engine) {}

// The totals of executed commands, dropped bytes and burst overruns run on across a reset. Old
// deadlines may stay, because each is looked at only while its pending flag or state is set.
void TisFifoModel::Reset() {
  ToIdle();
  active_ = false;
  release_pending_ = false;
  requested_ = false;
  seized_ = false;
  vanished_ = false;
  int_enable_ = 0;
  int_vector_ = 0;
  // Restarts the count for vanish_after_accesses: a threshold of 5 gives five answered accesses
  // after each reset, and the sixth vanishes.
  accesses_ = 0;
  sts_reads_.Reset();
}

// Does nothing unless the locality is active. No request is pending while it is, so software must
// write requestUse again to get it back.
void TisFifoModel::Seize() {
  if (active_) {
    active_ = false;
    release_pending_ = false;
    seized_ = true;
    ToIdle();
  }
}

void TisFifoModel::Relinquish() {
  release_pending_ = false;
  active_ = false;
  ToIdle();
}

// Runs once per byte, before the state is checked, so bytes that are later dropped count too.
// After a reported count of 2, a 4-byte access adds two overruns.
void TisFifoModel::CountBurstByte() {
  if (burst_left_ == 0) {
    ++burst_overruns_;
  } else {
    --burst_left_;
  }
}

// A zero settled_at_ps_ lies in the past, so the status counts as settled at once and no old
// Expect or dataAvail is shown.
void TisFifoModel::ToIdle() {
  burst_left_ = 0;
  state_ = TisState::kIdle;
  ready_pending_ = false;
  command_.clear();
  response_.clear();
  read_pos_ = 0;
  fifo_empty_at_ps_ = 0;
  settled_at_ps_ = 0;
  stale_reads_left_ = 0;
}

// Call this before changing state_ or command_, since it records what the bits show now. At the
// first command byte the state is still Ready, so without faults Expect goes on reading 0 while
// settling.
void TisFifoModel::BeginSettling() {
  const uint64_t now = clock_.now_ps();
  // Writes while settling keep the values from before the first of them.
  if (now >= settled_at_ps_) {
    shown_expect_ = Expect();
    shown_data_avail_ = DataAvail();
  }
  // Each write starts the window afresh: at the default 200 us, writes at 0 and 50 us give
  // stsValid at 250 us, with the bits shown until then taken at 0.
  settled_at_ps_ = now + settings_.sts_valid_settle_ps;
  stale_reads_left_ = settings_.stale_valid_reads;
}

// Time-driven transitions, brought up to date before every access.
void TisFifoModel::Advance() {
  const uint64_t now = clock_.now_ps();
  // The release comes first because it ends in ToIdle, which cancels a pending Ready and drops a
  // running command. Those due at the same moment therefore do not happen.
  if (release_pending_ && now >= release_at_ps_) {
    Relinquish();
  }
  // Under the fault the request stays pending, so the first access after the fault is cleared can
  // grant it.
  if (requested_ && !active_ && !faults_.locality_never_granted && now >= grant_at_ps_) {
    requested_ = false;
    active_ = true;
  }
  if (state_ == TisState::kIdle && ready_pending_ && now >= ready_at_ps_) {
    ready_pending_ = false;
    state_ = TisState::kReady;
  }
  if (state_ == TisState::kExecution && !faults_.data_avail_never && now >= done_at_ps_) {
    state_ = TisState::kCompletion;
  }
}

uint32_t TisFifoModel::MmioRead(uint64_t offset, unsigned width) {
  // Compared before the count goes up, so that a threshold of 0 already hits the first access.
  if (faults_.vanish_after_accesses && accesses_ >= *faults_.vanish_after_accesses) {
    vanished_ = true;
  }
  ++accesses_;
  if (vanished_) {
    return 0xFFFFFFFFu;
  }
  Advance();
  uint32_t value = 0;
  // Builds the value with the lowest offset in the lowest byte. The bytes are read in rising
  // order, and reading some of them changes state. The width must not exceed 4.
  for (unsigned index = 0; index < width; ++index) {
    value |= static_cast<uint32_t>(ReadByte(offset + index)) << (8 * index);
  }
  return value;
}

void TisFifoModel::MmioWrite(uint64_t offset, unsigned width, uint32_t value) {
  if (faults_.vanish_after_accesses && accesses_ >= *faults_.vanish_after_accesses) {
    vanished_ = true;
  }
  ++accesses_;
  if (vanished_) {
    return;
  }
  Advance();
  // Tested again for each byte, because a tpmGo in an earlier byte of the same write can make the
  // TPM vanish.
  for (unsigned index = 0; index < width && !vanished_; ++index) {
    WriteByte(offset + index, ByteOf(value, index));
  }
}

uint8_t TisFifoModel::ReadByte(uint64_t offset) {
  if (offset == kAccess) {
    return AccessValue();
  }
  if (InRange(offset, kInterfaceId, 4)) {
    return ByteOf(settings_.interface_id, offset - kInterfaceId);
  }
  if (InRange(offset, kIntfCapability, 4)) {
    const uint32_t capability = engine_.family() == TpmFamily::kTpm20 ? kIntfCapabilityTpm20
                                                                       : kIntfCapabilityTpm12;
    return ByteOf(capability, offset - kIntfCapability);
  }
  if (InRange(offset, kDidVid, 4)) {
    return ByteOf(settings_.did_vid, offset - kDidVid);
  }
  if (offset == kRid) {
    return settings_.rid;
  }
  // The rest belongs to the active locality only.
  if (!active_) {
    return 0xFF;
  }
  if (offset == kSts) {
    // Asked whether or not the fault is on, so sts_reads_ sees every read that gets here. An
    // answer of 0xFF returns before StatusValue and so uses up no stale read.
    const bool too_soon =
        sts_reads_.ReadTooSoon(clock_.now_ps(), settings_.min_sts_poll_interval_ps);
    if (too_soon && faults_.sts_polled_too_fast) {
      return 0xFF;
    }
    return StatusValue();
  }
  if (offset == kBurstCountLow) {
    const uint16_t count = BurstCount();
    // Keeps the full 16-bit count although only its low byte is returned. Reading the high byte
    // leaves the allowance alone.
    burst_left_ = count;
    return static_cast<uint8_t>(count);
  }
  if (offset == kBurstCountHigh) {
    return static_cast<uint8_t>(BurstCount() >> 8);
  }
  if (offset == kStsHigh) {
    return engine_.family() == TpmFamily::kTpm20 ? kStsHighFamilyTpm20 : 0;
  }
  // Any offset in either window takes the next response byte, so a 4-byte read takes four in
  // order.
  if (InRange(offset, kDataFifo, 4) || InRange(offset, kXDataFifo, 4)) {
    CountBurstByte();
    return ReadFifo();
  }
  if (InRange(offset, kIntEnable, 4)) {
    return ByteOf(int_enable_, offset - kIntEnable);
  }
  if (offset == kIntVector) {
    return int_vector_;
  }
  if (InRange(offset, kIntStatus, 4)) {
    return 0;
  }
  return 0xFF;
}

void TisFifoModel::WriteByte(uint64_t offset, uint8_t value) {
  // Handled ahead of the active check, or an inactive locality could never ask for use.
  if (offset == kAccess) {
    WriteAccess(value);
    return;
  }
  if (!active_) {
    return;
  }
  if (offset == kSts) {
    WriteStatus(value);
  } else if (InRange(offset, kDataFifo, 4) || InRange(offset, kXDataFifo, 4)) {
    CountBurstByte();
    WriteFifo(value);
  } else if (InRange(offset, kIntEnable, 4)) {
    // Replaces one byte of the register and keeps the other three: at offset 3 the shift is 24,
    // which touches bits 24 to 31 only.
    const unsigned shift = static_cast<unsigned>(8 * (offset - kIntEnable));
    int_enable_ = (int_enable_ & ~(0xFFu << shift)) | (static_cast<uint32_t>(value) << shift);
  } else if (offset == kIntVector) {
    int_vector_ = value & 0x0F;
  }
  // burstCount, the identifiers and the capability register are read-only;
  // commandCancel and resetEstablishmentBit belong to higher localities.
}

uint8_t TisFifoModel::AccessValue() const {
  uint8_t value = kAccessValid;
  if (settings_.tpm_establishment) {
    value |= kAccessEstablishment;
  }
  if (requested_ && !active_) {
    value |= kAccessRequestUse;
  }
  if (seized_) {
    value |= kAccessBeenSeized;
  }
  if (active_) {
    value |= kAccessActiveLocality;
  }
  return value;
}

// The relinquish bit is handled before requestUse. When one write carries both on an active
// locality, a zero relinquish delay releases it and then requests it anew; with a longer delay it
// is still active, and the request is ignored.
void TisFifoModel::WriteAccess(uint8_t value) {
  if ((value & kAccessBeenSeized) != 0) {
    seized_ = false;
  }
  if ((value & kAccessActiveLocality) != 0) {
    requested_ = false;
    // A second relinquish while one is pending does not move the deadline.
    if (active_ && !faults_.relinquish_ignored && !release_pending_) {
      release_pending_ = true;
      release_at_ps_ = clock_.now_ps() + settings_.relinquish_delay_ps;
      // Applies a zero delay at once, so the accessors and the remaining bytes of a wider write
      // see the new state.
      Advance();
    }
  }
  if ((value & kAccessRequestUse) != 0 && !active_) {
    requested_ = true;
    // Repeating requestUse before the grant moves the deadline: with a delay of 10, requests at 0
    // and 4 are granted at 14.
    grant_at_ps_ = clock_.now_ps() + settings_.grant_delay_ps;
    Advance();
  }
}

// Not const, because a read can use up a stale read. While settling, the old bits show without
// stsValid and the stale count is untouched. With stale_valid_reads at 1, the first settled read
// still shows the old bits and the second the live ones.
uint8_t TisFifoModel::StatusValue() {
  uint8_t value = 0;
  const bool valid = clock_.now_ps() >= settled_at_ps_;
  bool stale = !valid;
  if (valid && stale_reads_left_ > 0) {
    --stale_reads_left_;
    stale = true;
  }
  if (valid && !faults_.sts_valid_never) {
    value |= kStsValid;
  }
  // Comes from the live state even while Expect and dataAvail are held back.
  if (state_ == TisState::kReady) {
    value |= kStsCommandReady;
  }
  if (stale ? shown_data_avail_ : DataAvail()) {
    value |= kStsDataAvail;
  }
  if (stale ? shown_expect_ : Expect()) {
    value |= kStsExpect;
  }
  if (engine_.family() == TpmFamily::kTpm20) {
    value |= kStsSelfTestDone;
  }
  return value;
}

void TisFifoModel::WriteStatus(uint8_t value) {
  if ((value & kStsCommandReady) != 0) {
    switch (state_) {
      case TisState::kIdle:
        if (!faults_.command_ready_never && !ready_pending_) {
          ready_pending_ = true;
          ready_at_ps_ = clock_.now_ps() + settings_.command_ready_delay_ps;
          Advance();
        }
        break;
      case TisState::kReady:
        break;
      case TisState::kReception:
      case TisState::kExecution:
      case TisState::kCompletion:
        // Aborts what was under way; a further commandReady brings Ready.
        ToIdle();
        break;
    }
  }
  // A tpmGo before the command is complete is ignored. So is one written together with
  // commandReady, as that has already moved Reception to Idle.
  if ((value & kStsGo) != 0 && state_ == TisState::kReception && CommandComplete()) {
    Go();
  }
  // Rewinding is enough, since response_ stays whole until ToIdle clears it.
  if ((value & kStsResponseRetry) != 0 && state_ == TisState::kCompletion) {
    read_pos_ = 0;
  }
}

void TisFifoModel::Go() {
  if (faults_.vanish_on_go) {
    vanished_ = true;
    return;
  }
  // Must precede the change to Execution, so that the bits held back are those of the finished
  // command.
  BeginSettling();
  burst_left_ = 0;  // the count reported was for the command's bytes
  // The engine runs to its end here and the response is stored at once; only the move to
  // Completion waits for virtual time.
  TpmExecution execution =
      engine_.Submit(std::span<const uint8_t>(command_.data(), command_.size()), 0);
  ++commands_executed_;
  response_ = std::move(execution.response);
  if (faults_.short_response != 0 && response_.size() > faults_.short_response) {
    response_.resize(faults_.short_response);
  }
  read_pos_ = 0;
  done_at_ps_ = clock_.now_ps() + execution.execution_ps + settings_.extra_execution_ps;
  state_ = TisState::kExecution;
  Advance();
}

// For a size field of 12 this turns true at 12 bytes, or at 11 with expect_clear_early, and Go
// then submits only those 11. A size below 6 is complete as soon as the size field is in. The test
// for zero keeps the unsigned value from wrapping.
bool TisFifoModel::CommandComplete() const {
  if (command_.size() >= settings_.command_buffer_size) {
    return true;  // the TPM cannot take more
  }
  if (command_.size() < kHeaderSizeEnd) {
    return false;
  }
  uint64_t expected = CommandSize(command_);
  if (faults_.expect_clear_early && expected > 0) {
    --expected;
  }
  return command_.size() >= expected;
}

bool TisFifoModel::Expect() const {
  if (faults_.expect_stuck_set) {
    return state_ == TisState::kReady || state_ == TisState::kReception;
  }
  return state_ == TisState::kReception && !CommandComplete();
}

bool TisFifoModel::DataAvail() const {
  if (state_ != TisState::kCompletion) {
    return false;
  }
  return faults_.data_avail_stuck || read_pos_ < response_.size();
}

// No byte count is kept: the level is the time left until empty, divided by the time per byte and
// rounded up. With 1000 ps per byte and 2500 ps left, 3 bytes remain.
size_t TisFifoModel::FifoLevel() const {
  const uint64_t now = clock_.now_ps();
  const uint64_t drain = settings_.fifo_drain_ps_per_byte;
  if (drain == 0 || fifo_empty_at_ps_ <= now) {
    return 0;
  }
  return static_cast<size_t>((fifo_empty_at_ps_ - now + drain - 1) / drain);
}

uint16_t TisFifoModel::BurstCount() const {
  size_t count = 0;
  switch (state_) {
    case TisState::kReady:
    case TisState::kReception: {
      if (faults_.burst_stuck_send) {
        return 0;
      }
      const size_t depth = settings_.fifo_depth;
      // Bytes written past the reported count can push the level above the depth; the cap keeps
      // the subtraction below from wrapping.
      const size_t level = std::min(FifoLevel(), depth);
      const size_t buffer_room = command_.size() < settings_.command_buffer_size
                                     ? settings_.command_buffer_size - command_.size()
                                     : 0;
      // The smaller room wins: a depth of 64 holding 3 bytes offers 61, but only 10 if the command
      // buffer has 10 left.
      count = std::min(depth - level, buffer_room);
      break;
    }
    case TisState::kCompletion: {
      if (faults_.burst_stuck_read) {
        return 0;
      }
      const size_t remaining = faults_.data_avail_stuck
                                   ? settings_.fifo_depth
                                   : response_.size() - std::min(read_pos_, response_.size());
      count = std::min<size_t>(settings_.fifo_depth, remaining);
      break;
    }
    case TisState::kIdle:
    case TisState::kExecution:
      return 0;
  }
  // A real count of 0 stays 0. Otherwise the fixed value replaces it even when fewer bytes remain,
  // so 3 left can read as 8.
  if (count != 0 && faults_.fixed_burst != 0) {
    return faults_.fixed_burst;
  }
  return static_cast<uint16_t>(std::min<size_t>(count, 0xFFFF));
}

// Reading the last byte does not leave Completion, so responseRetry still works until commandReady
// ends it.
uint8_t TisFifoModel::ReadFifo() {
  if (state_ != TisState::kCompletion) {
    return 0xFF;
  }
  if (read_pos_ < response_.size()) {
    return response_[read_pos_++];
  }
  // An empty FIFO reads 0xFF, also while a stuck dataAvail claims more.
  return 0xFF;
}

void TisFifoModel::WriteFifo(uint8_t value) {
  // The byte that starts Reception is also stored, as control runs on to the push below.
  if (state_ == TisState::kReady) {
    BeginSettling();
    state_ = TisState::kReception;
  } else if (state_ == TisState::kReception && !CommandComplete()) {
    // Surplus bytes after a complete command skip this, so they do not hold stsValid low.
    BeginSettling();
  }
  if (state_ != TisState::kReception || CommandComplete()) {
    ++dropped_bytes_;
    return;
  }
  command_.push_back(value);
  if (settings_.fifo_drain_ps_per_byte != 0) {
    // Each byte drains after the one before it, or from now if the FIFO is empty. At 1000 ps per
    // byte, two bytes written at 5000 give 6000, then 7000.
    fifo_empty_at_ps_ =
        std::max(fifo_empty_at_ps_, clock_.now_ps()) + settings_.fifo_drain_ps_per_byte;
  }
  if (faults_.locality_lost_before_go && CommandComplete()) {
    Seize();  // the command is dropped with the locality
  }
}

}  // namespace zulsim
