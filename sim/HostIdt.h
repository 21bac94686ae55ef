// The IDT a host machine's SIDT names. It is never used as a table: only its
// base and the PEI services pointer just below it are, in the bytes as wide
// as an address (8 on x64, 4 on IA32), where PEI cores on x86 keep it.
#ifndef ZULSIM_HOSTIDT_H_
#define ZULSIM_HOSTIDT_H_

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace zulsim {

class HostIdt {
 public:
  void Clear() { std::memset(bytes_, 0, sizeof(bytes_)); }
  void SetServicesPointer(const void *services) {
    std::memcpy(bytes_ + kBase - sizeof(services), &services, sizeof(services));
  }
  // SIDT's image: the limit, then a base as wide as an address (10 bytes in
  // all on x64, 6 on IA32).
  void StoreImage(void *image) const {
    const uint16_t limit = sizeof(bytes_) - kBase - 1;
    const uintptr_t base = reinterpret_cast<uintptr_t>(&bytes_[kBase]);
    std::memcpy(image, &limit, sizeof(limit));
    std::memcpy(static_cast<uint8_t *>(image) + 2, &base, sizeof(base));
  }

 private:
  static constexpr size_t kBase = 8;
  alignas(16) uint8_t bytes_[kBase + 16 * 32] = {};
};

}  // namespace zulsim

#endif  // ZULSIM_HOSTIDT_H_
