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

TEST(RepairUtf8, ReplacesEachMaximalIllFormedSubpartOnce) {
  const struct {
    std::string_view row, input, expected;
  } cases[] = {
      {"ascii", "ls -l", "ls -l"},
      {"valid multibyte", "h\xC3\xA9llo \xE2\x9C\x93 \xF0\x9F\x98\x80", "h\xC3\xA9llo \xE2\x9C\x93 \xF0\x9F\x98\x80"},
      {"0xFF",
       "a\xFF"
       "b",
       "a?b"},
      {"lone continuation", "\x80", "?"},
      {"two continuations", "\x80\xBF", "??"},
      {"overlong two-byte lead", "\xC0\xAF", "??"},
      {"C1 lead", "\xC1\xBF", "??"},
      {"truncated three-byte at end", "x\xE2\x82", "x?"},
      {"truncated four-byte then ascii", "\xF0\x9F\x98z", "?z"},
      {"overlong three-byte", "\xE0\x80\xAF", "???"},
      {"surrogate", "\xED\xA0\x80", "???"},
      {"last code point", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
      {"above U+10FFFF", "\xF4\x90\x80\x80", "????"},
      {"F5 lead", "\xF5\x80", "??"},
      {"lead interrupted by lead", "\xE2\xC3\xA9", "?\xC3\xA9"},
      // The example the Unicode Standard gives for substitution of maximal subparts.
      {"standard example", "\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64", "a???b?c??d"},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.row);
    EXPECT_EQ(repairUtf8(c.input), withReplacements(c.expected));
  }
}

TEST(RepairUtf8, KeepsNulBytes) { EXPECT_EQ(repairUtf8(std::string_view("a\0b", 3)), std::string("a\0b", 3)); }

TEST(CutToCharBoundary, StepsBackOutOfACharacter) {
  const std::string twoByte = "\xC3\xA9";
  const std::string threeByte = "\xE2\x9C\x93";
  const struct {
    std::string_view row;
    std::string text;
    size_t limit;
    size_t expectedBytes;
  } cases[] = {
      {"1023 ascii bytes and a two-byte character", std::string(1023, 'a') + twoByte, 1024, 1023},
      {"exactly 1024 bytes", std::string(1024, 'a'), 1024, 1024},
      {"1022 ascii bytes and a two-byte character", std::string(1022, 'a') + twoByte, 1024, 1024},
      {"1025 ascii bytes", std::string(1025, 'a'), 1024, 1024},
      {"three-byte character across the limit", std::string(255, 'a') + threeByte, 256, 255},
      {"three-byte character ending at the limit", std::string(253, 'a') + threeByte + "b", 256, 256},
      {"shorter than the limit", "ab", 256, 2},
      {"a character larger than the limit", threeByte, 2, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.row);
    EXPECT_EQ(cutToCharBoundary(c.text, c.limit), std::string_view(c.text).substr(0, c.expectedBytes));
  }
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
