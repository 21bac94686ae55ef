// The chipset's PTT status register as the module reads it, with the ways a
// chipset can report it wrongly.
#include <gtest/gtest.h>

#include "sim/devices/PttStatusRegister.h"

namespace {

using zulsim::FaultTargets;
using zulsim::PttStatusRegister;

struct Case {
  const char *knob;  // nullptr: none
  bool present;
  uint32_t reads;
};

TEST(PttStatusRegister, ReadsAsTheChipsetReportsIt) {
  // Each knob row expects a value that differs from the fault-free reading for the same presence,
  // so a knob name that matches nothing fails the row.
  for (const Case &c : {Case{nullptr, true, 0x00070000}, Case{nullptr, false, 0x00000000},
                        Case{"ptt-status.reads-ptt", false, 0x00070000},
                        Case{"ptt-status.bits-partial", true, 0x00030000},
                        Case{"ptt-status.all-ones", false, 0xFFFFFFFF},
                        Case{"ptt-status.all-ones", true, 0xFFFFFFFF}}) {
    // A new register for each row keeps one row's fault out of the next.
    PttStatusRegister reg;
    reg.set_present(c.present);
    FaultTargets targets;
    targets.ptt_status = &reg;
    for (const zulsim::FaultKnob &knob : PttStatusRegister::FaultKnobs()) {
      if (c.knob != nullptr && knob.name == c.knob) knob.set(targets, true);
    }
    SCOPED_TRACE(c.knob != nullptr ? c.knob : "no fault");
    EXPECT_EQ(reg.MmioRead(0, 4), c.reads);
    // Byte offset 2 holds bits 16 to 23, so 0x00070000 reads 0x07 here and 0x0000 in the low half
    // below.
    EXPECT_EQ(reg.MmioRead(2, 1), (c.reads >> 16) & 0xFF);
    EXPECT_EQ(reg.MmioRead(0, 2), c.reads & 0xFFFF);
  }
}

TEST(PttStatusRegister, KnobsSwitchOffAgain) {
  PttStatusRegister reg;
  reg.set_present(true);
  FaultTargets targets;
  targets.ptt_status = &reg;
  // One register serves all the knobs, so a fault left on by one would also show in the checks
  // after it.
  for (const zulsim::FaultKnob &knob : PttStatusRegister::FaultKnobs()) {
    knob.set(targets, true);
    knob.set(targets, false);
    EXPECT_EQ(reg.MmioRead(0, 4), 0x00070000u) << knob.name;
  }
}

}  // namespace
