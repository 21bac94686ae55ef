// The q35 chipset as the image uses it: both CMOS banks, the RTC, ACPI S3 with
// an RTC wake alarm, and the warm reset.
#ifndef ZUL_IMAGE_CHIPSET_H_
#define ZUL_IMAGE_CHIPSET_H_

#include "ZulTxtTcgPeim/Platform/Uefi.h"

namespace zulimage {

UINT8 LowerCmosRead(UINT8 Index);
void LowerCmosWrite(UINT8 Index, UINT8 Value);
// The upper 128 bytes (QEMU: -device mc146818rtc,iobase=0x72), full 8-bit index.
UINT8 UpperCmosRead(UINT8 Index);
void UpperCmosWrite(UINT8 Index, UINT8 Value);
// Whether the upper bank keeps what is written to it.
bool UpperCmosPresent();

// CMOS shutdown status byte; QEMU sets 0xFE there when it resumes from S3.
constexpr UINT8 CMOS_SHUTDOWN_STATUS = 0x0F;
constexpr UINT8 CMOS_SHUTDOWN_S3_RESUME = 0xFE;
// The image's own boot counter, outside the module-entry recorder's bytes.
constexpr UINT8 CMOS_IMAGE_BOOT_COUNT = 0xF0;

struct RTC_TIME {
  UINT8 Month;  // BCD values as the RTC reports them
  UINT8 Day;
  UINT8 Hour;
  UINT8 Minute;
};
RTC_TIME ReadRtcTime();

// Suspends to S3 with an RTC alarm armed to wake the machine; QEMU resumes at
// the reset vector. Returns only if the machine did not suspend.
void SuspendToS3();
// Undoes the wake set-up after a resume (alarm interrupt off, flags read).
void AfterS3Resume();
// Resets through the reset control register (0xCF9); returns only if nothing happened.
void WarmReset();

}  // namespace zulimage

#endif  // ZUL_IMAGE_CHIPSET_H_
