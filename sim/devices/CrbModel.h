// The TPM's locality-0 register window as a Command Response Buffer (CRB)
// interface, after the TCG PC Client Platform TPM Profile: locality state and
// control, the cmdReady/goIdle request register, the status register, START,
// the command and response buffer registers, the data buffer at 0x80 and the
// interface identifier. Commands go to a TpmEngine; START stays set for the
// engine's execution time in virtual time. Map it with
//   platform.bus().MapMmio(kTpmWindowBase, kTpmWindowSize, &model);
#ifndef ZULSIM_CRBMODEL_H_
#define ZULSIM_CRBMODEL_H_

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "facts/PlatformFacts.h"
#include "sim/Bus.h"
#include "sim/faults/FaultKnob.h"
#include "sim/engines/TpmEngine.h"
#include "sim/VirtualCpu.h"
#include "sim/devices/StatusPollSpacing.h"

namespace zulsim {

// This model's buffer sizes: QEMU's tpm-crb, and a small one.
namespace crb {
// What the response size field reads once the header has been read, with the
// crb.response-size-changes knob on.
inline constexpr uint32_t kChangedResponseSize = 0x10000;
inline constexpr uint32_t kDataBufferAddress =
    static_cast<uint32_t>(zulfacts::TpmAddress(zulfacts::crb::kDataBuffer));
inline constexpr uint32_t kQemuBufferSize = 0xF80;
inline constexpr uint32_t kSmallBufferSize = 1280;
}  // namespace crb

struct CrbConfig {
  uint32_t buffer_size = crb::kSmallBufferSize;  // bytes of data buffer at 0x80
  // The platform has already pointed both buffer registers at the data
  // buffer and set both sizes to buffer_size; otherwise they reset to 0.
  bool preprogrammed = false;
  bool cap_crb = true;
  bool idle_bypass = false;
  // When set, TPM_CRB_INTF_ID_0 reads exactly this instead of the value built
  // from the capabilities above.
  std::optional<uint32_t> interface_id;
  uint32_t interface_id_high = 0x00011014;  // DID 0x0001, VID 0x1014
  bool establishment = true;                // tpmEstablishment (bit 0 of TPM_LOC_STATE_0)
  uint64_t reg_valid_after_ps = 0;          // tpmRegValidSts reads 0 until then, after reset
  // PTT: firmware before us has left locality 0 assigned; the part may also
  // come out of reset ready instead of idle.
  bool locality_assigned_at_reset = false;
  bool ready_at_reset = false;
  // How long the TPM takes to act on each request (a timing profile,
  // sim/devices/TimingProfile.h, sets them for a boot).
  uint64_t grant_ps = 0;
  uint64_t ready_ps = 0;
  uint64_t idle_ps = 0;
  // The shortest time between two reads of TPM_CRB_CTRL_STS_0 the part
  // answers properly; the sts-polled-too-fast fault acts below it.
  uint64_t min_sts_poll_interval_ps = 0;
  // What "above the caller's capacity" means for the response-size fault.
  uint32_t caller_capacity = 1024;

  // QEMU's tpm-crb: 0xF80-byte buffer pre-programmed at 0xFED40080, no idle
  // bypass, interface identifier 0x00025811.
  static CrbConfig Qemu();
  // Intel PTT: locality 0 already assigned, ready out of reset, no idle bypass.
  static CrbConfig Ptt();
};

// Misbehaviours, each one field; each has a fault knob (CrbModel::FaultKnobs).
struct CrbFaults {
  bool locality_never_granted = false;       // requestAccess never granted: locAssigned stays 0
  bool cmd_ready_stuck = false;              // cmdReady never acknowledged
  bool go_idle_stuck = false;                // goIdle never reaches idle
  bool tpm_sts_set = false;                  // tpmSts (fatal error) reads 1
  bool start_stuck = false;                  // START never clears
  bool cmd_address_zero = false;             // TPM_CRB_CTRL_CMD_LADDR_0 reads 0
  bool rsp_address_zero = false;             // TPM_CRB_CTRL_RSP_ADDR_0 reads 0
  bool response_tag_c4 = false;              // every response carries tag 0x00C4
  bool response_size_below_header = false;   // the response header claims 9 bytes
  bool response_size_at_limit = false;       // ... exactly TPM_CRB_CTRL_RSP_SIZE_0 bytes
  bool response_size_over_limit = false;     // ... TPM_CRB_CTRL_RSP_SIZE_0 + 1 bytes
  bool response_size_over_capacity = false;  // ... one byte more than the caller's buffer
  bool registers_all_ones = false;           // every read all ones, writes dropped
  bool response_size_changes = false;        // the size field changes once the header is read
  bool vanish_after_start = false;           // all ones from the START write on
  bool locality_lost_before_start = false;   // locAssigned drops once the command is in
  bool sts_polled_too_fast = false;          // TPM_CRB_CTRL_STS_0 all ones when polled too fast

