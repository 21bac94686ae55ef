/*
 * Answers port reads and writes from one 256-byte array that holds the clock registers, the status
 * registers and the RAM. An access takes two steps: a write to an index port latches the position,
 * then the matching data port reads or writes that byte. Reads below 0x80 go through ReadLower,
 * which lays the clock faults over the stored value and clears Status C. Those clock faults change
 * only what a read returns, whereas the upper-bank faults change which ports respond and where
 * writes land.
 */
#include "sim/devices/CmosRtcModel.h"

namespace zulsim {

namespace {

using namespace zulfacts::cmos;

// Keeps the last two decimal digits, one to a nibble: 2024 becomes 24, then 0x24.
uint8_t ToBcd(unsigned value) {
  value %= 100;
  return static_cast<uint8_t>(((value / 10) << 4) | (value % 10));
}

// The reverse for two digits: 0x24 gives 2 * 10 + 4 = 24. Nibbles above 9 are not rejected, so
// 0x1F gives 25.
unsigned FromBcd(uint8_t value) { return (value >> 4) * 10u + (value & 0x0Fu); }

bool IsTimeRegister(uint8_t index) {
  return index == kSeconds || index == kMinutes || index == kHours || index == kWeekday ||
         index == kDayOfMonth || index == kMonth || index == kYear;
}

// Taking the member as a template argument gives each knob a plain function of its own. The caller
// must have set targets.cmos, which is dereferenced here.
template <bool CmosRtcFaults::*Field>
void SetFlag(FaultTargets &targets, bool on) {
  targets.cmos->faults().*Field = on;
}

constexpr FaultScope kNotInBoot = {EnumSet<TpmInterface>::All(), EnumSet<TpmFamily>::All(),
                                   EnumSet<EngineKind>::All(), false, false};

constexpr FaultKnob kKnobs[] = {
    {"cmos.upper-bank-missing", "ports 0x72/0x73 decode nothing: reads 0xFF, writes are lost",
     kNotInBoot, SetFlag<&CmosRtcFaults::upper_bank_missing>},
    {"cmos.upper-bank-aliased",
     "ports 0x72/0x73 decode as 0x70/0x71: the index loses bit 7, writes land in the lower bank",
     kNotInBoot, SetFlag<&CmosRtcFaults::upper_bank_aliased>},
    {"rtc.update-in-progress", "Status A reads update-in-progress, the time registers 0xFF",
     kNotInBoot, SetFlag<&CmosRtcFaults::update_in_progress>},
    {"rtc.binary-mode", "the clock keeps binary time, not BCD (Status B DM set)", kNotInBoot,
     SetFlag<&CmosRtcFaults::binary_mode>},
};

}  // namespace

std::span<const FaultKnob> CmosRtcModel::FaultKnobs() { return kKnobs; }

CmosRtcModel::CmosRtcModel() {
  // Divider on, 1024 Hz; 24-hour BCD; no interrupt flags; RAM and time valid.
  cmos_[kStatusA] = 0x26;
  cmos_[kStatusB] = 0x02;
  cmos_[kStatusC] = 0x00;
  cmos_[kStatusD] = 0x80;
  SetTime(RtcTime{});
}

// Fields are not checked against the calendar: month 13 is stored as 0x13.
void CmosRtcModel::SetTime(const RtcTime &time) {
  cmos_[kSeconds] = ToBcd(time.second);
  cmos_[kMinutes] = ToBcd(time.minute);
  cmos_[kHours] = ToBcd(time.hour);
  cmos_[kWeekday] = ToBcd(time.weekday);
  cmos_[kDayOfMonth] = ToBcd(time.day);
  cmos_[kMonth] = ToBcd(time.month);
  cmos_[kYear] = ToBcd(time.year);
}

// Decodes the stored bytes directly, so the faults do not affect the result, while time registers
// written through the ports do. The century is not stored and is taken as 2000.
RtcTime CmosRtcModel::time() const {
  RtcTime time;
  time.year = 2000 + FromBcd(cmos_[kYear]);
  time.month = FromBcd(cmos_[kMonth]);
  time.day = FromBcd(cmos_[kDayOfMonth]);
  time.hour = FromBcd(cmos_[kHours]);
  time.minute = FromBcd(cmos_[kMinutes]);
  time.second = FromBcd(cmos_[kSeconds]);
  time.weekday = FromBcd(cmos_[kWeekday]);
  return time;
}

// Starts after the clock and status registers, so filling the RAM leaves the time alone. The index
// is wider than a byte because it has to reach 256 to end the loop.
void CmosRtcModel::Fill(uint8_t value) {
  for (unsigned index = 0x0E; index < cmos_.size(); ++index) {
    cmos_[index] = value;
  }
}

// Faults that were switched on stay on as well.
void CmosRtcModel::Reset() {
  rtc_index_ = 0;
  extended_index_ = 0;
  nmi_masked_ = false;
}

// The update fault is tested first, so with both clock faults on the time registers read 0xFF
// rather than binary.
uint8_t CmosRtcModel::ReadLower(uint8_t index) {
  if (faults_.update_in_progress) {
    if (index == kStatusA) {
      return cmos_[index] | kStatusAUpdateInProgress;
    }
    if (IsTimeRegister(index)) {
      return 0xFF;
    }
  }
  if (faults_.binary_mode) {
    if (index == kStatusB) {
      return cmos_[index] | kStatusBBinary;
    }
    if (IsTimeRegister(index)) {
      // A stored 0x59 reads as 59, which is 0x3B.
      return static_cast<uint8_t>(FromBcd(cmos_[index]));
    }
  }
  uint8_t value = cmos_[index];
  // The value was copied before the clear, so this read still delivers the flags and the next one
  // gets 0.
  if (index == kStatusC) {
    cmos_[kStatusC] = 0;  // reading Status C clears its flags
  }
  return value;
}

// Writing 0x8F selects index 0x0F and sets the NMI mask.
void CmosRtcModel::WriteIndex(uint8_t value) {
  rtc_index_ = value & 0x7F;
  nmi_masked_ = (value & 0x80) != 0;
}

uint8_t CmosRtcModel::PortRead(uint16_t port) {
  // Aliasing moves the port down before the switch, so 0x72 acts as 0x70 in full, NMI bit
  // included. With both bank faults on, aliasing therefore wins.
  if ((port == kExtendedIndexPort || port == kExtendedDataPort) && faults_.upper_bank_aliased) {
    port = static_cast<uint16_t>(port - 2);
  }
  switch (port) {
    case kRtcIndexPort:
      return static_cast<uint8_t>(rtc_index_ | (nmi_masked_ ? 0x80 : 0));
    case kRtcDataPort:
      return ReadLower(rtc_index_);
    case kExtendedIndexPort:
      return faults_.upper_bank_missing ? 0xFF : extended_index_;
    case kExtendedDataPort:
      if (faults_.upper_bank_missing) {
        return 0xFF;
      }
      // The lower half goes through ReadLower so that its faults and the Status C clear apply
      // through this port pair too; upper bytes are plain RAM.
      return extended_index_ < 0x80 ? ReadLower(extended_index_) : cmos_[extended_index_];
    default:
      return 0xFF;
  }
}

void CmosRtcModel::PortWrite(uint16_t port, uint8_t value) {
  if ((port == kExtendedIndexPort || port == kExtendedDataPort) && faults_.upper_bank_aliased) {
    port = static_cast<uint16_t>(port - 2);
  }
  const bool upper_missing = faults_.upper_bank_missing;
  switch (port) {
    case kRtcIndexPort:
      WriteIndex(value);
      break;
    case kRtcDataPort:
      // Status C and D are read-only.
      if (rtc_index_ != kStatusC && rtc_index_ != kStatusD) {
        cmos_[rtc_index_] = value;
      }
      break;
    case kExtendedIndexPort:
      // With the bank missing the latch keeps its earlier index, which counts again once the fault
      // is switched off.
      if (!upper_missing) {
        extended_index_ = value;
      }
      break;
    case kExtendedDataPort:
      if (!upper_missing && extended_index_ != kStatusC && extended_index_ != kStatusD) {
        cmos_[extended_index_] = value;
      }
      break;
    default:
      break;
  }
}

}  // namespace zulsim
