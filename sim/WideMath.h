// (a x b + c) / d with its remainder, exact, in 64-bit arithmetic: a 128-bit
// product is not a type every host has (32-bit hosts lack it).
#ifndef ZULSIM_WIDEMATH_H_
#define ZULSIM_WIDEMATH_H_

#include <cstdint>

namespace zulsim {

struct WideQuotient {
  uint64_t quotient;
  uint64_t remainder;
};

// The quotient must fit in 64 bits (the caller's values make sure of it); d
// must not be 0.
constexpr WideQuotient MulAddDiv(uint64_t a, uint64_t b, uint64_t c, uint64_t d) {
  constexpr uint64_t kLow = 0xFFFFFFFFu;
  const uint64_t p0 = (a & kLow) * (b & kLow);
  const uint64_t p1 = (a & kLow) * (b >> 32);
  const uint64_t p2 = (a >> 32) * (b & kLow);
  const uint64_t p3 = (a >> 32) * (b >> 32);
  const uint64_t middle = (p0 >> 32) + (p1 & kLow) + (p2 & kLow);
  uint64_t low = (middle << 32) | (p0 & kLow);
  uint64_t high = p3 + (p1 >> 32) + (p2 >> 32) + (middle >> 32);
  low += c;
  high += low < c ? 1 : 0;
  // Long division of high:low by d, a bit at a time.
  uint64_t quotient = 0;
  uint64_t rest = 0;
  for (int bit = 127; bit >= 0; --bit) {
    const bool carry = (rest >> 63) != 0;
    const uint64_t next = bit >= 64 ? (high >> (bit - 64)) & 1 : (low >> bit) & 1;
    rest = (rest << 1) | next;
    quotient <<= 1;
    if (carry || rest >= d) {
      rest -= d;
      quotient |= 1;
    }
  }
  return {quotient, rest};
}

}  // namespace zulsim

#endif  // ZULSIM_WIDEMATH_H_
