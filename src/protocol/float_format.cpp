#include "protocol/float_format.h"

#include <charconv>
#include <cmath>
#include <cstring>

namespace treemon {

size_t formatFloat32(float value, char* out) {
  if (!std::isfinite(value)) {
    std::memcpy(out, "null", 4);
    return 4;
  }
  char* cursor = out;
  if (std::signbit(value)) *cursor++ = '-';
  if (value == 0.0F) {
    std::memcpy(cursor, "0.0", 3);
    return static_cast<size_t>(cursor - out) + 3;
  }

  // to_chars in scientific form yields the shortest round-tripping digits, nearest to the exact value when several
  // qualify, as d[.ddd]e±XX; only the layout is ours.
  char scientific[48];
  const auto result =
      std::to_chars(scientific, scientific + sizeof scientific, std::fabs(value), std::chars_format::scientific);
  char digits[16];
  int digitCount = 0;
  const char* p = scientific;
  for (; p != result.ptr && *p != 'e'; ++p) {
    if (*p != '.') digits[digitCount++] = *p;
  }
  int exponent = 0;
  std::from_chars(p + (p[1] == '+' ? 2 : 1), result.ptr, exponent);

  if (exponent >= -6 && exponent <= 12) {
    if (exponent >= digitCount - 1) {
      std::memcpy(cursor, digits, static_cast<size_t>(digitCount));
      cursor += digitCount;
      for (int i = 0; i < exponent - digitCount + 1; ++i) *cursor++ = '0';
      *cursor++ = '.';
      *cursor++ = '0';
    } else if (exponent >= 0) {
      std::memcpy(cursor, digits, static_cast<size_t>(exponent + 1));
      cursor += exponent + 1;
      *cursor++ = '.';
      std::memcpy(cursor, digits + exponent + 1, static_cast<size_t>(digitCount - exponent - 1));
      cursor += digitCount - exponent - 1;
    } else {
      *cursor++ = '0';
      *cursor++ = '.';
      for (int i = 0; i < -exponent - 1; ++i) *cursor++ = '0';
      std::memcpy(cursor, digits, static_cast<size_t>(digitCount));
      cursor += digitCount;
    }
  } else {
    *cursor++ = digits[0];
    if (digitCount > 1) {
      *cursor++ = '.';
      std::memcpy(cursor, digits + 1, static_cast<size_t>(digitCount - 1));
      cursor += digitCount - 1;
    }
    *cursor++ = 'e';
    *cursor++ = exponent < 0 ? '-' : '+';
    cursor = std::to_chars(cursor, cursor + 8, exponent < 0 ? -exponent : exponent).ptr;
  }
  return static_cast<size_t>(cursor - out);
}

std::string formatFloat32(float value) {
  char text[kMaxFloat32TextBytes];
  return std::string(text, formatFloat32(value, text));
}

}  // namespace treemon
