#include "protocol/float_format.h"

#include <charconv>
#include <cmath>
#include <cstring>

namespace treemon {
namespace {

// The decimal exponents of the first digit that are written positionally; the others take exponent notation.
struct PositionalRange {
  int lowest;
  int highest;
};

constexpr PositionalRange kWireRange{-6, 12};
constexpr PositionalRange kDescribedRange{-5, 15};

// Lays out a finite value as the layout of either use wants it. to_chars in scientific form yields the shortest
// digits that read back to the same value, nearest to the exact value when several qualify, as d[.ddd]e±XX; only
// the layout is ours, and it is read from those digits so that a float's own digits are kept, not its double's.
template <typename Number>
size_t layOut(Number value, PositionalRange positional, char* out) {
  char* cursor = out;
  if (std::signbit(value)) *cursor++ = '-';
  if (value == 0) {
    std::memcpy(cursor, "0.0", 3);
    return static_cast<size_t>(cursor - out) + 3;
  }
  char scientific[kMaxFloatTextBytes];
  const auto result =
      std::to_chars(scientific, scientific + sizeof scientific, std::fabs(value), std::chars_format::scientific);
  char digits[kMaxFloatTextBytes];
  int digitCount = 0;
  const char* p = scientific;
  for (; p != result.ptr && *p != 'e'; ++p) {
    if (*p != '.') digits[digitCount++] = *p;
  }
  int exponent = 0;
  std::from_chars(p + (p[1] == '+' ? 2 : 1), result.ptr, exponent);

  const auto put = [&cursor](const char* from, int count) {
    std::memcpy(cursor, from, static_cast<size_t>(count));
    cursor += count;
  };
  if (exponent >= positional.lowest && exponent <= positional.highest) {
    if (exponent >= digitCount - 1) {
      // No fractional digits: the digits, zeros up to the point, and ".0".
      put(digits, digitCount);
      for (int i = 0; i < exponent - digitCount + 1; ++i) *cursor++ = '0';
      put(".0", 2);
    } else if (exponent >= 0) {
      put(digits, exponent + 1);
      *cursor++ = '.';
      put(digits + exponent + 1, digitCount - exponent - 1);
    } else {
      put("0.", 2);
      for (int i = 0; i < -exponent - 1; ++i) *cursor++ = '0';
      put(digits, digitCount);
    }
  } else {
    *cursor++ = digits[0];
    if (digitCount > 1) {
      *cursor++ = '.';
      put(digits + 1, digitCount - 1);
    }
    *cursor++ = 'e';
    *cursor++ = exponent < 0 ? '-' : '+';
    cursor = std::to_chars(cursor, cursor + 8, exponent < 0 ? -exponent : exponent).ptr;
  }
  return static_cast<size_t>(cursor - out);
}

}  // namespace

size_t formatFloat32(float value, char* out) {
  if (!std::isfinite(value)) {
    std::memcpy(out, "null", 4);
    return 4;
  }
  return layOut(value, kWireRange, out);
}

std::string formatFloat32(float value) {
  char text[kMaxFloatTextBytes];
  return std::string(text, formatFloat32(value, text));
}

std::string formatDescribedFloat(double value) {
  // A value read from a line is always finite: a number too large for a double is refused while it is read.
  char text[kMaxFloatTextBytes];
  return std::string(text, layOut(value, kDescribedRange, text));
}

}  // namespace treemon
