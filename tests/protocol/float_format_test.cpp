/*
 * Pins how floating point values are written as text, for single precision on the wire and for the
 * doubles quoted in rejections. Two tables fix the layout at the edges where it changes between
 * plain and scientific, and a random sweep checks that the single precision form reads back to the
 * same bits.
 */
#include "protocol/float_format.h"

#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>

namespace treemon {
namespace {

// JSON has no number for NaN or the infinities, so they become null. Only the digits needed to
// identify the float are written and the rest is filled with zeros: 123456789 is stored as
// 123456792 and comes out as 123456790.0.
TEST(FormatFloat32, WritesTheWireForms) {
  const struct {
    float value;
    std::string_view text;
  } cases[] = {
      {std::numeric_limits<float>::quiet_NaN(), "null"},
      {std::numeric_limits<float>::infinity(), "null"},
      {-std::numeric_limits<float>::infinity(), "null"},
      {0.0F, "0.0"},
      {-0.0F, "-0.0"},
      {1.0F, "1.0"},
      {100.0F, "100.0"},
      {0.5F, "0.5"},
      {12.5F, "12.5"},
      {-2.5F, "-2.5"},
      {1234567.0F, "1234567.0"},
      {2.0F / 3.0F, "0.6666667"},
      {123456789.0F, "123456790.0"},
      {0.1F, "0.1"},
      {0.00123F, "0.00123"},
      {1e12F, "1000000000000.0"},
      {1e13F, "1e+13"},
      {1.5e13F, "1.5e+13"},
      {1e-6F, "0.000001"},
      {1e-7F, "1e-7"},
      {2.5e-7F, "2.5e-7"},
      {std::numeric_limits<float>::max(), "3.4028235e+38"},
      {std::numeric_limits<float>::denorm_min(), "1e-45"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(formatFloat32(c.value), c.text);
  }
}

// A rejection lays out a double the same way, with a wider positional range.
TEST(FormatDescribedFloat, PlainFromExponentMinus5To15ElseScientific) {
  // The limits differ from formatFloat32 at both ends: 1e15 is still plain here, but 0.000001 is
  // already 1e-6.
  const struct {
    double value;
    std::string_view text;
  } cases[] = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1000.0, "1000.0"},
      {1.5, "1.5"},
      {-1.5, "-1.5"},
      {0.1, "0.1"},
      {0.00001, "0.00001"},
      {0.000012345, "0.000012345"},
      {0.000001, "1e-6"},
      {-0.0000015, "-1.5e-6"},
      {123456.789, "123456.789"},
      {999999999999999.9, "999999999999999.9"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e+16"},
      {1.8446744073709552e19, "1.8446744073709552e+19"},
      {-9223372036854775808.0, "-9.223372036854776e+18"},
      {1e308, "1e+308"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {5e-324, "5e-324"},
      {2.2250738585072014e-308, "2.2250738585072014e-308"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(formatDescribedFloat(c.value), c.text);
  }
}

// Every finite float must read back to itself; the layout must never lose or invent digits.
TEST(FormatFloat32, ReadsBackToTheSameValueForRandomBitPatterns) {
  // The fixed seed gives the same patterns on every run.
  std::mt19937 random(20261216);
  int checked = 0;
  for (int i = 0; i < 2'000'000; ++i) {
    const float value = std::bit_cast<float>(static_cast<uint32_t>(random()));
    const std::string text = formatFloat32(value);
    if (!std::isfinite(value)) {
      ASSERT_EQ(text, "null");
      continue;
    }
    float readBack = 0.0F;
    const auto result = std::from_chars(text.data(), text.data() + text.size(), readBack);
    ASSERT_EQ(result.ec, std::errc()) << text;
    ASSERT_EQ(result.ptr, text.data() + text.size()) << text;
    // Compares bits because == would let -0.0 pass for 0.0.
    ASSERT_EQ(std::bit_cast<uint32_t>(readBack), std::bit_cast<uint32_t>(value)) << text;
    ++checked;
  }
  // About 1 pattern in 256 is not finite, so nearly two million should be counted. The bound
  // catches a loop that skips its work.
  EXPECT_GT(checked, 1'000'000);
}

}  // namespace
}  // namespace treemon
