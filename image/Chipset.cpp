// q35 chipset access of the image.
#include "image/Chipset.h"

#include "image/Io.h"

namespace zulimage {
namespace {

// Drives the q35 chipset through port I/O: CMOS and clock through index/data port pairs, the LPC
// bridge through the PCI configuration ports, sleep and reset through single control registers. An
// index write and the data access after it belong together, because the selected index is state
// held in the hardware. SuspendToS3 arms the clock alarm with these helpers before it requests
// sleep, and AfterS3Resume disarms it after the wake.
constexpr UINT16 RTC_INDEX = 0x70;
constexpr UINT16 RTC_DATA = 0x71;
constexpr UINT16 UPPER_CMOS_INDEX = 0x72;
constexpr UINT16 UPPER_CMOS_DATA = 0x73;

constexpr UINT8 RTC_SECONDS_ALARM = 0x01;
constexpr UINT8 RTC_MINUTES = 0x02;
constexpr UINT8 RTC_MINUTES_ALARM = 0x03;
constexpr UINT8 RTC_HOURS = 0x04;
constexpr UINT8 RTC_HOURS_ALARM = 0x05;
constexpr UINT8 RTC_DAY_OF_MONTH = 0x07;
constexpr UINT8 RTC_MONTH = 0x08;
constexpr UINT8 RTC_REGISTER_A = 0x0A;
constexpr UINT8 RTC_REGISTER_B = 0x0B;
constexpr UINT8 RTC_REGISTER_C = 0x0C;
constexpr UINT8 RTC_A_UPDATE_IN_PROGRESS = 0x80;
constexpr UINT8 RTC_B_ALARM_INTERRUPT = 0x20;
constexpr UINT8 RTC_ALARM_ANY = 0xFF;  // "don't care" in every alarm field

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
  // On a PC, bit 7 of this port masks NMI, so it is kept clear; index 0x8A would select register
  // 0x0A.
  Out8(RTC_INDEX, Index & 0x7F);
  return In8(RTC_DATA);
}

void LowerCmosWrite(UINT8 Index, UINT8 Value) {
  Out8(RTC_INDEX, Index & 0x7F);
  Out8(RTC_DATA, Value);
}

UINT8 UpperCmosRead(UINT8 Index) {
  Out8(UPPER_CMOS_INDEX, Index);
  return In8(UPPER_CMOS_DATA);
}

void UpperCmosWrite(UINT8 Index, UINT8 Value) {
  Out8(UPPER_CMOS_INDEX, Index);
  Out8(UPPER_CMOS_DATA, Value);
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
  while ((LowerCmosRead(RTC_REGISTER_A) & RTC_A_UPDATE_IN_PROGRESS) != 0 && !Limit.Passed()) {
    CpuPause();
  }
  RTC_TIME Time;
  Time.Month = LowerCmosRead(RTC_MONTH);
  Time.Day = LowerCmosRead(RTC_DAY_OF_MONTH);
  Time.Hour = LowerCmosRead(RTC_HOURS);
  Time.Minute = LowerCmosRead(RTC_MINUTES);
  return Time;
}

void SuspendToS3() {
  // Bit 0 marks the base as an I/O address. Base and decode enable must both be set before the
  // first PM1 access below.
  LpcConfigWrite(LPC_PMBASE, PM_BASE | 1u);
  LpcConfigWrite(LPC_ACPI_CNTL, LpcConfigRead(LPC_ACPI_CNTL) | LPC_ACPI_ENABLE);
  Out16(PM1_STS, 0xFFFF);  // write-one-to-clear
  Out16(PM1_EN, PM1_EN_RTC);

  // An alarm on every second; reading register C clears old flags so that
  // the RTC schedules the next one.
  LowerCmosWrite(RTC_SECONDS_ALARM, RTC_ALARM_ANY);
  LowerCmosWrite(RTC_MINUTES_ALARM, RTC_ALARM_ANY);
  LowerCmosWrite(RTC_HOURS_ALARM, RTC_ALARM_ANY);
  // OR-ing keeps the other register B bits, among them the BCD and 24-hour mode settings.
  LowerCmosWrite(RTC_REGISTER_B, LowerCmosRead(RTC_REGISTER_B) | RTC_B_ALARM_INTERRUPT);
  (void)LowerCmosRead(RTC_REGISTER_C);

  // This write starts the sleep, so the alarm and its enable bit must already be in place.
  Out16(PM1_CNT, PM1_CNT_SLEEP_S3);
  Deadline Limit(10000);
  while (!Limit.Passed()) {
    CpuPause();
  }
}

void AfterS3Resume() {
  LowerCmosWrite(RTC_REGISTER_B,
                 static_cast<UINT8>(LowerCmosRead(RTC_REGISTER_B) & ~RTC_B_ALARM_INTERRUPT));
  (void)LowerCmosRead(RTC_REGISTER_C);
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