  bool operator==(const CrbFaults &) const = default;
};

class CrbModel : public MmioDevice {
 public:
  CrbModel(VirtualClock &clock, TpmEngine &engine, CrbConfig config = {});

  // Every fault knob of the model, in a stable order; they act on faults().
  static std::span<const FaultKnob> FaultKnobs();

  CrbFaults &faults() { return faults_; }

  // Platform reset: registers back to their reset values, the buffer cleared,
  // any command in flight dropped, and TPM_Init to the engine. Faults stay.
  void Reset();

  const CrbConfig &config() const { return config_; }
  uint32_t InterfaceId() const;

  // The device's state as the TPM sees it (tests look; the module cannot).
  bool locality_assigned() const { return locality_assigned_; }
  bool idle() const { return state_ == State::kIdle; }
  bool executing() const { return state_ == State::kExecuting; }
  uint64_t starts() const { return starts_; }
  std::span<const uint8_t> buffer() const { return buffer_; }
  // The data buffer belongs to the locality that holds the interface, and
  // only while the TPM is out of idle; otherwise it reads all ones and
  // writes to it are dropped (counted here).
  bool buffer_usable() const { return locality_assigned_ && state_ != State::kIdle; }
  uint64_t dropped_buffer_writes() const { return dropped_buffer_writes_; }
  bool vanished() const { return vanished_; }

  uint32_t MmioRead(uint64_t offset, unsigned width) override;
  void MmioWrite(uint64_t offset, unsigned width, uint32_t value) override;

 private:
  enum class State { kIdle, kReady, kExecuting, kCompleted };

  void ResetRegisters();
  void Update();
  uint32_t ReadRegister(uint64_t offset) const;
  void WriteRegister(uint64_t offset, uint32_t value, uint32_t mask);
  void Start();
  void Complete();
  void ChangeSizeAfterHeaderRead(size_t buffer_offset);
  // A byte of the data buffer was written: the locality-lost fault acts when
  // it is the last byte of the command its header claims.
  void AfterBufferWrite(size_t buffer_offset);
  // A read touches TPM_CRB_CTRL_STS_0: true when it comes too soon after the
  // previous one for the sts-polled-too-fast fault.
  bool StatusReadTooSoon(uint64_t offset, unsigned width);
  // Offset into the data buffer of a bus address, if the range lies in it.
  std::optional<size_t> BufferOffset(uint32_t address, size_t length) const;

  VirtualClock &clock_;
  TpmEngine &engine_;
  CrbConfig config_;
  CrbFaults faults_;

  State state_ = State::kIdle;
  bool locality_assigned_ = false;
  bool grant_pending_ = false;
  uint64_t grant_at_ps_ = 0;
  bool ready_pending_ = false;
  uint64_t ready_at_ps_ = 0;
  bool idle_pending_ = false;
  uint64_t idle_at_ps_ = 0;
  bool start_ = false;
  uint64_t start_done_ps_ = 0;
  std::vector<uint8_t> response_;
  uint64_t reset_ps_ = 0;
  uint64_t starts_ = 0;
  uint64_t dropped_buffer_writes_ = 0;
  bool vanished_ = false;
  bool size_changed_ = false;  // the response size field has changed once
  StatusPollSpacing sts_reads_;  // the reads of TPM_CRB_CTRL_STS_0

  uint32_t cancel_ = 0;
  uint32_t int_enable_ = 0;
  uint32_t cmd_size_ = 0;
  uint32_t cmd_low_ = 0;
  uint32_t cmd_high_ = 0;
  uint32_t rsp_size_ = 0;
  uint32_t rsp_low_ = 0;
  uint32_t rsp_high_ = 0;
  std::vector<uint8_t> buffer_;
};

}  // namespace zulsim

#endif  // ZULSIM_CRBMODEL_H_
