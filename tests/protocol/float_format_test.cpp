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

// Every finite float must read back to itself; the layout must never lose or invent digits.
TEST(FormatFloat32, ReadsBackToTheSameValueForRandomBitPatterns) {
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
    ASSERT_EQ(std::bit_cast<uint32_t>(readBack), std::bit_cast<uint32_t>(value)) << text;
    ++checked;
  }
  EXPECT_GT(checked, 1'000'000);
}

}  // namespace
}  // namespace treemon
