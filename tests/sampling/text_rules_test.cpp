/*
 * Checks how text from the host is repaired and cut to a byte limit, and how a NUL-separated
 * command line becomes one line of text. withReplacements lets the expected strings show each
 * U+FFFD as a question mark.
 */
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
  // 1021 bytes and the three of U+FFFD make exactly 1024, so the replacement is kept whole.
  EXPECT_EQ(hostText(std::string(1021, 'n') + "\xFF", kMaxNameBytes), std::string(1021, 'n') + std::string(kFffd));
  EXPECT_EQ(hostText("\xFF", kMaxNameBytes), kFffd);
}

TEST(AppendCommandText, JoinsTheArgumentsWithSingleSpacesAndNoQuoting) {
  using namespace std::string_view_literals;
  const struct {
    std::string_view row;
    // The sv literals keep the embedded NULs; built from a plain char pointer, the view would stop
    // at the first one.
    std::string_view cmdline;
    std::string_view expected;
  } cases[] = {
      {"three arguments", "ls\0-l\0/tmp\0"sv, "ls -l /tmp"},
      {"an argument holding a space", "echo\0a b\0"sv, "echo a b"},
      {"the same text as three arguments", "echo\0a\0b\0"sv, "echo a b"},
      {"one argument", "sleep\0"sv, "sleep"},
      {"empty arguments keep their separators", "a\0\0b\0"sv, "a  b"},
      {"an empty last argument", "a\0\0"sv, "a "},
      {"ill-formed arguments, each repaired on its own", "\xE2\x82\0\xAC\0"sv, "? ?"},
      {"rewritten in place, without the last NUL", "worker: idle"sv, "worker: idle"},
      {"one empty argument", "\0"sv, ""},
      {"none", ""sv, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.row);
    // The prefix shows that the function appends and leaves earlier text alone.
    std::string out = "kept ";
    appendCommandText(out, c.cmdline);
    EXPECT_EQ(out, "kept " + withReplacements(c.expected));
  }
}

}  // namespace
}  // namespace treemon
