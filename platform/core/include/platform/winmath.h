// Integer arithmetic helpers whose exact results the system's logic relies on.
#pragma once

#include <cstdint>

namespace plat {

// number x numerator / denominator with a 64-bit intermediate, rounded to
// the nearest integer (halves away from zero). -1 when the denominator is 0
// or the result does not fit in 32 bits.
inline int MulDiv(int number, int numerator, int denominator) {
  if (denominator == 0) return -1;
  int64_t product = int64_t(number) * int64_t(numerator);
  int64_t divisor = denominator;
  if (divisor < 0) {
    product = -product;
    divisor = -divisor;
  }
  const bool negative = product < 0;
  const uint64_t magnitude = negative ? uint64_t(0) - uint64_t(product) : uint64_t(product);
  const uint64_t q = (magnitude + uint64_t(divisor) / 2) / uint64_t(divisor);
  if (negative ? q > uint64_t(INT32_MAX) + 1 : q > uint64_t(INT32_MAX)) return -1;
  return negative ? int(-int64_t(q)) : int(q);
}

}  // namespace plat
