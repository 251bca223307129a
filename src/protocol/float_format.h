// The two places a number with a fraction is written as text: cpuPercent on the wire, and a floating-point value
// that a rejection quotes. Both take the shortest digits that read back to the same value and lay them out one way;
// they differ only in the value's width and in the decimal exponents written positionally. Pure; any thread.
#pragma once

#include <cstddef>
#include <string>

namespace treemon {

// Longest output: a sign, 17 digits of a double, a point and an exponent, or "0." and four zeros before 17 digits.
inline constexpr size_t kMaxFloatTextBytes = 32;

// cpuPercent: positional for decimal exponents -6..12, else d[.ddd]e+N or d[.ddd]e-N; "null" when not finite.
// Writes into out (room for kMaxFloatTextBytes) and returns the number of bytes written.
size_t formatFloat32(float value, char* out);
std::string formatFloat32(float value);

// A floating-point value a rejection describes: the same layout, positional for decimal exponents -5..15.
std::string formatDescribedFloat(double value);

}  // namespace treemon
