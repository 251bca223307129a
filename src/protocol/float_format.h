// The wire form of a 32-bit float: the shortest digits that read back to the same value, laid out positionally
// for decimal exponents -6..12 and in exponent notation otherwise; "null" when the value is not finite.
#pragma once

#include <cstddef>
#include <string>

namespace treemon {

// Longest output: sign, "0.", five zeros and nine digits, or a padded 13-digit integer with ".0".
inline constexpr size_t kMaxFloat32TextBytes = 32;

// Writes into out (room for kMaxFloat32TextBytes) and returns the number of bytes written.
size_t formatFloat32(float value, char* out);
std::string formatFloat32(float value);

}  // namespace treemon
