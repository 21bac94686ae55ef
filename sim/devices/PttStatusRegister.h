// The chipset register that tells a PTT platform (at 0xFED30800): bits 16-18
// all set on a PTT, clear on a platform with a discrete TPM. Its knobs are the
// ways a chipset can report it wrongly.
#ifndef ZULSIM_DEVICES_PTTSTATUSREGISTER_H_
#define ZULSIM_DEVICES_PTTSTATUSREGISTER_H_

#include <cstdint>
#include <span>

#include "sim/Bus.h"
#include "sim/faults/FaultKnob.h"

namespace zulsim {

struct PttStatusFaults {
  bool reads_ptt = false;     // bits 16-18 set on a platform whose TPM is discrete
  bool bits_partial = false;  // bit 18 clear on a PTT
  bool all_ones = false;      // the register is not decoded: it reads all ones

  bool operator==(const PttStatusFaults &) const = default;
};

class PttStatusRegister : public MmioDevice {
 public:
  static std::span<const FaultKnob> FaultKnobs();

  void set_present(bool present);
  void set_value(uint32_t value) { value_ = value; }
  // What the register reads, faults included.
  uint32_t value() const;
  PttStatusFaults &faults() { return faults_; }

  uint32_t MmioRead(uint64_t offset, unsigned width) override;
  void MmioWrite(uint64_t, unsigned, uint32_t) override {}

 private:
  uint32_t value_ = 0;
  PttStatusFaults faults_;
};

}  // namespace zulsim

#endif  // ZULSIM_DEVICES_PTTSTATUSREGISTER_H_
