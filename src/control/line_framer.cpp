#include "control/line_framer.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace treemon {
namespace {

// A buffer grown by one very long line is given back once the line is gone.
constexpr size_t kRetainedBufferBytes = 4 * LineFramer::kReadChunkBytes;

FramedLine classify(std::string_view text) {
  if (!isValidUtf8(text)) return FramedLine{LineKind::NotUtf8, {}};
  return FramedLine{isBlank(text) ? LineKind::Blank : LineKind::Command, text};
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

bool isValidUtf8(std::string_view text) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const size_t size = text.size();
  size_t index = 0;
  while (index < size) {
    // ASCII runs are the common case; skip them eight bytes at a time.
    while (index + 8 <= size) {
      uint64_t word = 0;
      std::memcpy(&word, bytes + index, 8);
      if ((word & 0x8080808080808080ULL) != 0) break;
      index += 8;
    }
    if (index == size) break;
    const unsigned char lead = bytes[index];
    if (lead < 0x80) {
      ++index;
      continue;
    }
    size_t length = 0;
    unsigned char secondLow = 0x80;
    unsigned char secondHigh = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      if (lead == 0xE0) secondLow = 0xA0;   // overlong
      if (lead == 0xED) secondHigh = 0x9F;  // surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) secondLow = 0x90;   // overlong
      if (lead == 0xF4) secondHigh = 0x8F;  // above U+10FFFF
    } else {
      return false;
    }
    if (size - index < length) return false;
    if (bytes[index + 1] < secondLow || bytes[index + 1] > secondHigh) return false;
    for (size_t offset = 2; offset < length; ++offset) {
      if ((bytes[index + offset] & 0xC0) != 0x80) return false;
    }
    index += length;
  }
  return true;
}

bool isBlank(std::string_view text) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  size_t index = 0;
  while (index < text.size()) {
    const unsigned char lead = bytes[index];
    char32_t codePoint = lead;
    size_t length = 1;
    if (lead >= 0xF0) {
      return false;  // no white space lies beyond the first plane
    } else if (lead >= 0xE0 && index + 2 < text.size()) {
      codePoint = ((lead & 0x0Fu) << 12) | ((bytes[index + 1] & 0x3Fu) << 6) | (bytes[index + 2] & 0x3Fu);
      length = 3;
    } else if (lead >= 0xC0 && index + 1 < text.size()) {
      codePoint = ((lead & 0x1Fu) << 6) | (bytes[index + 1] & 0x3Fu);
      length = 2;
    }
    if (!isUnicodeWhiteSpace(codePoint)) return false;
    index += length;
  }
  return true;
}

}  // namespace treemon
