#include "sim/devices/CmosRtcModel.h"

namespace zulsim {

namespace {

using namespace zulfacts::cmos;

uint8_t ToBcd(unsigned value) {
  value %= 100;
  return static_cast<uint8_t>(((value / 10) << 4) | (value % 10));
}

unsigned FromBcd(uint8_t value) { return (value >> 4) * 10u + (value & 0x0Fu); }

}  // namespace

CmosRtcModel::CmosRtcModel() {
  // Divider on, 1024 Hz; 24-hour BCD; no interrupt flags; RAM and time valid.
  cmos_[kStatusA] = 0x26;
  cmos_[kStatusB] = 0x02;
  cmos_[kStatusC] = 0x00;
  cmos_[kStatusD] = 0x80;
  SetTime(RtcTime{});
}

void CmosRtcModel::SetTime(const RtcTime &time) {
  cmos_[kSeconds] = ToBcd(time.second);
  cmos_[kMinutes] = ToBcd(time.minute);
  cmos_[kHours] = ToBcd(time.hour);
  cmos_[kWeekday] = ToBcd(time.weekday);
  cmos_[kDayOfMonth] = ToBcd(time.day);
  cmos_[kMonth] = ToBcd(time.month);
  cmos_[kYear] = ToBcd(time.year);
}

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

void CmosRtcModel::Fill(uint8_t value) {
  for (unsigned index = 0x0E; index < cmos_.size(); ++index) {
    cmos_[index] = value;
  }
}

void CmosRtcModel::Reset() {
  rtc_index_ = 0;
  extended_index_ = 0;
  nmi_masked_ = false;
}

uint8_t CmosRtcModel::PortRead(uint16_t port) {
  switch (port) {
    case kRtcIndexPort:
      return static_cast<uint8_t>(rtc_index_ | (nmi_masked_ ? 0x80 : 0));
    case kRtcDataPort: {
      uint8_t value = cmos_[rtc_index_];
      if (rtc_index_ == kStatusC) {
        cmos_[kStatusC] = 0;  // reading Status C clears its flags
      }
      return value;
    }
    case kExtendedIndexPort:
      return extended_index_;
    case kExtendedDataPort:
      return cmos_[extended_index_];
    default:
      return 0xFF;
  }
}

void CmosRtcModel::PortWrite(uint16_t port, uint8_t value) {
  switch (port) {
    case kRtcIndexPort:
      rtc_index_ = value & 0x7F;
      nmi_masked_ = (value & 0x80) != 0;
      break;
    case kRtcDataPort:
      // Status C and D are read-only.
      if (rtc_index_ != kStatusC && rtc_index_ != kStatusD) {
        cmos_[rtc_index_] = value;
      }
      break;
    case kExtendedIndexPort:
      extended_index_ = value;
      break;
    case kExtendedDataPort:
      if (extended_index_ != kStatusC && extended_index_ != kStatusD) {
        cmos_[extended_index_] = value;
      }
      break;
    default:
      break;
  }
}

}  // namespace zulsim
