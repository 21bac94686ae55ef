// A TPM register window that answers fixed values: TPM_ACCESS_0 from a list
// (each read takes the next value; the last one sticks), the interface
// identifier, and a default for every other register. Enough to drive the
// entry gate, which only ever reads TPM_ACCESS_0.
#ifndef ZULSIM_FIXEDTPMWINDOW_H_
#define ZULSIM_FIXEDTPMWINDOW_H_

#include <cstdint>
#include <vector>

#include "sim/Bus.h"

namespace zulsim {

class FixedTpmWindow : public MmioDevice {
 public:
  explicit FixedTpmWindow(std::vector<uint8_t> access_values = {0x80})
      : access_values_(std::move(access_values)) {}

  void set_access_values(std::vector<uint8_t> values) {
    access_values_ = std::move(values);
    next_ = 0;
  }
  void set_interface_id(uint32_t value) { interface_id_ = value; }
  void set_default_value(uint32_t value) { default_value_ = value; }

  uint32_t MmioRead(uint64_t offset, unsigned width) override;
  void MmioWrite(uint64_t offset, unsigned width, uint32_t value) override;

  uint64_t access_reads() const { return access_reads_; }
  uint64_t writes() const { return writes_; }

 private:
  std::vector<uint8_t> access_values_;
  size_t next_ = 0;
  uint32_t interface_id_ = 0;
  uint32_t default_value_ = 0;
  uint64_t access_reads_ = 0;
  uint64_t writes_ = 0;
};

}  // namespace zulsim

#endif  // ZULSIM_FIXEDTPMWINDOW_H_
