// A TPM behind the FIFO register set (TCG PC Client TIS 1.3 / PTP FIFO
// interface) at 0xFED40000, locality 0: TPM_ACCESS_0, TPM_STS_0 with its
// burstCount, the data FIFO, the interface identifier and the interface's
// states Idle -> Ready -> Reception -> Execution -> Completion. Commands go to
// a TpmEngine; the time the engine reports passes in virtual time before
// dataAvail rises. Map it with
//   platform.bus().MapMmio(kTpmWindowBase, kTpmWindowSize, &model);
//
// Behaviour follows what the profile prescribes and QEMU's TIS model does:
// TPM_STS, the burst count and the FIFO read all ones while locality 0 is not
// active, and writes to them are dropped; Expect reads 0 in Ready and rises
// with the first command byte; the command is complete when as many bytes as
// its header's size field have arrived; bytes written when the TPM expects
// none are dropped; the FIFO reads 0xFF when it holds no response byte.
// After each FIFO write and after tpmGo, stsValid reads 0 for a while (the
// TPM is updating Expect and dataAvail); meanwhile both bits still show what
// they showed before. A part may also be set to show the old Expect and
// dataAvail on the first read that has stsValid again.
//
// burstCount is what the TPM can move without wait states: the model counts
// every data-FIFO byte accessed past the count it last reported (a read of
// its low byte), where a real part would insert wait states or lose the
// byte; tpmGo, commandReady and a relinquish start the count again from 0.
#ifndef ZULSIM_TISFIFOMODEL_H_
#define ZULSIM_TISFIFOMODEL_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "facts/PlatformFacts.h"
#include "sim/Bus.h"
#include "sim/Names.h"
#include "sim/faults/FaultKnob.h"
#include "sim/engines/TpmEngine.h"
#include "sim/VirtualCpu.h"
#include "sim/devices/StatusPollSpacing.h"

namespace zulsim {

// TPM_INTERFACE_ID_0 values: a PTP FIFO, and what a TIS 1.3 part answers
// (no identifier register).
inline constexpr uint32_t kPtpFifoInterfaceId = zulfacts::interface_id::kPtpFifo;
inline constexpr uint32_t kTis13InterfaceId = zulfacts::interface_id::kAllOnes;

enum class TisState { kIdle, kReady, kReception, kExecution, kCompletion };
const NameTable<TisState> &TisStateNames();

// Misbehaviours, each one field; each has a fault knob (TisFifoModel::FaultKnobs).
struct TisFifoFaults {
  bool locality_never_granted = false;  // requestUse stays pending for ever
  bool sts_valid_never = false;         // TPM_STS bit 7 never reads 1
  bool command_ready_never = false;     // commandReady written, Ready never reached
  bool burst_stuck_send = false;        // burstCount 0 while the TPM takes a command
  bool burst_stuck_read = false;        // burstCount 0 while it holds a response
  uint16_t fixed_burst = 0;             // non-zero: reported instead of the real count
  bool expect_clear_early = false;      // Expect drops one byte before the command's end
  bool expect_stuck_set = false;        // Expect reads 1 from Ready on, after the last byte too
  bool data_avail_never = false;        // the command runs; dataAvail never rises
  bool data_avail_stuck = false;        // dataAvail never clears; past the response the FIFO
                                        // reads 0x00 (a response longer than any buffer)
  size_t short_response = 0;            // non-zero: responses cut to this many bytes
  bool relinquish_ignored = false;      // the locality stays active after relinquish
  std::optional<uint64_t> vanish_after_accesses;  // all registers read 0xFF after this many
  bool vanish_on_go = false;            // ... from the tpmGo write on, command not run
  bool locality_lost_before_go = false; // the command's last byte taken, locality 0 loses
                                        // activeLocality (beenSeized set) before tpmGo
  bool sts_polled_too_fast = false;     // TPM_STS reads 0xFF when read again sooner than
                                        // TisFifoSettings::min_sts_poll_interval_ps

