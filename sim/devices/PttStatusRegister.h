// The chipset register that tells a PTT platform (at 0xFED30800): bits 16-18
// all set on a PTT, clear on a platform with a discrete TPM.
#ifndef ZULSIM_DEVICES_PTTSTATUSREGISTER_H_
#define ZULSIM_DEVICES_PTTSTATUSREGISTER_H_

#include <cstdint>

#include "sim/Bus.h"

namespace zulsim {

class PttStatusRegister : public MmioDevice {
 public:
  void set_present(bool present);
  void set_value(uint32_t value) { value_ = value; }
  uint32_t value() const { return value_; }

  uint32_t MmioRead(uint64_t offset, unsigned width) override;
  void MmioWrite(uint64_t, unsigned, uint32_t) override {}

 private:
  uint32_t value_ = 0;
};

}  // namespace zulsim

#endif  // ZULSIM_DEVICES_PTTSTATUSREGISTER_H_
