// The JSON reading under command parsing: a cursor over one line that reads values into a flat tree and stops at
// the first problem with the error text and byte position that hosts match. One reader per parse, on the thread
// that parses; the JsonDocument it fills is scratch that the caller owns and may reuse between lines.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace treemon {

enum class JsonError : uint8_t {
  EofWhileParsingList,
  EofWhileParsingObject,
  EofWhileParsingString,
  EofWhileParsingValue,
  ExpectedColon,
  ExpectedListCommaOrEnd,
  ExpectedObjectCommaOrEnd,
  ExpectedSomeIdent,
  ExpectedSomeValue,
  InvalidEscape,
  InvalidNumber,
  NumberOutOfRange,
  ControlCharacterWhileParsingString,
  KeyMustBeAString,
  LoneLeadingSurrogateInHexEscape,
  UnexpectedEndOfHexEscape,
  TrailingComma,
  RecursionLimitExceeded,
  TrailingCharacters,
};

// The message of a JSON reading error, without position.
std::string_view jsonErrorText(JsonError error);

// Where a problem was found, as a count of bytes from the start of the text: the problem byte is the last of them.
// A problem at the end of the text counts every byte.
struct JsonFailure {
  JsonError error = JsonError::EofWhileParsingValue;
  size_t byteCount = 0;
};

// Number classes as read: an integer literal that fits u64, a negative integer literal down to -2^63, and every
// other number (fraction, exponent, out-of-range integer, -0) as a correctly rounded double.
enum class JsonKind : uint8_t { Null, False, True, Unsigned, Negative, Float, String, Array, Object };

// Bytes in the document's text pool: unescaped string values and member names.
struct TextSpan {
  size_t offset;
  size_t size;
};

// One value. Values are stored in document order; an array's or object's elements follow it directly, and `end`
// is the index just past its last descendant, where its next sibling starts.
// Only the member that the kind names holds a value; a 1 MB line makes tens of thousands of nodes, so they are
// kept small.
struct JsonNode {
  JsonKind kind = JsonKind::Null;
  union {
    uint64_t unsignedValue = 0;  // Unsigned
    int64_t negativeValue;       // Negative
    double floatValue;           // Float
    TextSpan text;               // String
    size_t childCount;           // Array, Object
  };
  TextSpan key{};  // the member name, for a member of an object
  size_t end = 0;
};

class JsonDocument {
 public:
  void clear();
  // Gives back memory that a very long line made it take, so one such line does not pin it for the whole run.
  void trim();

  size_t size() const { return nodes_.size(); }
  const JsonNode& node(size_t index) const { return nodes_[index]; }
  std::string_view text(TextSpan span) const { return std::string_view(pool_).substr(span.offset, span.size); }

 private:
  friend class JsonReader;
  std::vector<JsonNode> nodes_;
  std::string pool_;
};

class JsonReader {
 public:
  // Containers nest at most 127 deep; a value that would open level 128 is refused.
  static constexpr int kMaxNestingLevel = 127;

  // text and document must outlive the reader.
  JsonReader(std::string_view text, JsonDocument& document);

  // Skips JSON white space (space, tab, line feed, carriage return) and shows the next byte; none at the end.
  std::optional<char> peekPastWhitespace();
  // Consumes the byte just peeked.
  void eat() { ++index_; }
  size_t consumedBytes() const { return index_; }
  bool atEnd() const { return index_ == text_.size(); }

  // Each reader below returns false once it has recorded a failure; the first failure is kept.

  // Reads one value into the document, its member name given for a member of an object. `level` is the nesting
  // level of the container that holds it (0 for a value standing alone).
  bool readValue(int level, TextSpan key = {});
  // After the opening quote: reads a string into the text pool.
  bool readString(TextSpan& span);
  // After a member name: the colon, with the white space around it.
  bool readColon();
  // Begins the next element of an array, or the next member of an object (consuming the opening quote of its
  // name), after the opening bracket or brace or after the previous one. Returns false at the closing bracket or
  // brace, left unconsumed, or on failure; failed() tells them apart.
  bool beginNextElement(bool& first, bool isObject);

  // Drops pool bytes from span.offset on, for a name or tag that is not kept.
  void discardText(TextSpan span);
  // Drops the nodes from index on, for a scalar read only to be described.
  void discardNodesFrom(size_t index);
  JsonDocument& document() { return document_; }

  void failAtNextByte(JsonError error);
  void failAtConsumed(JsonError error);
  bool failed() const { return failure_.has_value(); }
  const std::optional<JsonFailure>& failure() const { return failure_; }

 private:
  bool readContainer(int level, TextSpan key, bool isObject);
  bool readIdent(std::string_view rest);
  bool readNumber(JsonNode& node);
  bool classifyNumber(size_t start, bool negative, bool isInteger, JsonNode& node);
  bool readEscape(std::string& pool);
  bool readHexQuad(uint32_t& value);
  bool readUnicodeEscape(std::string& pool);
  JsonNode& pushNode(JsonKind kind, TextSpan key);

  std::string_view text_;
  size_t index_ = 0;
  JsonDocument& document_;
  std::optional<JsonFailure> failure_;
};

}  // namespace treemon
