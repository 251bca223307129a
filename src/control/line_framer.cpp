#include "control/line_framer.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "base/base.h"

namespace treemon {
namespace {

// A buffer grown by one very long line is given back once the line is gone.
constexpr size_t kRetainedBufferBytes = 4 * LineFramer::kReadChunkBytes;

FramedLine classify(std::string_view text) {
  if (!isValidUtf8(text)) return FramedLine{LineKind::NotUtf8, {}};
  return FramedLine{isBlank(text) ? LineKind::Blank : LineKind::Text, text};
}

bool isUnicodeWhiteSpace(char32_t codePoint) {
  return (codePoint >= 0x09 && codePoint <= 0x0D) || codePoint == 0x20 || codePoint == 0x85 || codePoint == 0xA0 ||
         codePoint == 0x1680 || (codePoint >= 0x2000 && codePoint <= 0x200A) || codePoint == 0x2028 ||
         codePoint == 0x2029 || codePoint == 0x202F || codePoint == 0x205F || codePoint == 0x3000;
}

}  // namespace

std::span<char> LineFramer::spaceForRead() {
  if (lineStart_ > 0) {
    // Moves only the unfinished line; a long line is moved at most once, when it began in an earlier read.
    const size_t pending = filled_ - lineStart_;
    std::memmove(buffer_.get(), buffer_.get() + lineStart_, pending);
    scanned_ -= lineStart_;
    filled_ = pending;
    lineStart_ = 0;
  }
  reserveForRead();
  return std::span<char>(buffer_.get() + filled_, capacity_ - filled_);
}

void LineFramer::reserveForRead() {
  size_t wanted = capacity_;
  if (capacity_ > kRetainedBufferBytes && filled_ < kReadChunkBytes) wanted = 2 * kReadChunkBytes;
  while (wanted < filled_ + kReadChunkBytes) wanted = std::max(2 * wanted, 2 * kReadChunkBytes);
  if (wanted == capacity_) return;
  auto grown = std::make_unique_for_overwrite<char[]>(wanted);
  if (filled_ > 0) std::memcpy(grown.get(), buffer_.get(), filled_);
  buffer_ = std::move(grown);
  capacity_ = wanted;
}

void LineFramer::commitRead(size_t count) { filled_ += count; }

std::optional<FramedLine> LineFramer::nextLine() {
  // Only bytes not searched before are searched, so a line arriving in many reads costs time linear in its size.
  if (scanned_ == filled_) return std::nullopt;
  const void* found = std::memchr(buffer_.get() + scanned_, '\n', filled_ - scanned_);
  if (found == nullptr) {
    scanned_ = filled_;
    return std::nullopt;
  }
  const size_t lineFeed = static_cast<size_t>(static_cast<const char*>(found) - buffer_.get());
  std::string_view text(buffer_.get() + lineStart_, lineFeed - lineStart_);
  lineStart_ = lineFeed + 1;
  scanned_ = lineStart_;
  if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
  return classify(text);
}

std::optional<FramedLine> LineFramer::finishInput() {
  if (lineStart_ == filled_) return std::nullopt;
  const std::string_view text(buffer_.get() + lineStart_, filled_ - lineStart_);
  lineStart_ = filled_;
  scanned_ = filled_;
  return classify(text);
}

bool isBlank(std::string_view text) {
  size_t index = 0;
  while (index < text.size()) {
    const Utf8Sequence sequence = scanUtf8(text.substr(index));
    if (!isUnicodeWhiteSpace(sequence.codePoint)) return false;
    index += sequence.length;
  }
  return true;
}

}  // namespace treemon
