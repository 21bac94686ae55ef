// Big-endian 32-bit fields, as TPM commands, swtpm's control channel and the
// engines' own helper channels carry them.
#ifndef ZULSIM_BIGENDIAN_H_
#define ZULSIM_BIGENDIAN_H_

#include <cstdint>
#include <vector>

namespace zulsim {

inline void PutBigEndian32(std::vector<uint8_t> &bytes, uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) {
    bytes.push_back(static_cast<uint8_t>(value >> shift));
  }
}

inline uint32_t GetBigEndian32(const uint8_t *bytes) {
  return static_cast<uint32_t>(bytes[0]) << 24 | static_cast<uint32_t>(bytes[1]) << 16 |
         static_cast<uint32_t>(bytes[2]) << 8 | bytes[3];
}

}  // namespace zulsim

#endif  // ZULSIM_BIGENDIAN_H_
