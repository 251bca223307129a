// Arithmetic that never fails: sums and products stop at the type's maximum, differences that would go below zero
// are zero. Counters and times reported to the host follow these rules. Pure; any thread.
#pragma once

#include <cstdint>
#include <limits>

namespace treemon {

constexpr uint64_t addSaturating(uint64_t a, uint64_t b) {
  return b > std::numeric_limits<uint64_t>::max() - a ? std::numeric_limits<uint64_t>::max() : a + b;
}

constexpr uint64_t subtractFloored(uint64_t a, uint64_t b) { return b > a ? 0 : a - b; }

constexpr uint64_t multiplySaturating(uint64_t a, uint64_t b) {
  uint64_t product = 0;
  return __builtin_mul_overflow(a, b, &product) ? std::numeric_limits<uint64_t>::max() : product;
}

}  // namespace treemon
