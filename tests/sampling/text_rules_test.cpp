#include "sampling/text_rules.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace treemon {
namespace {

constexpr std::string_view kFffd = "\xEF\xBF\xBD";

std::string withReplacements(std::string_view pattern) {
  // '?' in a pattern stands for one U+FFFD.
  std::string out;
  for (const char c : pattern) {
    if (c == '?') {
      out += kFffd;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

TEST(HostText, CutsAfterTheRepair) {
  // 1023 bytes and a 0xFF become 1023 bytes and a three-byte U+FFFD, which no longer fits in 1024.
  EXPECT_EQ(hostText(std::string(1023, 'n') + "\xFF", kMaxNameBytes), std::string(1023, 'n'));
  EXPECT_EQ(hostText(std::string(1021, 'n') + "\xFF", kMaxNameBytes), std::string(1021, 'n') + std::string(kFffd));
  EXPECT_EQ(hostText("\xFF", kMaxNameBytes), kFffd);
}

TEST(JoinArguments, JoinsWithSingleSpacesAndNoQuoting) {
  const struct {
    std::string_view row;
    std::vector<std::string> arguments;
    std::string_view expected;
  } cases[] = {
      {"three arguments", {"ls", "-l", "/tmp"}, "ls -l /tmp"},
      {"an argument holding a space", {"echo", "a b"}, "echo a b"},
      {"the same text as three arguments", {"echo", "a", "b"}, "echo a b"},
      {"one argument", {"sleep"}, "sleep"},
      {"empty arguments keep their separators", {"a", "", "b"}, "a  b"},
      {"ill-formed arguments", {"\xE2\x82", "\xAC"}, "? ?"},
      {"none", {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.row);
    EXPECT_EQ(joinArguments(c.arguments), withReplacements(c.expected));
  }
}

}  // namespace
}  // namespace treemon
