#include "sampling/text_rules.h"

#include <cstdint>

namespace treemon {
namespace {

constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";

bool isContinuation(uint8_t byte) { return (byte & 0xC0) == 0x80; }

// Length of the well-formed sequence at the start of bytes, or the length of its maximal ill-formed subpart
// (at least 1) with isValid false. The second byte's range depends on the lead byte; that is what rules out
// overlong forms, surrogates and code points above U+10FFFF.
struct Sequence {
  size_t length = 1;
  bool isValid = false;
};

Sequence scanSequence(std::string_view bytes) {
  const auto lead = static_cast<uint8_t>(bytes[0]);
  if (lead < 0x80) return {1, true};
  size_t needed = 0;
  uint8_t secondLow = 0x80;
  uint8_t secondHigh = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    needed = 1;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    needed = 2;
    if (lead == 0xE0) secondLow = 0xA0;
    if (lead == 0xED) secondHigh = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    needed = 3;
    if (lead == 0xF0) secondLow = 0x90;
    if (lead == 0xF4) secondHigh = 0x8F;
  } else {
    return {1, false};
  }
  size_t length = 1;
  while (length <= needed) {
    if (length >= bytes.size()) return {length, false};
    const auto byte = static_cast<uint8_t>(bytes[length]);
    const uint8_t low = length == 1 ? secondLow : 0x80;
    const uint8_t high = length == 1 ? secondHigh : 0xBF;
    if (byte < low || byte > high) return {length, false};
    ++length;
  }
  return {length, true};
}

}  // namespace

void appendRepairedUtf8(std::string& out, std::string_view bytes) {
  size_t validFrom = 0;
  size_t index = 0;
  while (index < bytes.size()) {
    if (static_cast<uint8_t>(bytes[index]) < 0x80) {
      ++index;
      continue;
    }
    const Sequence sequence = scanSequence(bytes.substr(index));
    if (!sequence.isValid) {
      out.append(bytes.substr(validFrom, index - validFrom));
      out.append(kReplacementCharacter);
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
  size_t length = limitBytes;
  while (length > 0 && isContinuation(static_cast<uint8_t>(text[length]))) --length;
  return text.substr(0, length);
}

std::string joinArguments(std::span<const std::string> arguments) {
  size_t totalBytes = 0;
  for (const std::string& argument : arguments) totalBytes += argument.size() + 1;
  std::string joined;
  joined.reserve(totalBytes);
  for (const std::string& argument : arguments) {
    if (&argument != arguments.data()) joined.push_back(' ');
    appendRepairedUtf8(joined, argument);
  }
  return joined;
}

std::string hostText(std::string_view bytes, size_t limitBytes) {
  std::string text = repairUtf8(bytes);
  text.resize(cutToCharBoundary(text, limitBytes).size());
  return text;
}

}  // namespace treemon
