// Unsigned integers in decimal, the encoder's most frequent job: a snapshot line holds eleven of them per process.
// Eight digits are made at once in one 64-bit word, without a division per digit pair; the text is the same as
// std::to_chars gives.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace treemon {

// The most bytes formatDecimal writes: the twenty digits of the largest number. A number shorter than eight digits
// may have bytes written past its end, up to the eighth, so the caller leaves this much room whatever the value.
inline constexpr size_t kMostDecimalBytes = 20;

namespace decimal_detail {

// The eight decimal digits of value (below 10^8), most significant first in memory, each 0 to 9 (not yet ASCII).
inline uint64_t eightDigits(uint32_t value) {
  // Each step splits every lane in two with a multiply and a shift in place of a division: 10^4 across the word,
  // then 100 in each half, then 10 in each quarter. The constants are exact for the lanes' ranges.
  const uint64_t high4 = (uint64_t{value} * 109951163) >> 40;  // value / 10^4, for value < 10^8
  uint64_t lanes = high4 | ((uint64_t{value} - high4 * 10000) << 32);
  const uint64_t high2 = ((lanes * 10486) >> 20) & 0x0000007F0000007FULL;  // each lane / 100, lanes < 10^4
  lanes = high2 | ((lanes - high2 * 100) << 16);
  const uint64_t high1 = ((lanes * 103) >> 10) & 0x000F000F000F000FULL;  // each lane / 10, lanes < 100
  lanes = high1 | ((lanes - high1 * 10) << 8);
  if constexpr (std::endian::native == std::endian::big) lanes = __builtin_bswap64(lanes);
  return lanes;
}

inline char* writeEight(char* out, uint64_t digits) {
  digits += 0x3030303030303030ULL;
  std::memcpy(out, &digits, sizeof digits);
  return out + 8;
}

// The digits of value (below 10^8) without leading zeros; writes eight bytes whatever the length.
inline char* writeLeading(char* out, uint32_t value) {
  if (value < 10) {
    *out = static_cast<char>('0' + value);
    return out + 1;
  }
  const uint64_t digits = eightDigits(value);
  // Leading zero digits are zero bytes at the word's low end (little-endian), or its high end (big-endian).
  const int zeroDigits =
      (std::endian::native == std::endian::little ? std::countr_zero(digits) : std::countl_zero(digits)) / 8;
  const uint64_t shifted =
      std::endian::native == std::endian::little ? digits >> (8 * zeroDigits) : digits << (8 * zeroDigits);
  writeEight(out, shifted);
  return out + (8 - zeroDigits);
}

}  // namespace decimal_detail

// Writes value in decimal at out and returns the end of the number; out must have kMostDecimalBytes of room.
inline char* formatDecimal(char* out, uint64_t value) {
  using namespace decimal_detail;
  constexpr uint64_t kTenToEight = 100'000'000;
  if (value < kTenToEight) return writeLeading(out, static_cast<uint32_t>(value));
  const uint64_t low = value % kTenToEight;
  const uint64_t rest = value / kTenToEight;
  if (rest < kTenToEight) {
    out = writeLeading(out, static_cast<uint32_t>(rest));
  } else {
    out = writeLeading(out, static_cast<uint32_t>(rest / kTenToEight));  // at most 1844
    out = writeEight(out, eightDigits(static_cast<uint32_t>(rest % kTenToEight)));
  }
  return writeEight(out, eightDigits(static_cast<uint32_t>(low)));
}

}  // namespace treemon
