/*
 * Reads text one sequence at a time: scanUtf8 judges what stands at the front and says how many
 * bytes it spans, and validation and repair step through a text by that length. Since the length
 * is never 0, their loops always move on. Encoding runs the other way, from a code point to bytes.
 */
#include "base/utf8.h"

#include <cstring>

namespace treemon {
namespace {

bool isContinuation(uint8_t byte) { return (byte & 0xC0) == 0x80; }

}  // namespace

Utf8Sequence scanUtf8(std::string_view bytes) {
  const auto lead = static_cast<uint8_t>(bytes[0]);
  if (lead < 0x80) return {lead, 1, true};
  size_t length = 0;
  char32_t codePoint = 0;
  uint8_t secondLow = 0x80;
  uint8_t secondHigh = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    codePoint = lead & 0x1Fu;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    codePoint = lead & 0x0Fu;
    if (lead == 0xE0) secondLow = 0xA0;   // overlong
    if (lead == 0xED) secondHigh = 0x9F;  // surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    codePoint = lead & 0x07u;
    if (lead == 0xF0) secondLow = 0x90;   // overlong
    if (lead == 0xF4) secondHigh = 0x8F;  // above U+10FFFF
  } else {
    // A continuation byte, C0, C1 or F5 to FF cannot start a character; the default result marks
    // that one byte as ill-formed.
    return {};
  }
  for (size_t at = 1; at < length; ++at) {
    if (at >= bytes.size()) return {kReplacementCharacter, at, false};
    const auto byte = static_cast<uint8_t>(bytes[at]);
    const uint8_t low = at == 1 ? secondLow : 0x80;
    const uint8_t high = at == 1 ? secondHigh : 0xBF;
    // The byte that does not fit is left out of the length, since it may start the next character:
    // E2 82 41 gives length 2, and the 41 is scanned afresh.
    if (byte < low || byte > high) return {kReplacementCharacter, at, false};
    codePoint = (codePoint << 6) | (byte & 0x3Fu);
  }
  return {codePoint, length, true};
}

bool isValidUtf8(std::string_view text) {
  size_t index = 0;
  while (index < text.size()) {
    // ASCII runs are the common case; skip them eight bytes at a time.
    while (text.size() - index >= 8) {
      // memcpy reads the word at any alignment, and the mask tests the high bit of all eight
      // bytes, so byte order does not matter.
      uint64_t word = 0;
      std::memcpy(&word, text.data() + index, 8);
      if ((word & 0x8080808080808080ULL) != 0) break;
      index += 8;
    }
    if (index == text.size()) break;
    if (static_cast<uint8_t>(text[index]) < 0x80) {
      ++index;
      continue;
    }
    const Utf8Sequence sequence = scanUtf8(text.substr(index));
    if (!sequence.isValid) return false;
    index += sequence.length;
  }
  return true;
}

size_t encodeUtf8(char32_t codePoint, char (&bytes)[4]) {
  const auto byte = [](char32_t bits) { return static_cast<char>(static_cast<uint8_t>(bits)); };
  if (codePoint < 0x80) {
    bytes[0] = byte(codePoint);
    return 1;
  }
  if (codePoint < 0x800) {
    bytes[0] = byte(0xC0 | (codePoint >> 6));
    bytes[1] = byte(0x80 | (codePoint & 0x3F));
    return 2;
  }
  if (codePoint < 0x10000) {
    bytes[0] = byte(0xE0 | (codePoint >> 12));
    bytes[1] = byte(0x80 | ((codePoint >> 6) & 0x3F));
    bytes[2] = byte(0x80 | (codePoint & 0x3F));
    return 3;
  }
  bytes[0] = byte(0xF0 | (codePoint >> 18));
  bytes[1] = byte(0x80 | ((codePoint >> 12) & 0x3F));
  bytes[2] = byte(0x80 | ((codePoint >> 6) & 0x3F));
  bytes[3] = byte(0x80 | (codePoint & 0x3F));
  return 4;
}

void appendUtf8(std::string& out, char32_t codePoint) {
  char bytes[4];
  out.append(bytes, encodeUtf8(codePoint, bytes));
}

void appendRepairedUtf8(std::string& out, std::string_view bytes) {
  size_t validFrom = 0;
  size_t index = 0;
  while (index < bytes.size()) {
    if (static_cast<uint8_t>(bytes[index]) < 0x80) {
      ++index;
      continue;
    }
    const Utf8Sequence sequence = scanUtf8(bytes.substr(index));
    if (!sequence.isValid) {
      // validFrom is the first byte not yet copied. For 61 FF 62, the FF at index 1 appends 61 and
      // U+FFFD and moves validFrom to 2; the 62 follows after the loop.
      out.append(bytes.substr(validFrom, index - validFrom));
      out.append(kReplacementCharacterUtf8);
      validFrom = index + sequence.length;
    }
    index += sequence.length;
  }
  out.append(bytes.substr(validFrom));
}

std::string repairUtf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  appendRepairedUtf8(out, bytes);
  return out;
}

std::string_view cutToCharBoundary(std::string_view text, size_t limitBytes) {
  if (text.size() <= limitBytes) return text;
  // The text is longer than the limit here, so text[length] exists: it is the first byte cut off,
  // and a continuation byte there means the cut splits a character. C3 A9 with a limit of 1 gives
  // the empty text.
  size_t length = limitBytes;
  while (length > 0 && isContinuation(static_cast<uint8_t>(text[length]))) --length;
  return text.substr(0, length);
}

}  // namespace treemon
