// The RTC/CMOS model through the module's own port primitives.
#include <gtest/gtest.h>

#include "ZulTxtTcgPeim/Diagnostics/DebugLog.h"
#include "ZulTxtTcgPeim/Diagnostics/EntryRecorderInternal.h"
#include "ZulTxtTcgPeim/Platform/Primitives.h"
#include "ZulTxtTcgPeim/ZulTxtTcgPeim.h"
#include "sim/devices/CmosRtcModel.h"
#include "sim/Platform.h"

namespace {

using zulsim::CmosRtcModel;
using zulsim::Platform;

uint8_t ReadRtc(uint8_t reg) {
  PortWrite8(RTC_INDEX_PORT, reg);
  return PortRead8(RTC_DATA_PORT);
}

TEST(CmosRtcModel, TimeReadsAsBcdTwentyFourHour) {
  CmosRtcModel cmos;
  Platform platform;
  platform.bus().MapPorts(0x70, 4, &cmos);
  cmos.SetTime({.year = 2031, .month = 12, .day = 23, .hour = 23, .minute = 59, .second = 7});
  EXPECT_EQ(ReadRtc(zulfacts::cmos::kMonth), 0x12);
  EXPECT_EQ(ReadRtc(zulfacts::cmos::kDayOfMonth), 0x23);
  EXPECT_EQ(ReadRtc(zulfacts::cmos::kHours), 0x23);
  EXPECT_EQ(ReadRtc(zulfacts::cmos::kMinutes), 0x59);
  EXPECT_EQ(ReadRtc(zulfacts::cmos::kSeconds), 0x07);
  EXPECT_EQ(ReadRtc(zulfacts::cmos::kYear), 0x31);
  EXPECT_EQ(ReadRtc(zulfacts::cmos::kStatusB) & 0x06, 0x02);  // 24-hour, BCD
  // Bit 7 of the index masks NMI; it does not change the register read.
  EXPECT_EQ(ReadRtc(0x80 | zulfacts::cmos::kMonth), 0x12);
  EXPECT_TRUE(cmos.nmi_masked());
  EXPECT_TRUE(platform.bus().strays().empty());
}

TEST(CmosRtcModel, UpperBankTakesTheFullEightBitIndex) {
  CmosRtcModel cmos;
  Platform platform;
  platform.bus().MapPorts(0x70, 4, &cmos);
  WriteExtendedCmos(0xA0, 0x6E);
  WriteExtendedCmos(0xFF, 0x42);
  EXPECT_EQ(cmos.byte(0xA0), 0x6E);
  EXPECT_EQ(cmos.byte(0xFF), 0x42);
  EXPECT_EQ(ReadExtendedCmos(0xA0), 0x6E);
  // Through 0x70/0x71 the same index lands in the lower bank, not the upper.
  PortWrite8(RTC_INDEX_PORT, 0x20);
  PortWrite8(RTC_DATA_PORT, 0x99);
  EXPECT_EQ(cmos.byte(0x20), 0x99);
  EXPECT_EQ(cmos.byte(0xA0), 0x6E);
}

// Two boots with one battery-backed part: the second boot's PEI core entry
// moves the first boot's record into the history.
TEST(CmosRtcModel, RecordsSurviveAReset) {
  CmosRtcModel cmos;
  cmos.set_byte(ENTRY_RECORDER_INITIALISED, 1);
  {
    Platform first;
    first.bus().MapPorts(0x70, 4, &cmos);
    DebugLog(DBG_INFO, "Peim.ENTRY([6EE1B483-A9B8-4EAF-9AE1-3B28C5CFF36B])");
  }
  cmos.Reset();
  Platform second;
  second.bus().MapPorts(0x70, 4, &cmos);
  EXPECT_EQ(ReadExtendedCmos(0xA0), 0x6E);
  DebugLog(DBG_INFO, "PEICORE.ENTRY([00000000-0000-0000-0000-000000000000])");
  EXPECT_EQ(cmos.byte(ENTRY_HISTORY_COUNT), 1);
  EXPECT_EQ(cmos.byte(0xA8), 0x6E);
  EXPECT_EQ(cmos.byte(0xAC), 0xB4);
  EXPECT_EQ(cmos.byte(0xA0), 0x00);
}

}  // namespace

namespace {

using zulsim::CmosRtcModel;
using zulsim::Platform;

// Switches the named knob of the model on.
void SetKnob(CmosRtcModel &cmos, std::string_view name) {
  zulsim::FaultTargets targets;
  targets.cmos = &cmos;
  for (const zulsim::FaultKnob &knob : CmosRtcModel::FaultKnobs()) {
    if (knob.name == name) knob.set(targets, true);
  }
}

TEST(CmosRtcFaults, MissingUpperBankFloatsAndLosesWrites) {
  CmosRtcModel cmos;
  Platform platform;
  platform.bus().MapPorts(0x70, 4, &cmos);
  SetKnob(cmos, "cmos.upper-bank-missing");
  WriteExtendedCmos(0xA0, 0x6E);
  EXPECT_EQ(cmos.byte(0xA0), 0x00);
  EXPECT_EQ(ReadExtendedCmos(0xA0), 0xFF);
  EXPECT_EQ(ReadRtc(zulfacts::cmos::kMonth), 0x01);  // the lower bank still answers
}

TEST(CmosRtcFaults, AliasedUpperBankLandsInTheLowerBank) {
  CmosRtcModel cmos;
  Platform platform;
  platform.bus().MapPorts(0x70, 4, &cmos);
  SetKnob(cmos, "cmos.upper-bank-aliased");
  WriteExtendedCmos(0xA0, 0x6E);  // index 0xA0 without bit 7: 0x20
  EXPECT_EQ(cmos.byte(0xA0), 0x00);
  EXPECT_EQ(cmos.byte(0x20), 0x6E);
  WriteExtendedCmos(0x88, 0x42);  // 0x08: the month register
  EXPECT_EQ(cmos.byte(zulfacts::cmos::kMonth), 0x42);
}

TEST(CmosRtcFaults, UpdateInProgressAndBinaryTimeAsTheRegistersShowThem) {
  CmosRtcModel cmos;
  Platform platform;
  platform.bus().MapPorts(0x70, 4, &cmos);
  cmos.SetTime({.year = 2031, .month = 12, .day = 23, .hour = 23, .minute = 59, .second = 7});
  CmosRtcModel binary = cmos;
  SetKnob(cmos, "rtc.update-in-progress");
  EXPECT_EQ(ReadRtc(zulfacts::cmos::kStatusA), 0xA6);  // UIP on the 0x26 divider setting
  EXPECT_EQ(ReadRtc(zulfacts::cmos::kHours), 0xFF);
  EXPECT_EQ(ReadRtc(zulfacts::cmos::kMonth), 0xFF);
  platform.bus().MapPorts(0x70, 4, &binary);
  SetKnob(binary, "rtc.binary-mode");
  EXPECT_EQ(ReadRtc(zulfacts::cmos::kStatusB), 0x06);  // 24-hour, binary
  EXPECT_EQ(ReadRtc(zulfacts::cmos::kHours), 23);
  EXPECT_EQ(ReadRtc(zulfacts::cmos::kMinutes), 59);
  EXPECT_EQ(ReadRtc(zulfacts::cmos::kMonth), 12);
}

}  // namespace
