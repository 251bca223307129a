#include "protocol/json_reader.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>
#include <system_error>

namespace treemon {
namespace {

// A document past these sizes is released after use rather than kept for the next line.
constexpr size_t kRetainedNodeCount = 1 << 17;
constexpr size_t kRetainedPoolBytes = 4 << 20;

constexpr bool isJsonWhitespace(char byte) { return byte == ' ' || byte == '\t' || byte == '\n' || byte == '\r'; }
constexpr bool isDigit(char byte) { return byte >= '0' && byte <= '9'; }

// Bytes that a string copies without a second look: everything but the quote, the backslash and control bytes.
constexpr std::array<bool, 256> kPlainStringBytes = [] {
  std::array<bool, 256> plain{};
  for (size_t byte = 0x20; byte < 256; ++byte) plain[byte] = byte != '"' && byte != '\\';
  return plain;
}();

constexpr int hexDigitValue(char byte) {
  if (byte >= '0' && byte <= '9') return byte - '0';
  if (byte >= 'a' && byte <= 'f') return byte - 'a' + 10;
  if (byte >= 'A' && byte <= 'F') return byte - 'A' + 10;
  return -1;
}

void appendUtf8(std::string& out, uint32_t codePoint) {
  if (codePoint < 0x80) {
    out.push_back(static_cast<char>(codePoint));
  } else if (codePoint < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (codePoint >> 6)));
    out.push_back(static_cast<char>(0x80 | (codePoint & 0x3F)));
  } else if (codePoint < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (codePoint >> 12)));
    out.push_back(static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (codePoint & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (codePoint >> 18)));
    out.push_back(static_cast<char>(0x80 | ((codePoint >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (codePoint & 0x3F)));
  }
}

// A valid number literal that does not fit a double is either far above its range or far below it; only the
// sign of the decimal exponent of its first significant digit tells which. Saturates instead of overflowing.
bool magnitudeIsLarge(std::string_view literal) {
  constexpr int64_t kSaturation = int64_t{1} << 40;
  size_t index = literal.front() == '-' ? 1 : 0;
  int64_t leadingExponent = -1;
  bool seenSignificant = false;
  int64_t integerDigits = 0;
  for (; index < literal.size() && isDigit(literal[index]); ++index) {
    if (literal[index] != '0') seenSignificant = true;
    if (seenSignificant && integerDigits < kSaturation) ++integerDigits;
  }
  if (seenSignificant) leadingExponent = integerDigits - 1;
  if (index < literal.size() && literal[index] == '.') {
    int64_t position = 0;
    for (++index; index < literal.size() && isDigit(literal[index]); ++index) {
      if (position > -kSaturation) --position;
      if (!seenSignificant && literal[index] != '0') {
        seenSignificant = true;
        leadingExponent = position;
      }
    }
  }
  int64_t exponent = 0;
  if (index < literal.size()) {
    ++index;  // the exponent mark
    const bool negative = literal[index] == '-';
    if (literal[index] == '-' || literal[index] == '+') ++index;
    for (; index < literal.size(); ++index) {
      if (exponent < kSaturation) exponent = exponent * 10 + (literal[index] - '0');
    }
    if (negative) exponent = -exponent;
  }
  return leadingExponent + exponent > 0;
}

}  // namespace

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

void JsonDocument::clear() {
  nodes_.clear();
  pool_.clear();
}

void JsonDocument::trim() {
  if (nodes_.capacity() > kRetainedNodeCount) std::vector<JsonNode>().swap(nodes_);
  if (pool_.capacity() > kRetainedPoolBytes) std::string().swap(pool_);
  clear();
}

JsonReader::JsonReader(std::string_view text, JsonDocument& document) : text_(text), document_(document) {}

std::optional<char> JsonReader::peekPastWhitespace() {
  while (index_ < text_.size() && isJsonWhitespace(text_[index_])) ++index_;
  if (index_ == text_.size()) return std::nullopt;
  return text_[index_];
}

void JsonReader::failAtNextByte(JsonError error) {
  if (!failure_) failure_ = JsonFailure{error, std::min(index_ + 1, text_.size())};
}

