// The real-time clock and its CMOS RAM as a PC chipset presents them:
// index/data ports 0x70/0x71 reach the lower 128 bytes (RTC registers 0-0x0D,
// then RAM), ports 0x72/0x73 take a full 8-bit index whose values 0x80-0xFF
// reach the upper 128-byte bank. The clock keeps BCD, 24-hour time that the
// test or scenario sets; it does not tick. CMOS and the clock survive a
// platform reset, as a battery-backed part does.
#ifndef ZULSIM_CMOSRTCMODEL_H_
#define ZULSIM_CMOSRTCMODEL_H_

#include <array>
#include <cstdint>
#include <span>

#include "facts/PlatformFacts.h"
#include "sim/Bus.h"
#include "sim/faults/FaultKnob.h"

namespace zulsim {

struct RtcTime {
  unsigned year = 2024;  // 2000-2099: the part keeps two BCD digits
  unsigned month = 1;
  unsigned day = 1;
  unsigned hour = 0;
  unsigned minute = 0;
  unsigned second = 0;
  unsigned weekday = 1;  // 1 = Sunday
};

// What a real part can show; each has a fault knob (CmosRtcModel::FaultKnobs).
struct CmosRtcFaults {
  bool upper_bank_missing = false;  // 0x72/0x73 decode nothing: reads 0xFF, writes lost
  bool upper_bank_aliased = false;  // 0x72/0x73 decode as 0x70/0x71 (a chipset without the bank)
  bool update_in_progress = false;  // Status A UIP set; the time registers read 0xFF
  bool binary_mode = false;         // Status B DM set: the time registers read binary, not BCD

  bool operator==(const CmosRtcFaults &) const = default;
};

class CmosRtcModel : public PortDevice {
 public:
  // No boot reaches them: the module writes CMOS only for module-entry
  // messages, and none of its own messages is one.
  static std::span<const FaultKnob> FaultKnobs();

  // Where it is mapped (the module's tests know these names).
  static constexpr uint16_t kFirstPort = zulfacts::cmos::kFirstPort;
  static constexpr unsigned kPortCount = zulfacts::cmos::kPortCount;

  CmosRtcModel();

  // Time as BCD 24-hour register values (values beyond two digits wrap at 100).
  void SetTime(const RtcTime &time);
  RtcTime time() const;

  // The 256-byte CMOS address space as ports 0x72/0x73 see it: 0x00-0x7F is
  // the lower bank (RTC registers included), 0x80-0xFF the upper bank.
  uint8_t byte(uint8_t index) const { return cmos_[index]; }
  void set_byte(uint8_t index, uint8_t value) { cmos_[index] = value; }
  void Fill(uint8_t value);

  // A platform reset: the index latches clear, CMOS and time stay.
  void Reset();

  uint8_t PortRead(uint16_t port) override;
  void PortWrite(uint16_t port, uint8_t value) override;

  // Bit 7 of the last index written to port 0x70 (the NMI mask on a PC).
  bool nmi_masked() const { return nmi_masked_; }

  CmosRtcFaults &faults() { return faults_; }

 private:
  uint8_t ReadLower(uint8_t index);
  void WriteIndex(uint8_t value);

  CmosRtcFaults faults_;
  std::array<uint8_t, 256> cmos_{};
  uint8_t rtc_index_ = 0;
  uint8_t extended_index_ = 0;
  bool nmi_masked_ = false;
};

}  // namespace zulsim

#endif  // ZULSIM_CMOSRTCMODEL_H_
