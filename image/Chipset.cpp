// q35 chipset access of the image.
#include "image/Chipset.h"

#include "facts/PlatformFacts.h"
#include "image/Io.h"

namespace zulimage {
namespace {

// The RTC and CMOS ports and registers are facts/PlatformFacts.h's.
namespace cmos = zulfacts::cmos;

// ICH9 LPC bridge (bus 0, device 31, function 0) and its ACPI I/O block.
constexpr UINT32 PCI_CONFIG_LPC = 0x80000000u | (31u << 11);
constexpr UINT16 PCI_CONFIG_ADDRESS = 0xCF8;
constexpr UINT16 PCI_CONFIG_DATA = 0xCFC;
constexpr UINT8 LPC_PMBASE = 0x40;
constexpr UINT8 LPC_ACPI_CNTL = 0x44;
constexpr UINT32 LPC_ACPI_ENABLE = 0x80;
// This base takes effect only once SuspendToS3 has written it to the bridge; the PM1 addresses
// follow from it, so PM1_CNT is 0x604.
constexpr UINT16 PM_BASE = 0x600;
constexpr UINT16 PM1_STS = PM_BASE + 0x00;
constexpr UINT16 PM1_EN = PM_BASE + 0x02;
constexpr UINT16 PM1_CNT = PM_BASE + 0x04;
constexpr UINT16 PM1_EN_RTC = 1u << 10;
constexpr UINT16 PM1_CNT_SLEEP_S3 = (1u << 10) | (1u << 13);  // SLP_TYP 1, SLP_EN

constexpr UINT16 RESET_CONTROL = 0xCF9;

UINT32 LpcConfigRead(UINT8 Offset) {
  Out32(PCI_CONFIG_ADDRESS, PCI_CONFIG_LPC | Offset);
  return In32(PCI_CONFIG_DATA);
}

void LpcConfigWrite(UINT8 Offset, UINT32 Value) {
  Out32(PCI_CONFIG_ADDRESS, PCI_CONFIG_LPC | Offset);
  Out32(PCI_CONFIG_DATA, Value);
}

}  // namespace

UINT8 LowerCmosRead(UINT8 Index) {
  Out8(cmos::kRtcIndexPort, Index & 0x7F);
  return In8(cmos::kRtcDataPort);
}

void LowerCmosWrite(UINT8 Index, UINT8 Value) {
  Out8(cmos::kRtcIndexPort, Index & 0x7F);
  Out8(cmos::kRtcDataPort, Value);
}

UINT8 UpperCmosRead(UINT8 Index) {
  Out8(cmos::kExtendedIndexPort, Index);
  return In8(cmos::kExtendedDataPort);
}

void UpperCmosWrite(UINT8 Index, UINT8 Value) {
  Out8(cmos::kExtendedIndexPort, Index);
  Out8(cmos::kExtendedDataPort, Value);
}

// The two patterns are complements, so each bit must hold both a 0 and a 1; a bank that returns a
// fixed value fails at least one test. The old byte is put back either way.
bool UpperCmosPresent() {
  constexpr UINT8 Probe = 0xF1;
  UINT8 Saved = UpperCmosRead(Probe);
  UpperCmosWrite(Probe, 0x5A);
  bool First = UpperCmosRead(Probe) == 0x5A;
  UpperCmosWrite(Probe, 0xA5);
  bool Second = UpperCmosRead(Probe) == 0xA5;
  UpperCmosWrite(Probe, Saved);
  return First && Second;
}

RTC_TIME ReadRtcTime() {
  // Read between updates, so that the four fields belong to one second.
  Deadline Limit(20);
  while ((LowerCmosRead(cmos::kStatusA) & cmos::kStatusAUpdateInProgress) != 0 && !Limit.Passed()) {
    CpuPause();
  }
  RTC_TIME Time;
  Time.Month = LowerCmosRead(cmos::kMonth);
  Time.Day = LowerCmosRead(cmos::kDayOfMonth);
  Time.Hour = LowerCmosRead(cmos::kHours);
  Time.Minute = LowerCmosRead(cmos::kMinutes);
  return Time;
}

void SuspendToS3() {
  LpcConfigWrite(LPC_PMBASE, PM_BASE | 1u);
  LpcConfigWrite(LPC_ACPI_CNTL, LpcConfigRead(LPC_ACPI_CNTL) | LPC_ACPI_ENABLE);
  Out16(PM1_STS, 0xFFFF);  // write-one-to-clear
  Out16(PM1_EN, PM1_EN_RTC);

  // An alarm on every second; reading register C clears old flags so that
  // the RTC schedules the next one.
  LowerCmosWrite(cmos::kSecondsAlarm, cmos::kAlarmAny);
  LowerCmosWrite(cmos::kMinutesAlarm, cmos::kAlarmAny);
  LowerCmosWrite(cmos::kHoursAlarm, cmos::kAlarmAny);
  LowerCmosWrite(cmos::kStatusB, LowerCmosRead(cmos::kStatusB) | cmos::kStatusBAlarmInterrupt);
  (void)LowerCmosRead(cmos::kStatusC);

  Out16(PM1_CNT, PM1_CNT_SLEEP_S3);
  Deadline Limit(10000);
  while (!Limit.Passed()) {
    CpuPause();
  }
}

void AfterS3Resume() {
  LowerCmosWrite(cmos::kStatusB,
                 static_cast<UINT8>(LowerCmosRead(cmos::kStatusB) & ~cmos::kStatusBAlarmInterrupt));
  (void)LowerCmosRead(cmos::kStatusC);
}

void WarmReset() {
  // The reset fires when bit 2 goes from 0 to 1, so the first write holds it clear with bit 1
  // already chosen.
  Out8(RESET_CONTROL, 0x02);
  Out8(RESET_CONTROL, 0x06);
  Deadline Limit(10000);
  while (!Limit.Passed()) {
    CpuPause();
  }
}

}  // namespace zulimage
