// Checks the UTF-8 scanner against oracles on arbitrary bytes: validity agrees with a plain decoder written from
// the definition of UTF-8; valid text decoded character by character and encoded again gives the same bytes;
// repair yields valid text, leaves valid text alone and consumes the input in ill-formed parts no longer than a
// character; cutting valid text gives a valid prefix no longer than the limit.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/base.h"

namespace treemon {
namespace {

void require(bool condition, const char* what) {
  if (condition) return;
  std::fprintf(stderr, "utf8_fuzz: %s\n", what);
  std::abort();
}

// Reads the length from the lead byte's high bits, gathers the payload bits and only then asks whether the result
// is a scalar value in its shortest form.
bool isValidByDefinition(std::string_view text) {
  for (size_t index = 0; index < text.size();) {
    const auto lead = static_cast<unsigned char>(text[index]);
    size_t length = 0;
    if ((lead & 0x80) == 0) length = 1;
    if ((lead & 0xE0) == 0xC0) length = 2;
    if ((lead & 0xF0) == 0xE0) length = 3;
    if ((lead & 0xF8) == 0xF0) length = 4;
    if (length == 0 || text.size() - index < length) return false;
    uint32_t codePoint = length == 1 ? lead : lead & (0x7Fu >> length);
    for (size_t offset = 1; offset < length; ++offset) {
      const auto continuation = static_cast<unsigned char>(text[index + offset]);
      if ((continuation & 0xC0) != 0x80) return false;
      codePoint = (codePoint << 6) | (continuation & 0x3Fu);
    }
    const uint32_t shortestBelow[] = {0, 0, 0x80, 0x800, 0x10000};
    if (codePoint < shortestBelow[length] || codePoint > 0x10FFFF) return false;
    if (codePoint >= 0xD800 && codePoint <= 0xDFFF) return false;
    index += length;
  }
  return true;
}

void checkOneInput(std::string_view bytes) {
  const bool isValid = isValidUtf8(bytes);
  require(isValid == isValidByDefinition(bytes), "isValidUtf8 disagrees with the plain decoder");

  // Scanning always moves forward by at most one character, and re-encoding the valid characters rebuilds them.
  std::string reencoded;
  bool isEverySequenceValid = true;
  for (size_t index = 0; index < bytes.size();) {
    const Utf8Sequence sequence = scanUtf8(bytes.substr(index));
    require(sequence.length >= 1 && sequence.length <= 4 && sequence.length <= bytes.size() - index,
            "scanUtf8 length out of range");
    if (sequence.isValid) {
      appendUtf8(reencoded, sequence.codePoint);
    } else {
      require(sequence.codePoint == kReplacementCharacter, "ill-formed part without U+FFFD");
      isEverySequenceValid = false;
      reencoded.append(bytes.substr(index, sequence.length));
    }
    index += sequence.length;
  }
  require(isEverySequenceValid == isValid, "scanUtf8 and isValidUtf8 disagree");
  require(reencoded == bytes, "decoding and encoding again changed the bytes");

  const std::string repaired = repairUtf8(bytes);
  require(isValidByDefinition(repaired), "repair left ill-formed text");
  if (isValid) require(repaired == bytes, "repair changed valid text");

  const size_t limit = bytes.empty() ? 0 : static_cast<unsigned char>(bytes[0]) % (repaired.size() + 1);
  const std::string_view cut = cutToCharBoundary(repaired, limit);
  if (limit >= repaired.size()) {
    require(cut == repaired, "cut shortened a text within the limit");
  } else {
    require(cut.size() <= limit && cut.size() + 3 >= limit, "cut not at the last boundary within the limit");
  }
  require(isValidByDefinition(cut), "cut ends inside a character");
}

}  // namespace
}  // namespace treemon

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  treemon::checkOneInput(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
