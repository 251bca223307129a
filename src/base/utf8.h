// UTF-8 as treemon reads and writes it: strict validation (no overlong forms, no surrogates, nothing above
// U+10FFFF), decoding one character at a time, encoding, and the repair and cutting of text from outside. The one
// scanner under the intake's line check, the texts sent to the host and the rejection texts. Pure functions over
// the caller's bytes; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace treemon {

inline constexpr char32_t kReplacementCharacter = 0xFFFD;
inline constexpr std::string_view kReplacementCharacterUtf8 = "\xEF\xBF\xBD";

// What starts a text: one well-formed character, or the maximal ill-formed subpart found instead (the longest
// start of a sequence that could still have become a character; at least one byte). The second byte's range
// depends on the lead byte; that is what rules out overlong forms, surrogates and code points above U+10FFFF.
struct Utf8Sequence {
  char32_t codePoint = kReplacementCharacter;  // U+FFFD when ill-formed
  size_t length = 1;
  bool isValid = false;
};

// bytes must not be empty.
Utf8Sequence scanUtf8(std::string_view bytes);

bool isValidUtf8(std::string_view text);

// codePoint must be a Unicode scalar value (at most U+10FFFF, not a surrogate). Writes its 1 to 4 bytes to the front
// of bytes and returns how many.
size_t encodeUtf8(char32_t codePoint, char (&bytes)[4]);
void appendUtf8(std::string& out, char32_t codePoint);

// Valid UTF-8 is copied unchanged; every maximal ill-formed subpart becomes one U+FFFD, so the result may be longer
// than the input.
std::string repairUtf8(std::string_view bytes);
void appendRepairedUtf8(std::string& out, std::string_view bytes);

// The longest prefix of at most limitBytes that does not end inside a character. text must be valid UTF-8.
std::string_view cutToCharBoundary(std::string_view text, size_t limitBytes);

}  // namespace treemon