  bool operator==(const TisFifoFaults &) const = default;
};

// How long stsValid stays low after a FIFO write or tpmGo unless set: longer
// than one of the module's 150 us poll delays, so its valid-bit wait polls again.
inline constexpr uint64_t kDefaultStsValidSettlePs = 200'000'000;

struct TisFifoSettings {
  uint32_t interface_id = kPtpFifoInterfaceId;
  bool tpm_establishment = true;         // TPM_ACCESS_0 bit 0; QEMU reports 1 at power-on
  uint16_t fifo_depth = 64;              // bytes one burst can move at most
  size_t command_buffer_size = 4096;     // longest command the TPM takes
  uint64_t fifo_drain_ps_per_byte = 0;   // how fast the TPM empties the write FIFO (0: at once)
  uint64_t grant_delay_ps = 0;           // requestUse -> activeLocality
  uint64_t relinquish_delay_ps = 0;      // relinquish written -> activeLocality clear
  uint64_t command_ready_delay_ps = 0;   // commandReady written in Idle -> Ready
  uint64_t extra_execution_ps = 0;       // added to the engine's execution time
  // stsValid low after each FIFO write and after tpmGo, until Expect and
  // dataAvail are valid.
  uint64_t sts_valid_settle_ps = kDefaultStsValidSettlePs;
  // Reads of TPM_STS with stsValid set that still show the Expect and
  // dataAvail from before the write or tpmGo (0: none do).
  unsigned stale_valid_reads = 0;
  // The shortest time between two reads of TPM_STS the part answers properly
  // (a timing profile sets it); the sts-polled-too-fast fault acts below it.
  uint64_t min_sts_poll_interval_ps = 0;
  uint32_t did_vid = 0x00011014;         // TPM_DID_VID_0
  uint8_t rid = 0x01;                    // TPM_RID_0
};

class TisFifoModel : public MmioDevice {
 public:
  TisFifoModel(VirtualClock &clock, TpmEngine &engine);

  // Every fault knob of the model, in a stable order; they act on faults().
  static std::span<const FaultKnob> FaultKnobs();

  TisFifoSettings &settings() { return settings_; }
  TisFifoFaults &faults() { return faults_; }

  // Platform reset: locality dropped, state Idle, buffers emptied, a vanished
  // TPM back. Settings and faults stay; the engine is its owner's to reset.
  void Reset();
  // A higher locality seizes the TPM: locality 0 loses it and beenSeized is set.
  void Seize();

  TisState state() const { return state_; }
  bool locality_active() const { return active_; }
  bool vanished() const { return vanished_; }
  uint64_t accesses() const { return accesses_; }
  uint64_t commands_executed() const { return commands_executed_; }
  uint64_t dropped_bytes() const { return dropped_bytes_; }
  // Data-FIFO bytes read or written past the burstCount last reported.
  uint64_t burst_overruns() const { return burst_overruns_; }
  const std::vector<uint8_t> &command() const { return command_; }
  const std::vector<uint8_t> &response() const { return response_; }

  uint32_t MmioRead(uint64_t offset, unsigned width) override;
  void MmioWrite(uint64_t offset, unsigned width, uint32_t value) override;

 private:
  void Advance();
  uint8_t ReadByte(uint64_t offset);
  void WriteByte(uint64_t offset, uint8_t value);
  uint8_t AccessValue() const;
  uint8_t StatusValue();
  // Expect and dataAvail are about to change: stsValid drops for a while.
  void BeginSettling();
  uint16_t BurstCount() const;
  bool Expect() const;
  bool CommandComplete() const;
  bool DataAvail() const;
  size_t FifoLevel() const;
  uint8_t ReadFifo();
  void WriteFifo(uint8_t value);
  void WriteAccess(uint8_t value);
  void WriteStatus(uint8_t value);
  void Go();
  void Relinquish();
  void ToIdle();
  void CountBurstByte();

  VirtualClock &clock_;
  TpmEngine &engine_;
  TisFifoSettings settings_;
  TisFifoFaults faults_;

  TisState state_ = TisState::kIdle;
  bool active_ = false;
  bool requested_ = false;
  bool seized_ = false;
  bool vanished_ = false;
  bool ready_pending_ = false;
  bool release_pending_ = false;
  uint64_t grant_at_ps_ = 0;
  uint64_t release_at_ps_ = 0;
  uint64_t ready_at_ps_ = 0;
  uint64_t done_at_ps_ = 0;
  uint64_t fifo_empty_at_ps_ = 0;
  uint64_t settled_at_ps_ = 0;
  StatusPollSpacing sts_reads_;  // the reads of TPM_STS
  unsigned stale_reads_left_ = 0;
  bool shown_expect_ = false;      // what Expect and dataAvail read while settling
  bool shown_data_avail_ = false;
  std::vector<uint8_t> command_;
  std::vector<uint8_t> response_;
  size_t read_pos_ = 0;
  uint32_t int_enable_ = 0;
  uint8_t int_vector_ = 0;
  uint64_t accesses_ = 0;
  uint64_t commands_executed_ = 0;
  uint64_t dropped_bytes_ = 0;
  size_t burst_left_ = 0;  // of the burstCount last reported
  uint64_t burst_overruns_ = 0;
};

}  // namespace zulsim

#endif  // ZULSIM_TISFIFOMODEL_H_