void JsonReader::failAtConsumed(JsonError error) {
  if (!failure_) failure_ = JsonFailure{error, index_};
}

void JsonReader::discardText(TextSpan span) { document_.pool_.resize(span.offset); }

void JsonReader::discardNodesFrom(size_t index) { document_.nodes_.resize(index); }

JsonNode& JsonReader::pushNode(JsonKind kind, TextSpan key) {
  JsonNode& node = document_.nodes_.emplace_back();
  node.kind = kind;
  node.key = key;
  return node;
}

bool JsonReader::readValue(int level, TextSpan key) {
  const std::optional<char> next = peekPastWhitespace();
  if (!next) {
    failAtNextByte(JsonError::EofWhileParsingValue);
    return false;
  }
  const size_t nodeIndex = document_.nodes_.size();
  bool ok = true;
  switch (*next) {
    case 'n':
      eat();
      ok = readIdent("ull");
      pushNode(JsonKind::Null, key);
      break;
    case 't':
      eat();
      ok = readIdent("rue");
      pushNode(JsonKind::True, key);
      break;
    case 'f':
      eat();
      ok = readIdent("alse");
      pushNode(JsonKind::False, key);
      break;
    case '"': {
      eat();
      TextSpan span{};
      ok = readString(span);
      pushNode(JsonKind::String, key).text = span;
      break;
    }
    case '[':
      return readContainer(level, key, false);
    case '{':
      return readContainer(level, key, true);
    default:
      if (*next != '-' && !isDigit(*next)) {
        failAtNextByte(JsonError::ExpectedSomeValue);
        return false;
      }
      ok = readNumber(pushNode(JsonKind::Unsigned, key));
      break;
  }
  document_.nodes_[nodeIndex].end = nodeIndex + 1;
  return ok;
}

bool JsonReader::readContainer(int level, TextSpan key, bool isObject) {
  // Checked before the bracket is consumed: the failure points at the bracket that would open one level too many.
  if (level + 1 > kMaxNestingLevel) {
    failAtNextByte(JsonError::RecursionLimitExceeded);
    return false;
  }
  eat();
  const size_t nodeIndex = document_.nodes_.size();
  pushNode(isObject ? JsonKind::Object : JsonKind::Array, key);
  size_t childCount = 0;
  bool first = true;
  while (beginNextElement(first, isObject)) {
    TextSpan memberKey{};
    if (isObject && !(readString(memberKey) && readColon())) return false;
    if (!readValue(level + 1, memberKey)) return false;
    ++childCount;
  }
  if (failed()) return false;
  eat();  // the closing bracket or brace
  JsonNode& node = document_.nodes_[nodeIndex];
  node.childCount = childCount;
  node.end = document_.nodes_.size();
  return true;
}

bool JsonReader::beginNextElement(bool& first, bool isObject) {
  const char closing = isObject ? '}' : ']';
  std::optional<char> next = peekPastWhitespace();
  if (!next) {
    failAtNextByte(isObject ? JsonError::EofWhileParsingObject : JsonError::EofWhileParsingList);
    return false;
  }
  if (*next == closing) return false;
  if (*next == ',' && !first) {
    eat();
    next = peekPastWhitespace();
  } else if (first) {
    first = false;
  } else {
    failAtNextByte(isObject ? JsonError::ExpectedObjectCommaOrEnd : JsonError::ExpectedListCommaOrEnd);
    return false;
  }
  if (!next) {
    failAtNextByte(JsonError::EofWhileParsingValue);
    return false;
  }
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
  if (next == ':') {
    eat();
    return true;
  }
  failAtNextByte(next ? JsonError::ExpectedColon : JsonError::EofWhileParsingObject);
  return false;
}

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

bool JsonReader::readNumber(JsonNode& node) {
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
    if (!isDigit(text_[index_++])) {
      failAtConsumed(JsonError::InvalidNumber);
      return false;
    }
    while (!atEnd() && isDigit(text_[index_])) eat();
  }
  return classifyNumber(start, negative, isInteger, node);
}

