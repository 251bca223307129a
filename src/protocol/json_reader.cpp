/*
 * Reads JSON text in one forward pass over a single cursor, index_, and builds no tree: readValue
 * classifies the next value into a JsonValue, checking and skipping strings and containers as it
 * goes. A caller that wants a container's contents walks it instead: enterContainer, then
 * beginNextElement before each element, then eat for the closing bracket. Names and strings are
 * read from just after their opening quote. A failure makes the method return false and stores a
 * problem with the byte count reached; the first one stored stays. Because beginNextElement also
 * returns false at a normal end, failed() has to be asked after such a loop.
 */
#include "protocol/json_reader.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <limits>
#include <system_error>
#include <utility>

#include "base/base.h"

namespace treemon {
namespace {

constexpr bool isJsonWhitespace(char byte) { return byte == ' ' || byte == '\t' || byte == '\n' || byte == '\r'; }
constexpr bool isDigit(char byte) { return byte >= '0' && byte <= '9'; }

// Bytes that a string copies without a second look: everything but the quote, the backslash and control bytes.
constexpr std::array<bool, 256> kPlainStringBytes = [] {
  // The table starts all false, so bytes below 0x20 stay refused. Bytes from 0x80 up count as
  // plain, so multi-byte UTF-8 is copied through without being checked here.
  std::array<bool, 256> plain{};
  for (size_t byte = 0x20; byte < 256; ++byte) plain[byte] = byte != '"' && byte != '\\';
  return plain;
}();

// Gives -1 for a byte that is no hex digit, which readHexQuad tests for.
constexpr int hexDigitValue(char byte) {
  if (byte >= '0' && byte <= '9') return byte - '0';
  if (byte >= 'a' && byte <= 'f') return byte - 'a' + 10;
  if (byte >= 'A' && byte <= 'F') return byte - 'A' + 10;
  return -1;
}

// Four bytes is the longest UTF-8 encoding of a code point.
template <typename Sink>
void appendUtf8(Sink& sink, uint32_t codePoint) {
  char bytes[4];
  sink.append(bytes, encodeUtf8(codePoint, bytes));
}

// Where the unescaped bytes of a string go: the caller's string, nowhere, or a member name kept only while short.
struct StringSink {
  std::string& out;
  void append(const char* data, size_t size) { out.append(data, size); }
};

// Skipped strings run through the same loop as kept ones, so their escapes and control bytes are
// still checked.
struct DiscardSink {
  void append(const char*, size_t) {}
};

// A valid number literal that does not fit a double is either far above its range or far below it; only the
// sign of the decimal exponent of its first significant digit tells which. Saturates instead of overflowing.
bool magnitudeIsLarge(std::string_view literal) {
  // Counting stops near 2^40, so an exponent just below it, times ten plus nine, still fits an
  // int64_t, as does the final sum.
  constexpr int64_t kSaturation = int64_t{1} << 40;
  size_t index = literal.front() == '-' ? 1 : 0;
  int64_t leadingExponent = -1;
  bool seenSignificant = false;
  int64_t integerDigits = 0;
  for (; index < literal.size() && isDigit(literal[index]); ++index) {
    if (literal[index] != '0') seenSignificant = true;
    if (seenSignificant && integerDigits < kSaturation) ++integerDigits;
  }
  // Leading zeros are not counted: 123 has three integer digits, so its first digit has exponent
  // 2.
  if (seenSignificant) leadingExponent = integerDigits - 1;
  if (index < literal.size() && literal[index] == '.') {
    int64_t position = 0;
    for (++index; index < literal.size() && isDigit(literal[index]); ++index) {
      if (position > -kSaturation) --position;
      // Only the first nonzero fraction digit matters, and only when the integer part was zero: in
      // 0.004 the 4 is met at position -3.
      if (!seenSignificant && literal[index] != '0') {
        seenSignificant = true;
        leadingExponent = position;
      }
    }
  }
  int64_t exponent = 0;
  if (index < literal.size()) {
    // An exponent mark is followed by at least one digit, as readNumber has checked, so the next
    // index exists.
    ++index;  // the exponent mark
    const bool negative = literal[index] == '-';
    if (literal[index] == '-' || literal[index] == '+') ++index;
    for (; index < literal.size(); ++index) {
      if (exponent < kSaturation) exponent = exponent * 10 + (literal[index] - '0');
    }
    if (negative) exponent = -exponent;
  }
  // Comparing with zero is enough because the literal is already known not to fit: 0.001e400 gives
  // -3 + 400 = 397, large, and 1e-400 gives -400, small.
  return leadingExponent + exponent > 0;
}

// The message of a JSON reading error, without position.
std::string_view jsonErrorText(JsonError error) {
  switch (error) {
    case JsonError::EofWhileParsingList:
      return "EOF while parsing a list";
    case JsonError::EofWhileParsingObject:
      return "EOF while parsing an object";
    case JsonError::EofWhileParsingString:
      return "EOF while parsing a string";
    case JsonError::EofWhileParsingValue:
      return "EOF while parsing a value";
    case JsonError::ExpectedColon:
      return "expected `:`";
    case JsonError::ExpectedListCommaOrEnd:
      return "expected `,` or `]`";
    case JsonError::ExpectedObjectCommaOrEnd:
      return "expected `,` or `}`";
    case JsonError::ExpectedSomeIdent:
      return "expected ident";
    case JsonError::ExpectedSomeValue:
      return "expected value";
    case JsonError::InvalidEscape:
      return "invalid escape";
    case JsonError::InvalidNumber:
      return "invalid number";
    case JsonError::NumberOutOfRange:
      return "number out of range";
    case JsonError::ControlCharacterWhileParsingString:
      return "control character (\\u0000-\\u001F) found while parsing a string";
    case JsonError::KeyMustBeAString:
      return "key must be a string";
    case JsonError::LoneLeadingSurrogateInHexEscape:
      return "lone leading surrogate in hex escape";
    case JsonError::UnexpectedEndOfHexEscape:
      return "unexpected end of hex escape";
    case JsonError::TrailingComma:
      return "trailing comma";
    case JsonError::RecursionLimitExceeded:
      return "recursion limit exceeded";
    case JsonError::TrailingCharacters:
      return "trailing characters";
  }
  return "invalid JSON";
}

// Keeps the bytes of a member name while they fit, and only notes that a longer name was longer.
struct NameSink {
  char* bytes;
  size_t& size;
  bool& isLonger;
  void append(const char* data, size_t count) {
    // An escaped name arrives in several pieces. Once one piece did not fit, later ones are
    // dropped too, or a short one would be joined on across the gap. The kept bytes may then equal
    // a known name, so callers check isLonger as well as the text.
    if (isLonger) return;
    if (count > MemberName::kKeptBytes - size) {
      isLonger = true;
      return;
    }
    std::memcpy(bytes + size, data, count);
    size += count;
  }
};

}  // namespace

// Positions count from the beginning of text, not from start.
JsonReader::JsonReader(std::string_view text, size_t start) : text_(text), index_(start) {}

// Moves past the whitespace but not past the byte it returns; none means the text has ended.
std::optional<char> JsonReader::peekPastWhitespace() {
  while (index_ < text_.size() && isJsonWhitespace(text_[index_])) ++index_;
  if (index_ == text_.size()) return std::nullopt;
  return text_[index_];
}

// For an offending byte that is still unread: the count includes it, and at the end of the text is
// the whole length. In "[1 2]" the 2 at index 3 gives 4.
void JsonReader::failAtNextByte(JsonError error) {
  reject(std::string(jsonErrorText(error)), std::min(index_ + 1, text_.size()));
}

// For an offending byte already consumed, or an end of text met in the middle of a token.
void JsonReader::failAtConsumed(JsonError error) { reject(std::string(jsonErrorText(error)), index_); }

// Keeps the first problem, so a later call cannot replace the position closest to the cause.
void JsonReader::reject(RejectionText message, std::optional<size_t> byteCount) {
  if (!problem_) problem_ = LineProblem{std::move(message), byteCount};
}

// level is the nesting level the value stands on; elements of a container are read at level + 1.
// For strings, arrays and objects the value gets only its kind and offset, since the contents are
// skipped.
bool JsonReader::readValue(int level, JsonValue& value) {
  const std::optional<char> next = peekPastWhitespace();
  if (!next) {
    failAtNextByte(JsonError::EofWhileParsingValue);
    return false;
  }
  value = JsonValue{};
  value.offset = index_;
  switch (*next) {
    case 'n':
      eat();
      value.kind = JsonKind::Null;
      return readIdent("ull");
    case 't':
      eat();
      value.kind = JsonKind::True;
      return readIdent("rue");
    case 'f':
      eat();
      value.kind = JsonKind::False;
      return readIdent("alse");
    case '"':
      eat();
      value.kind = JsonKind::String;
      return skipString();
    // The bracket stays unread here, because enterContainer checks the level before eating it.
    case '[':
      value.kind = JsonKind::Array;
      return skipContainer(level, false);
    case '{':
      value.kind = JsonKind::Object;
      return skipContainer(level, true);
    default:
      // readNumber relies on this test: it starts on a minus or a digit.
      if (*next != '-' && !isDigit(*next)) {
        failAtNextByte(JsonError::ExpectedSomeValue);
        return false;
      }
      return readNumber(value);
  }
}

// The cursor must be on the opening bracket or brace. This limit also bounds the recursion between
// readValue and skipContainer, and with it the stack that deeply nested input can use.
bool JsonReader::enterContainer(int level) {
  // Checked before the bracket is consumed: the failure points at the bracket that would open one level too many.
  if (level + 1 > kMaxNestingLevel) {
    failAtNextByte(JsonError::RecursionLimitExceeded);
    return false;
  }
  eat();
  return true;
}

bool JsonReader::skipContainer(int level, bool isObject) {
  if (!enterContainer(level)) return false;
  bool first = true;
  JsonValue ignored;
  while (beginNextElement(first, isObject)) {
    // beginNextElement has eaten the name's opening quote. Names are not compared here, so
    // repeated members in a skipped object pass.
    if (isObject && !(skipString() && readColon())) return false;
    if (!readValue(level + 1, ignored)) return false;
  }
  if (failed()) return false;
  eat();  // the closing bracket or brace
  return true;
}

// Moves to the next element and returns true with the cursor on it, or just inside the quote of a
// member name. For [1,2] it returns true at 1, eats the comma and returns true at 2, then returns
// false at the bracket, which it leaves for the caller to eat.
bool JsonReader::beginNextElement(bool& first, bool isObject) {
  const char closing = isObject ? '}' : ']';
  std::optional<char> next = peekPastWhitespace();
  if (!next) {
    failAtNextByte(isObject ? JsonError::EofWhileParsingObject : JsonError::EofWhileParsingList);
    return false;
  }
  if (*next == closing) return false;
  // A comma before the first element is not eaten: in [,1] the following readValue meets it and
  // reports an expected value, while an object reports that the key must be a string.
  if (*next == ',' && !first) {
    eat();
    next = peekPastWhitespace();
  } else if (first) {
    first = false;
  } else {
    failAtNextByte(isObject ? JsonError::ExpectedObjectCommaOrEnd : JsonError::ExpectedListCommaOrEnd);
    return false;
  }
  // Reached without a byte only after a comma was eaten, so "[1," reports a missing value, not an
  // unfinished list.
  if (!next) {
    failAtNextByte(JsonError::EofWhileParsingValue);
    return false;
  }
  // An empty container has already returned above, so a closing byte here follows a comma.
  if (*next == closing) {
    failAtNextByte(JsonError::TrailingComma);
    return false;
  }
  if (!isObject) return true;
  if (*next != '"') {
    failAtNextByte(JsonError::KeyMustBeAString);
    return false;
  }
  eat();
  return true;
}

bool JsonReader::readColon() {
  const std::optional<char> next = peekPastWhitespace();
  // An empty optional never equals a colon, so the end of the text falls through to the failure.
  if (next == ':') {
    eat();
    return true;
  }
  failAtNextByte(next ? JsonError::ExpectedColon : JsonError::EofWhileParsingObject);
  return false;
}

// Checks the rest of a word whose first letter chose the case. What follows the word is left to
// the next read: in [nullx] the x is refused as a missing comma or bracket.
bool JsonReader::readIdent(std::string_view rest) {
  for (const char expected : rest) {
    if (atEnd()) {
      failAtConsumed(JsonError::EofWhileParsingValue);
      return false;
    }
    const char byte = text_[index_++];
    if (byte != expected) {
      failAtConsumed(JsonError::ExpectedSomeIdent);
      return false;
    }
  }
  return true;
}

// Checks the grammar and moves the cursor past the literal; classifyNumber then converts it. The
// grammar is checked here because std::from_chars is more lenient, accepting 1. and 01, for
// example.
bool JsonReader::readNumber(JsonValue& value) {
  const size_t start = index_;
  const bool negative = text_[index_] == '-';
  if (negative) eat();
  if (atEnd()) {
    failAtConsumed(JsonError::EofWhileParsingValue);
    return false;
  }
  const char firstDigit = text_[index_++];
  if (firstDigit == '0') {
    // A leading zero stands alone.
    if (!atEnd() && isDigit(text_[index_])) {
      failAtNextByte(JsonError::InvalidNumber);
      return false;
    }
  } else if (isDigit(firstDigit)) {
    while (!atEnd() && isDigit(text_[index_])) eat();
  } else {
    failAtConsumed(JsonError::InvalidNumber);
    return false;
  }
  // A point or an exponent makes the value a Float even when it is whole, so 1.0 and 1e2 do not
  // count as integers.
  bool isInteger = true;
  if (!atEnd() && text_[index_] == '.') {
    eat();
    isInteger = false;
    if (atEnd() || !isDigit(text_[index_])) {
      failAtNextByte(atEnd() ? JsonError::EofWhileParsingValue : JsonError::InvalidNumber);
      return false;
    }
    while (!atEnd() && isDigit(text_[index_])) eat();
  }
  if (!atEnd() && (text_[index_] == 'e' || text_[index_] == 'E')) {
    eat();
    isInteger = false;
    if (!atEnd() && (text_[index_] == '+' || text_[index_] == '-')) eat();
    if (atEnd()) {
      failAtConsumed(JsonError::EofWhileParsingValue);
      return false;
    }
    // The byte is consumed whether or not it is a digit, so the failure below counts it.
    if (!isDigit(text_[index_++])) {
      failAtConsumed(JsonError::InvalidNumber);
      return false;
    }
    while (!atEnd() && isDigit(text_[index_])) eat();
  }
  return classifyNumber(start, negative, isInteger, value);
}

// Picks the kind by sign and range. An integer too large for uint64_t, or below -2^63, is not
// refused but falls through to Float: 18446744073709551616 becomes a double.
bool JsonReader::classifyNumber(size_t start, bool negative, bool isInteger, JsonValue& value) {
  const std::string_view literal = text_.substr(start, index_ - start);
  if (isInteger) {
    uint64_t magnitude = 0;
    // std::from_chars takes no minus for an unsigned type, so the sign is cut off first.
    const std::string_view digits = literal.substr(negative ? 1 : 0);
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
    if (error == std::errc() && end == digits.data() + digits.size()) {
      constexpr uint64_t kMostNegativeMagnitude = uint64_t{1} << 63;
      if (!negative) {
        value.kind = JsonKind::Unsigned;
        value.unsignedValue = magnitude;
        return true;
      }
      // -0 is no integer: it reads as the double -0.0.
      if (magnitude != 0 && magnitude <= kMostNegativeMagnitude) {
        value.kind = JsonKind::Negative;
        // 2^63 has no positive int64_t counterpart, so negating it after the cast would overflow;
        // the minimum is named directly.
        value.negativeValue = magnitude == kMostNegativeMagnitude ? std::numeric_limits<int64_t>::min()
                                                                  : -static_cast<int64_t>(magnitude);
        return true;
      }
    }
  }
  value.kind = JsonKind::Float;
  const auto [end, error] = std::from_chars(literal.data(), literal.data() + literal.size(), value.floatValue);
  if (error == std::errc::result_out_of_range) {
    // std::from_chars reports the same error for too large and too small, and leaves floatValue
    // unset by the literal. 1e400 is refused, while 1e-400 becomes zero with its sign kept.
    if (magnitudeIsLarge(literal)) {
      failAtConsumed(JsonError::NumberOutOfRange);
      return false;
    }
    value.floatValue = negative ? -0.0 : 0.0;
    return true;
  }
  if (error != std::errc() || end != literal.data() + literal.size()) {
    failAtConsumed(JsonError::InvalidNumber);
    return false;
  }
  return true;
}

// Appends to out without clearing it; on failure out may already hold the part read before the
// fault.
bool JsonReader::readString(std::string& out) {
  StringSink sink{out};
  return readStringInto(sink);
}

bool JsonReader::skipString() {
  DiscardSink sink;
  return readStringInto(sink);
}

// Resets the name first, so one MemberName can be reused for several members.
bool JsonReader::readName(MemberName& name) {
  name.size_ = 0;
  name.isLonger_ = false;
  NameSink sink{name.bytes_.data(), name.size_, name.isLonger_};
  return readStringInto(sink);
}

// Hands the sink whole runs of plain bytes between escapes, not single bytes: a\nb arrives as a, a
// newline, then b. A run may be empty, as between two adjacent escapes.
template <typename Sink>
bool JsonReader::readStringInto(Sink& sink) {
  size_t runStart = index_;
  for (;;) {
    while (index_ < text_.size() && kPlainStringBytes[static_cast<unsigned char>(text_[index_])]) ++index_;
    if (atEnd()) {
      failAtConsumed(JsonError::EofWhileParsingString);
      return false;
    }
    const char byte = text_[index_];
    sink.append(text_.data() + runStart, index_ - runStart);
    // Consumed before it is judged, so a control byte is included in the reported count.
    ++index_;
    if (byte == '"') return true;
    if (byte != '\\') {
      failAtConsumed(JsonError::ControlCharacterWhileParsingString);
      return false;
    }
    if (!readEscape(sink)) return false;
    // The next run starts behind the escape, whose source bytes must not reach the sink.
    runStart = index_;
  }
}

template <typename Sink>
bool JsonReader::readEscape(Sink& sink) {
  if (atEnd()) {
    failAtConsumed(JsonError::EofWhileParsingString);
    return false;
  }
  char unescaped = 0;
  switch (text_[index_++]) {
    case '"':
      unescaped = '"';
      break;
    case '\\':
      unescaped = '\\';
      break;
    case '/':
      unescaped = '/';
      break;
    case 'b':
      unescaped = '\b';
      break;
    case 'f':
      unescaped = '\f';
      break;
    case 'n':
      unescaped = '\n';
      break;
    case 'r':
      unescaped = '\r';
      break;
    case 't':
      unescaped = '\t';
      break;
    case 'u':
      return readUnicodeEscape(sink);
    default:
      failAtConsumed(JsonError::InvalidEscape);
      return false;
  }
  sink.append(&unescaped, 1);
  return true;
}

bool JsonReader::readHexQuad(uint32_t& value) {
  // Fewer than four bytes left is the end of the line, whatever they are.
  if (text_.size() - index_ < 4) {
    // Moves to the end so that the reported position is the whole length of the text.
    index_ = text_.size();
    failAtConsumed(JsonError::EofWhileParsingString);
    return false;
  }
  value = 0;
  for (int digit = 0; digit < 4; ++digit) {
    const int nibble = hexDigitValue(text_[index_++]);
    if (nibble < 0) {
      failAtConsumed(JsonError::InvalidEscape);
      return false;
    }
    // Shifts in four bits per digit, so 00e9 gives 0xE9 and the result never exceeds 0xFFFF.
    value = (value << 4) | static_cast<uint32_t>(nibble);
  }
  return true;
}

template <typename Sink>
bool JsonReader::readUnicodeEscape(Sink& sink) {
  uint32_t leading = 0;
  if (!readHexQuad(leading)) return false;
  // The text must stay UTF-8, so surrogates are only accepted as a leading-trailing pair.
  if (leading >= 0xDC00 && leading <= 0xDFFF) {
    failAtConsumed(JsonError::LoneLeadingSurrogateInHexEscape);
    return false;
  }
  if (leading < 0xD800 || leading > 0xDBFF) {
    appendUtf8(sink, leading);
    return true;
  }
  for (const char expected : {'\\', 'u'}) {
    if (atEnd()) {
      failAtConsumed(JsonError::EofWhileParsingString);
      return false;
    }
    if (text_[index_++] != expected) {
      failAtConsumed(JsonError::UnexpectedEndOfHexEscape);
      return false;
    }
  }
  uint32_t trailing = 0;
  if (!readHexQuad(trailing)) return false;
  if (trailing < 0xDC00 || trailing > 0xDFFF) {
    failAtConsumed(JsonError::LoneLeadingSurrogateInHexEscape);
    return false;
  }
  // Each surrogate carries ten bits above 0x10000: D83D and DE00 give 0x10000 + 0xF400 + 0x200 =
  // 0x1F600. The largest pair gives 0x10FFFF, the last Unicode code point.
  appendUtf8(sink, 0x10000 + ((leading - 0xD800) << 10) + (trailing - 0xDC00));
  return true;
}

}  // namespace treemon
