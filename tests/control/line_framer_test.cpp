/*
 * Tests how raw input bytes are cut into lines and how each line is classed as text, blank or not
 * UTF-8. A helper plays the part of the reader: it asks for space, copies some bytes in, commits
 * them and drains the finished lines before the next round, then ends the input. The same inputs
 * run with several read sizes, because the result must not depend on where a read happens to stop.
 */
#include "control/line_framer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace treemon {
namespace {

// Holds its own copy of the text, so the lines can be compared after the framer has taken in more
// input.
struct Framed {
  LineKind kind;
  std::string text;
  bool operator==(const Framed&) const = default;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Framed.
// The names are indexed by the numeric value of LineKind and must keep the order of that enum.
void PrintTo(const Framed& framed, std::ostream* out) {
  static constexpr const char* kNames[] = {"Text", "Blank", "NotUtf8"};
  *out << kNames[static_cast<int>(framed.kind)] << " \"" << framed.text << "\"";
}

// Feeds the input in reads of at most chunkBytes and collects every line the framer hands out.
std::vector<Framed> frame(std::string_view input, size_t chunkBytes) {
  LineFramer framer;
  std::vector<Framed> lines;
  // Dereferences without a check; the callers below test the optional first.
  const auto collect = [&](const std::optional<FramedLine>& line) {
    lines.push_back(Framed{line->kind, std::string(line->text)});
  };
  // Asked before anything was read, as the intake does on start.
  while (const std::optional<FramedLine> line = framer.nextLine()) collect(line);
  while (!input.empty()) {
    const std::span<char> space = framer.spaceForRead();
    // The framer may offer less space than chunkBytes, so the smallest of the three limits wins.
    // It has to offer at least one byte, or the input would stop shrinking and the loop would not
    // end.
    const size_t count = std::min({chunkBytes, space.size(), input.size()});
    std::memcpy(space.data(), input.data(), count);
    framer.commitRead(count);
    input.remove_prefix(count);
    while (const std::optional<FramedLine> line = framer.nextLine()) collect(line);
  }
  // Yields the unterminated rest, if there is one: "a\nb" gives "b" here, while "a\nb\n" has
  // nothing left.
  if (const std::optional<FramedLine> last = framer.finishInput()) collect(last);
  return lines;
}

TEST(LineFramer, SplitsOnLineFeedsWhateverTheReadSizes) {
  const LineKind command = LineKind::Text;
  const LineKind blank = LineKind::Blank;
  const LineKind notUtf8 = LineKind::NotUtf8;
  const struct {
    std::string_view name, input;
    std::vector<Framed> lines;
  } cases[] = {
      {"nothing", "", {}},
      {"two lines", "a\nb\n", {{command, "a"}, {command, "b"}}},
      {"last line without line feed", "a\nb", {{command, "a"}, {command, "b"}}},
      {"carriage return before line feed removed", "a\r\nb\r\n", {{command, "a"}, {command, "b"}}},
      {"only one carriage return removed", "a\r\r\n", {{command, "a\r"}}},
      {"carriage return inside kept", "a\rb\n", {{command, "a\rb"}}},
      {"carriage return at the very end kept", "a\r", {{command, "a\r"}}},
      {"leading and trailing spaces kept", " a \n", {{command, " a "}}},
      {"empty lines", "\n\r\n", {{blank, ""}, {blank, ""}}},
      {"spaces and tabs", " \t \n", {{blank, " \t "}}},
      {"lone carriage return at the end", "\r", {{blank, "\r"}}},
      {"no-break space", "\xC2\xA0\n", {{blank, "\xC2\xA0"}}},
      {"next line, ideographic space, line separator",
       "\xC2\x85\xE3\x80\x80\xE2\x80\xA8\x0B\x0C\n",
       {{blank, "\xC2\x85\xE3\x80\x80\xE2\x80\xA8\x0B\x0C"}}},
      {"zero width space is not white", "\xE2\x80\x8B\n", {{command, "\xE2\x80\x8B"}}},
      {"byte order mark is not white", "\xEF\xBB\xBF\n", {{command, "\xEF\xBB\xBF"}}},
      {"bad byte", "a\nb\xFF\nc\n", {{command, "a"}, {notUtf8, ""}, {command, "c"}}},
      {"surrogate", "\xED\xA0\x80\n", {{notUtf8, ""}}},
      {"overlong", "\xC0\xAF\n", {{notUtf8, ""}}},
      {"above U+10FFFF", "\xF4\x90\x80\x80\n", {{notUtf8, ""}}},
      {"cut short at the end", "ok\xE2\x82", {{notUtf8, ""}}},
      {"cut short before the line feed", "\xE2\x82\n", {{notUtf8, ""}}},
      {"four-byte character", "\xF0\x9F\x98\x80\n", {{command, "\xF0\x9F\x98\x80"}}},
  };
  for (const auto& c : cases) {
    // Reads of one byte split the four-byte character over four reads and part a carriage return
    // from its line feed. The largest size does not limit these short inputs at all.
    for (const size_t chunkBytes : {size_t{1}, size_t{2}, size_t{3}, size_t{1} << 20}) {
      SCOPED_TRACE(std::string(c.name) + ", reads of " + std::to_string(chunkBytes));
      EXPECT_EQ(frame(c.input, chunkBytes), c.lines);
    }
  }
}

TEST(LineFramer, LongLinesArriveWholeBetweenShortOnes) {
  const std::string longLine(3 << 20, 'x');
  // The first long line loses its carriage return. The second has no line feed, so it comes out
  // only through finishInput.
  const std::string input = "a\n" + longLine + "\r\nb\n" + longLine;
  // At 4096 bytes a 3 MiB line spans more than 700 reads, so the start of the line has to survive
  // many rounds of spaceForRead and commitRead.
  for (const size_t chunkBytes : {size_t{4096}, size_t{100'000}, LineFramer::kReadChunkBytes}) {
    SCOPED_TRACE(chunkBytes);
    const std::vector<Framed> lines = frame(input, chunkBytes);
    // ASSERT rather than EXPECT, since the indexing below needs four lines.
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0].text, "a");
    EXPECT_EQ(lines[1].text, longLine);
    EXPECT_EQ(lines[2].text, "b");
    EXPECT_EQ(lines[3].text, longLine);
  }
}

}  // namespace
}  // namespace treemon
