/*
 * Replays canned register values: the access list advances per read of offset 0, and writes change
 * nothing but a counter.
 */
#include "sim/devices/FixedTpmWindow.h"

namespace zulsim {

uint32_t FixedTpmWindow::MmioRead(uint64_t offset, unsigned width) {
  if (offset == 0) {
    ++access_reads_;
    uint8_t value = 0xFF;
    if (!access_values_.empty()) {
      value = access_values_[next_];
      if (next_ + 1 < access_values_.size()) {
        ++next_;
      }
    }
    if (width == 1) {
      return value;
    }
    // A wider read also uses up one entry.
    return (default_value_ & ~0xFFu) | value;
  }
  if (offset == 0x30) {
    return interface_id_;
  }
  (void)width;
  return default_value_;
}

void FixedTpmWindow::MmioWrite(uint64_t, unsigned, uint32_t) { ++writes_; }

}  // namespace zulsim
