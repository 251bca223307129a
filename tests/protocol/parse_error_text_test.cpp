#include "protocol/parse_error_text.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "protocol/printable.h"
#include "protocol/protocol.h"

namespace treemon {
namespace {

TEST(DescribedString, EscapesQuotesControlsAndWhatDoesNotPrint) {
  const struct {
    std::string_view name, text, described;
  } cases[] = {
      {"plain", "abc", R"("abc")"},
      {"empty", "", R"("")"},
      {"two-character escapes", std::string_view("\"\\\t\r\n\0", 6), R"("\"\\\t\r\n\0")"},
      {"other controls", "\x01\x1f\x7f\b\f", R"("\u{1}\u{1f}\u{7f}\u{8}\u{c}")"},
      {"C1 control and no-break space", "\xC2\x85\xC2\xA0", R"("\u{85}\u{a0}")"},
      {"format, separators, private use", "\xE2\x80\x8B\xE2\x80\xA8\xE2\x80\xA9\xEE\x80\x80\xE3\x80\x80",
       R"("\u{200b}\u{2028}\u{2029}\u{e000}\u{3000}")"},
      {"unassigned", "\xF1\x80\x80\x80\xF3\xA0\x80\x81\xEF\xBF\xBF", R"("\u{40000}\u{e0001}\u{ffff}")"},
      {"letters, marks, symbols print", "\xC3\xA9\xCC\x81\xE2\x82\xAC\xF0\x9F\x98\x80 '/",
       "\"\xC3\xA9\xCC\x81\xE2\x82\xAC\xF0\x9F\x98\x80 '/\""},
      {"ill-formed bytes become U+FFFD", "a\xFF\xC3", "\"a\xEF\xBF\xBD\xEF\xBF\xBD\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out;
    appendDescribedString(out, c.text);
    EXPECT_EQ(out, c.described);
  }
}

// Described piece by piece with every small budget, the pieces join into the whole description: a piece never
// ends inside a character, an escape or an ill-formed run.
TEST(DescribedString, PiecesJoinIntoTheWholeDescription) {
  // The last text has sequences broken off by a space and continuation bytes with no lead byte, so
  // a cut could fall inside an ill-formed run.
  const std::string_view texts[] = {
      "plain text",
      "\x7f\x7f\x01\"\\\t",
      "\xC3\xA9\xCC\x81\xE2\x82\xAC\xF0\x9F\x98\x80\xC2\x85",
      "a\xFF\xC3\xE2\x82 \xF0\x9F\x98 \x80\x80\x80\x80z",
  };
  for (const std::string_view text : texts) {
    SCOPED_TRACE(text);
    std::string whole;
    appendDescribedString(whole, text);
    for (size_t budget = 1; budget <= 12; ++budget) {
      // The pieces come without the enclosing quotes, so the test adds them around the joined
      // text.
      std::string joined = "\"";
      size_t from = 0;
      while (from < text.size()) {
        std::string piece;
        const size_t next = appendDescribedPiece(piece, text, from, budget);
        ASSERT_GT(next, from);
        from = next;
        joined += piece;
      }
      joined += '"';
      EXPECT_EQ(joined, whole) << "budget " << budget;
    }
  }
}

// Many rows sit on either side of a boundary, such as 0x7E and 0x7F or 0xA0 and 0xA1. Surrogates,
// private use and unassigned code points count as not printable, while the combining mark 0x300
// does.
TEST(Printable, TableFollowsTheGeneralCategory) {
  const struct {
    char32_t codePoint;
    bool printable;
  } cases[] = {
      {0x0, false},    {0x1F, false},    {0x20, true},     {0x41, true},      {0x7E, true},    {0x7F, false},
      {0x9F, false},   {0xA0, false},    {0xA1, true},     {0xAD, false},     {0x300, true},   {0x378, false},
      {0x1680, false}, {0x200B, false},  {0x2028, false},  {0x3000, false},   {0x4E00, true},  {0xD800, false},
      {0xDFFF, false}, {0xE000, false},  {0xFEFF, false},  {0xFFFD, true},    {0xFFFF, false}, {0x1F600, true},
      {0x20000, true}, {0xE0001, false}, {0xF0000, false}, {0x10FFFF, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<uint32_t>(c.codePoint));
    EXPECT_EQ(isPrintable(c.codePoint), c.printable);
  }
}

TEST(RenderParseError, AppendsThePositionOnlyWhenThereIsOne) {
  EXPECT_EQ(renderedParseErrorText(CommandParseError{"missing field `version`", std::nullopt}),
            "missing field `version`");
  EXPECT_EQ(renderedParseErrorText(CommandParseError{"trailing comma", TextPosition{1, 32}}),
            "trailing comma at line 1 column 32");
}

}  // namespace
}  // namespace treemon
