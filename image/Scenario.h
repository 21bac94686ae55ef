// What one QEMU run asks of the image. The runner patches the block in a copy
// of the ROM (it finds it by its magic); the image only reads it.
#ifndef ZUL_IMAGE_SCENARIO_H_
#define ZUL_IMAGE_SCENARIO_H_

#include "ZulTxtTcgPeim/Platform/Uefi.h"

namespace zulimage {

enum ImageFlow : UINT8 {
  FlowCold = 0,  // one boot
  FlowS3 = 1,    // boot, save the TPM state, ACPI S3, resume boot
  FlowWarm = 2,  // boot, warm reset, boot again
};

// Layout shared with image/run: keep both in step.
struct IMAGE_SCENARIO {
  CHAR8 Magic[8];       // "ZULSCEN1"
  UINT8 Flow;           // ImageFlow
  UINT8 SetupActivation;  // "Setup" byte 8
  UINT8 CpuSetupWaitBypass;  // "CpuSetup" byte 151
  UINT8 Recorder;       // exercise the CMOS module-entry recorder first
  UINT32 BootMode;      // boot mode of a boot that is not an S3 resume
  UINT32 ResumeBootMode;  // boot mode reported on an S3 resume (normally 0x11)
  UINT8 Reserved[12];
};
static_assert(sizeof(IMAGE_SCENARIO) == 32, "scenario block layout");

// Volatile: the compiler must not fold the defaults the ROM was built with.
extern CONST volatile IMAGE_SCENARIO ImageScenario;

}  // namespace zulimage

#endif  // ZUL_IMAGE_SCENARIO_H_
