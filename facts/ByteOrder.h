// Big-endian fields, as TPM commands and responses carry them (every TPM
// header field is big-endian), and swtpm's control channel and the engines'
// helper channels. One reader and writer for everything outside the module:
// the simulator, the image, the test PEIMs, the fuzzers and the tests. The
// module keeps its own.
//
// Freestanding: nothing beyond <stdint.h>, the compiler's own header (the test
// PEIMs are built for a target without a C++ library).
#ifndef ZUL_FACTS_BYTEORDER_H_
#define ZUL_FACTS_BYTEORDER_H_

#include <stdint.h>

namespace zulfacts {

constexpr uint16_t BigEndian16(const uint8_t *bytes) {
  return static_cast<uint16_t>(bytes[0] << 8 | bytes[1]);
}

constexpr uint32_t BigEndian32(const uint8_t *bytes) {
  return static_cast<uint32_t>(bytes[0]) << 24 | static_cast<uint32_t>(bytes[1]) << 16 |
         static_cast<uint32_t>(bytes[2]) << 8 | bytes[3];
}

constexpr void StoreBigEndian32(uint8_t *bytes, uint32_t value) {
  bytes[0] = static_cast<uint8_t>(value >> 24);
  bytes[1] = static_cast<uint8_t>(value >> 16);
  bytes[2] = static_cast<uint8_t>(value >> 8);
  bytes[3] = static_cast<uint8_t>(value);
}

}  // namespace zulfacts

#endif  // ZUL_FACTS_BYTEORDER_H_
