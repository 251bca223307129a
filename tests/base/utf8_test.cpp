/*
 * Pins down how the UTF-8 functions judge well-formed, cut and ill-formed bytes. scanUtf8 reports
 * one character or one ill-formed subpart, and isValidUtf8 and repairUtf8 are held to the same
 * rules over longer texts. cutToCharBoundary is checked for shortening a text without splitting a
 * character. Table rows carry a name that a failure prints.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "base/base.h"

namespace treemon {
namespace {

// Expands an expected text, so "a?b" becomes a, EF BF BD, b. A real question mark cannot be
// expected this way, and no input in the table holds one.
std::string withReplacements(std::string_view pattern) {
  // '?' in a pattern stands for one U+FFFD.
  std::string out;
  for (const char c : pattern) {
    if (c == '?') {
      out += kReplacementCharacterUtf8;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Each row is a text and what starts it: the character, or the length of the ill-formed subpart found instead.
TEST(ScanUtf8, DecodesTheFirstCharacterOrMeasuresItsIllFormedSubpart) {
  // An ill-formed length counts the bytes that could still have begun a character. E2 82 followed
  // by z gives 2, since only the third byte is wrong. E0 9F gives 1, since E0 needs a second byte
  // of at least A0; likewise ED allows at most 9F, F0 at least 90 and F4 at most 8F.
  const struct {
    std::string_view row, bytes;
    char32_t codePoint;
    size_t length;
    bool isValid;
  } cases[] = {
      {"ascii", "a\xFF", U'a', 1, true},
      {"nul", std::string_view("\0", 1), 0, 1, true},
      {"last ascii", "\x7F", 0x7F, 1, true},
      {"first two-byte", "\xC2\x80", 0x80, 2, true},
      {"last two-byte", "\xDF\xBF", 0x7FF, 2, true},
      {"first three-byte", "\xE0\xA0\x80", 0x800, 3, true},
      {"last before the surrogates", "\xED\x9F\xBF", 0xD7FF, 3, true},
      {"first after the surrogates", "\xEE\x80\x80", 0xE000, 3, true},
      {"replacement character itself", "\xEF\xBF\xBD", 0xFFFD, 3, true},
      {"first four-byte", "\xF0\x90\x80\x80", 0x10000, 4, true},
      {"last code point", "\xF4\x8F\xBF\xBF", 0x10FFFF, 4, true},
      {"lone continuation", "\x80", kReplacementCharacter, 1, false},
      {"overlong two-byte leads", "\xC0\x80", kReplacementCharacter, 1, false},
      {"C1 lead", "\xC1\xBF", kReplacementCharacter, 1, false},
      {"overlong three-byte", "\xE0\x9F\xBF", kReplacementCharacter, 1, false},
      {"surrogate", "\xED\xA0\x80", kReplacementCharacter, 1, false},
      {"overlong four-byte", "\xF0\x8F\xBF\xBF", kReplacementCharacter, 1, false},
      {"above U+10FFFF", "\xF4\x90\x80\x80", kReplacementCharacter, 1, false},
      {"F5 lead", "\xF5\x80\x80\x80", kReplacementCharacter, 1, false},
      {"FF", "\xFF", kReplacementCharacter, 1, false},
      {"two-byte cut at the end", "\xC3", kReplacementCharacter, 1, false},
      {"three-byte cut at the end", "\xE2\x82", kReplacementCharacter, 2, false},
      {"four-byte cut at the end", "\xF0\x9F\x98", kReplacementCharacter, 3, false},
      {"three-byte interrupted by ascii", "\xE2\x82z", kReplacementCharacter, 2, false},
      {"four-byte interrupted by a lead", "\xF0\x9F\xC3\xA9", kReplacementCharacter, 2, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.row);
    const Utf8Sequence sequence = scanUtf8(c.bytes);
    EXPECT_EQ(sequence.codePoint, c.codePoint);
    EXPECT_EQ(sequence.length, c.length);
    EXPECT_EQ(sequence.isValid, c.isValid);
    // Only the scanned bytes are validated: the first row goes on with FF, which would make the
    // whole text invalid.
    EXPECT_EQ(isValidUtf8(c.bytes.substr(0, c.length)), c.isValid);
    // Ill-formed rows are left out because they report U+FFFD, whose encoding EF BF BD is not what
    // was read.
    if (c.isValid) {
      std::string encoded;
      appendUtf8(encoded, c.codePoint);
      EXPECT_EQ(encoded, c.bytes.substr(0, c.length));
    }
  }
}

// The validator skips ASCII eight bytes at a time; a bad byte is found wherever it falls in or after such a run.
TEST(IsValidUtf8, FindsABadByteAtEveryPlaceAroundTheAsciiRuns) {
  EXPECT_TRUE(isValidUtf8(""));
  // Up to 17 bytes, two runs of eight and one more, put the bad byte at each offset within a run
  // and just past the second.
  for (size_t asciiBefore = 0; asciiBefore <= 17; ++asciiBefore) {
    SCOPED_TRACE(asciiBefore);
    const std::string ascii(asciiBefore, 'a');
    EXPECT_TRUE(isValidUtf8(ascii));
    EXPECT_TRUE(isValidUtf8(ascii + "\xC3\xA9" + ascii));
    EXPECT_FALSE(isValidUtf8(ascii + "\xFF" + ascii));
    // Nothing follows here, so the character is cut by the end of the text.
    EXPECT_FALSE(isValidUtf8(ascii + "\xE2\x82"));
    // Each byte has the bit pattern its place asks for; only the range allowed after ED rules the
    // surrogate out.
    EXPECT_FALSE(isValidUtf8(ascii + "\xED\xA0\x80" + ascii));
  }
}

TEST(RepairUtf8, ReplacesEachMaximalIllFormedSubpartOnce) {
  // The 0xFF row splits its literal because a hex escape takes in every hex digit after it, and b
  // is one. In the standard example F1 80 80, E1 80 and C2 become one replacement each, giving the
  // three after a; the lone 80 and the pair 80 BF then give one and two.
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

// Arguments in a cmdline file are parted by NULs, so a repair that dropped or replaced them would
// lose where one argument ends.
TEST(RepairUtf8, KeepsNulBytes) { EXPECT_EQ(repairUtf8(std::string_view("a\0b", 3)), std::string("a\0b", 3)); }

TEST(CutToCharBoundary, StepsBackOutOfACharacter) {
  const std::string twoByte = "\xC3\xA9";
  const std::string threeByte = "\xE2\x9C\x93";
  // In the first row the text has 1025 bytes and the limit of 1024 falls between C3 and A9, so the
  // cut steps back to 1023. With 1022 letters the character ends exactly at the limit and stays. A
  // first character that does not fit leaves an empty text.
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

}  // namespace
}  // namespace treemon
