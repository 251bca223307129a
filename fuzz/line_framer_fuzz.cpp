// Feeds an arbitrary byte stream to the LineFramer in reads of varying sizes and checks the lines against a plain
// framing of the whole stream at once: split on line feeds, one carriage return removed before each, the last
// line taken as it is, UTF-8 decided by a straightforward decoder, blank by the White_Space list.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "control/line_framer.h"

namespace treemon {
namespace {

struct Line {
  LineKind kind;
  std::string text;
  bool operator==(const Line&) const = default;
};

// Decodes the whole text or reports it ill-formed; collects the code points.
bool decodeUtf8(std::string_view text, std::vector<char32_t>& codePoints) {
  for (size_t index = 0; index < text.size();) {
    const auto lead = static_cast<unsigned char>(text[index]);
    size_t length = 0;
    if (lead < 0x80) length = 1;
    else if (lead >= 0xC0 && lead < 0xE0) length = 2;
    else if (lead >= 0xE0 && lead < 0xF0) length = 3;
    else if (lead >= 0xF0 && lead < 0xF8) length = 4;
    if (length == 0 || index + length > text.size()) return false;
    char32_t codePoint = length == 1 ? lead : lead & (0x7F >> length);
    for (size_t offset = 1; offset < length; ++offset) {
      const auto continuation = static_cast<unsigned char>(text[index + offset]);
      if ((continuation & 0xC0) != 0x80) return false;
      codePoint = (codePoint << 6) | (continuation & 0x3F);
    }
    constexpr char32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (codePoint < kSmallest[length] || codePoint > 0x10FFFF || (codePoint >= 0xD800 && codePoint <= 0xDFFF)) {
      return false;
    }
    codePoints.push_back(codePoint);
    index += length;
  }
  return true;
}

Line plainLine(std::string_view text) {
  std::vector<char32_t> codePoints;
  if (!decodeUtf8(text, codePoints)) return Line{LineKind::NotUtf8, ""};
  constexpr char32_t kWhiteSpace[] = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,   0xA0,   0x1680,
                                      0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006, 0x2007, 0x2008,
                                      0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  const bool blank = std::all_of(codePoints.begin(), codePoints.end(), [&](char32_t codePoint) {
    return std::find(std::begin(kWhiteSpace), std::end(kWhiteSpace), codePoint) != std::end(kWhiteSpace);
  });
  return Line{blank ? LineKind::Blank : LineKind::Text, std::string(text)};
}

std::vector<Line> plainFraming(std::string_view stream) {
  std::vector<Line> lines;
  size_t start = 0;
  for (size_t lineFeed; (lineFeed = stream.find('\n', start)) != std::string_view::npos; start = lineFeed + 1) {
    std::string_view text = stream.substr(start, lineFeed - start);
    if (text.ends_with('\r')) text.remove_suffix(1);
    lines.push_back(plainLine(text));
  }
  if (start < stream.size()) lines.push_back(plainLine(stream.substr(start)));
  return lines;
}

std::vector<Line> framerFraming(std::string_view stream, std::string_view readSizes) {
  LineFramer framer;
  std::vector<Line> lines;
  const auto collect = [&](const FramedLine& line) {
    lines.push_back(Line{line.kind, line.kind == LineKind::NotUtf8 ? "" : std::string(line.text)});
  };
  // Asked for a line before every read, the first one included, as the intake does.
  for (size_t read = 0;; ++read) {
    while (const std::optional<FramedLine> line = framer.nextLine()) collect(*line);
    if (stream.empty()) break;
    const std::span<char> space = framer.spaceForRead();
    const size_t wanted =
        readSizes.empty() ? space.size() : 1 + static_cast<unsigned char>(readSizes[read % readSizes.size()]);
    const size_t count = std::min({wanted, space.size(), stream.size()});
    std::memcpy(space.data(), stream.data(), count);
    framer.commitRead(count);
    stream.remove_prefix(count);
  }
  if (const std::optional<FramedLine> last = framer.finishInput()) collect(*last);
  return lines;
}

}  // namespace
}  // namespace treemon

// The first byte says how many of the following bytes give the read sizes; the rest is the stream.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  if (input.empty()) return 0;
  const size_t sizeBytes = std::min<size_t>(static_cast<unsigned char>(input[0]) % 8, input.size() - 1);
  const std::string_view readSizes = input.substr(1, sizeBytes);
  const std::string_view stream = input.substr(1 + sizeBytes);
  if (treemon::framerFraming(stream, readSizes) != treemon::plainFraming(stream)) {
    std::fprintf(stderr, "framing differs from the plain framing\n");
    std::abort();
  }
  return 0;
}
