#include "protocol/decimal_format.h"

#include <gtest/gtest.h>

#include <array>
#include <charconv>
#include <cstdint>
#include <limits>
#include <string_view>

namespace treemon {
namespace {

// formatDecimal must give std::to_chars's text for every value and stay within its room. The values are every edge
// where the digit count or the eight-digit grouping changes, and a sweep through each length between them.
TEST(FormatDecimal, WritesWhatToCharsWritesWithinItsRoom) {
  std::vector<uint64_t> values = {0, std::numeric_limits<uint64_t>::max(), std::numeric_limits<uint64_t>::max() - 1,
                                  std::numeric_limits<uint32_t>::max(), uint64_t{1} << 32};
  for (uint64_t power = 1; power <= 10'000'000'000'000'000'000ULL; power *= 10) {
    values.insert(values.end(), {power - 1, power, power + 1, power * 2 - 1});
    if (power > std::numeric_limits<uint64_t>::max() / 10) break;
  }
  for (uint64_t value = 0; value < 100'000'000; value += 9'973) values.push_back(value);
  for (uint64_t value = 100'000'000; value < std::numeric_limits<uint64_t>::max() / 2; value += value / 97 + 1) {
    values.push_back(value);
  }
  constexpr char kUntouched = 'x';
  for (const uint64_t value : values) {
    std::array<char, kMostDecimalBytes + 8> written;
    written.fill(kUntouched);
    const char* const end = formatDecimal(written.data(), value);
    std::array<char, 24> expected;
    const char* const expectedEnd = std::to_chars(expected.data(), expected.data() + expected.size(), value).ptr;
    ASSERT_EQ(std::string_view(written.data(), end), std::string_view(expected.data(), expectedEnd)) << value;
    for (size_t at = kMostDecimalBytes; at < written.size(); ++at) ASSERT_EQ(written[at], kUntouched) << value;
  }
}

}  // namespace
}  // namespace treemon
