// The engines' appending writer over facts/ByteOrder.h (one reader and writer
// of big-endian fields for everything outside the module).
#ifndef ZULSIM_BIGENDIAN_H_
#define ZULSIM_BIGENDIAN_H_

#include <cstdint>
#include <vector>

#include "facts/ByteOrder.h"

namespace zulsim {

inline void PutBigEndian32(std::vector<uint8_t> &bytes, uint32_t value) {
  bytes.resize(bytes.size() + 4);
  zulfacts::StoreBigEndian32(&bytes[bytes.size() - 4], value);
}

inline uint32_t GetBigEndian32(const uint8_t *bytes) { return zulfacts::BigEndian32(bytes); }

}  // namespace zulsim

#endif  // ZULSIM_BIGENDIAN_H_