bool JsonReader::classifyNumber(size_t start, bool negative, bool isInteger, JsonNode& node) {
  const std::string_view literal = text_.substr(start, index_ - start);
  if (isInteger) {
    uint64_t magnitude = 0;
    const std::string_view digits = literal.substr(negative ? 1 : 0);
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
    if (error == std::errc() && end == digits.data() + digits.size()) {
      constexpr uint64_t kMostNegativeMagnitude = uint64_t{1} << 63;
      if (!negative) {
        node.kind = JsonKind::Unsigned;
        node.unsignedValue = magnitude;
        return true;
      }
      // -0 is no integer: it reads as the double -0.0.
      if (magnitude != 0 && magnitude <= kMostNegativeMagnitude) {
        node.kind = JsonKind::Negative;
        node.negativeValue = magnitude == kMostNegativeMagnitude ? std::numeric_limits<int64_t>::min()
                                                                 : -static_cast<int64_t>(magnitude);
        return true;
      }
    }
  }
  node.kind = JsonKind::Float;
  const auto [end, error] = std::from_chars(literal.data(), literal.data() + literal.size(), node.floatValue);
  if (error == std::errc::result_out_of_range) {
    if (magnitudeIsLarge(literal)) {
      failAtConsumed(JsonError::NumberOutOfRange);
      return false;
    }
    node.floatValue = negative ? -0.0 : 0.0;
    return true;
  }
  if (error != std::errc() || end != literal.data() + literal.size()) {
    failAtConsumed(JsonError::InvalidNumber);
    return false;
  }
  return true;
}

bool JsonReader::readString(TextSpan& span) {
  std::string& pool = document_.pool_;
  span.offset = pool.size();
  size_t runStart = index_;
  for (;;) {
    while (index_ < text_.size() && kPlainStringBytes[static_cast<unsigned char>(text_[index_])]) ++index_;
    if (atEnd()) {
      failAtConsumed(JsonError::EofWhileParsingString);
      return false;
    }
    const char byte = text_[index_];
    pool.append(text_.data() + runStart, index_ - runStart);
    ++index_;
    if (byte == '"') break;
    if (byte != '\\') {
      failAtConsumed(JsonError::ControlCharacterWhileParsingString);
      return false;
    }
    if (!readEscape(pool)) return false;
    runStart = index_;
  }
  span.size = pool.size() - span.offset;
  return true;
}

bool JsonReader::readEscape(std::string& pool) {
  if (atEnd()) {
    failAtConsumed(JsonError::EofWhileParsingString);
    return false;
  }
  switch (text_[index_++]) {
    case '"':
      pool.push_back('"');
      return true;
    case '\\':
      pool.push_back('\\');
      return true;
    case '/':
      pool.push_back('/');
      return true;
    case 'b':
      pool.push_back('\b');
      return true;
    case 'f':
      pool.push_back('\f');
      return true;
    case 'n':
      pool.push_back('\n');
      return true;
    case 'r':
      pool.push_back('\r');
      return true;
    case 't':
      pool.push_back('\t');
      return true;
    case 'u':
      return readUnicodeEscape(pool);
    default:
      failAtConsumed(JsonError::InvalidEscape);
      return false;
  }
}

bool JsonReader::readHexQuad(uint32_t& value) {
  // Fewer than four bytes left is the end of the line, whatever they are.
  if (text_.size() - index_ < 4) {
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
    value = (value << 4) | static_cast<uint32_t>(nibble);
  }
  return true;
}

bool JsonReader::readUnicodeEscape(std::string& pool) {
  uint32_t leading = 0;
  if (!readHexQuad(leading)) return false;
  // The text must stay UTF-8, so surrogates are only accepted as a leading-trailing pair.
  if (leading >= 0xDC00 && leading <= 0xDFFF) {
    failAtConsumed(JsonError::LoneLeadingSurrogateInHexEscape);
    return false;
  }
  if (leading < 0xD800 || leading > 0xDBFF) {
    appendUtf8(pool, leading);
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
  appendUtf8(pool, 0x10000 + ((leading - 0xD800) << 10) + (trailing - 0xDC00));
  return true;
}

}  // namespace treemon
