#include "sim/devices/PttStatusRegister.h"

#include "facts/PlatformFacts.h"

namespace zulsim {

void PttStatusRegister::set_present(bool present) {
  value_ = present ? zulfacts::ptt::kPresentMask : 0;
}

uint32_t PttStatusRegister::MmioRead(uint64_t offset, unsigned width) {
  return static_cast<uint32_t>(static_cast<uint64_t>(value_) >> (8 * offset)) &
         (width >= 4 ? 0xFFFFFFFFu : ((1u << (8 * width)) - 1));
}

}  // namespace zulsim
