// The JSON reading under command parsing: a cursor over one line that checks values as it passes them and stops at
// the first problem with the error text and byte position that hosts match. It keeps nothing of a value unless the
// caller asks for it, so what a line costs is what the command takes from it. The cursor is the CommandParser's
// alone (every member is private to it); the value types below are what the rejection texts describe. One reader
// per parse, on the thread that parses; it is a small value that may be copied to look ahead.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/rejection_text.h"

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

// The first problem met on a line, whatever found it: a JSON reading error, or a rejection of what the line says.
// Where the kind of problem has a position, it is a count of bytes from the start of the text, the problem byte the
// last of them; a problem at the end of the text counts every byte.
struct LineProblem {
  RejectionText message;
  std::optional<size_t> byteCount;
};

// Number classes as read: an integer literal that fits u64, a negative integer literal down to -2^63, and every
// other number (fraction, exponent, out-of-range integer, -0) as a correctly rounded double.
enum class JsonKind : uint8_t { Null, False, True, Unsigned, Negative, Float, String, Array, Object };

// One value as the reader met it. A scalar carries its value; a string, array or object was checked whole and
// passed over, and can be read again from `offset`, the index of its first byte in the text.
struct JsonValue {
  JsonKind kind = JsonKind::Null;
  union {
    uint64_t unsignedValue = 0;  // Unsigned
    int64_t negativeValue;       // Negative
    double floatValue;           // Float
  };
  size_t offset = 0;
};

// A member name, kept only as far as it could be one the commands know: a longer one is read through, checked
// and marked, so a name of any length costs nothing.
class MemberName {
 public:
  static constexpr size_t kKeptBytes = 24;  // longer than every field name and every tag
  std::string_view view() const { return isLonger_ ? std::string_view() : std::string_view(bytes_.data(), size_); }
  bool isLonger() const { return isLonger_; }

 private:
  friend class JsonReader;
  std::array<char, kKeptBytes> bytes_{};
  size_t size_ = 0;
  bool isLonger_ = false;
};

class JsonReader {
 private:
  friend class CommandParser;

  // Containers nest at most 127 deep; a value that would open level 128 is refused.
  static constexpr int kMaxNestingLevel = 127;

  // text must outlive the reader.
  explicit JsonReader(std::string_view text, size_t start = 0);

  // Skips JSON white space (space, tab, line feed, carriage return) and shows the next byte; none at the end.
  std::optional<char> peekPastWhitespace();
  // Consumes the byte just peeked.
  void eat() { ++index_; }
  size_t consumedBytes() const { return index_; }
  bool atEnd() const { return index_ == text_.size(); }
  // Moves the cursor to a byte it has passed already, to read a value again.
  void seek(size_t index) { index_ = index; }

  // Each reader below returns false once it has recorded a problem; the first problem is kept.

  // Reads one value. `level` is the nesting level of the container that holds it (0 for a value standing alone).
  bool readValue(int level, JsonValue& value);
  // After the opening quote: appends the unescaped string to out.
  bool readString(std::string& out);
  // After the opening quote: checks a string and keeps nothing.
  bool skipString();
  // After the opening quote: a member name.
  bool readName(MemberName& name);
  // After a member name: the colon, with the white space around it.
  bool readColon();
  // At an opening bracket or brace that holds values of level + 1: checks the nesting limit and consumes it.
  bool enterContainer(int level);
  // Begins the next element of an array, or the next member of an object (consuming the opening quote of its
  // name), after the opening bracket or brace or after the previous one. Returns false at the closing bracket or
  // brace, left unconsumed, or on failure; failed() tells them apart.
  bool beginNextElement(bool& first, bool isObject);

  // Records a JSON reading error at the byte after the cursor, or at the last byte consumed.
  void failAtNextByte(JsonError error);
  void failAtConsumed(JsonError error);
  // Records a rejection of what the line says, with a position or (a field problem) without one.
  void reject(RejectionText message, std::optional<size_t> byteCount);
  bool failed() const { return problem_.has_value(); }

  bool skipContainer(int level, bool isObject);
  bool readIdent(std::string_view rest);
  bool readNumber(JsonValue& value);
  bool classifyNumber(size_t start, bool negative, bool isInteger, JsonValue& value);
  template <typename Sink>
  bool readStringInto(Sink& sink);
  template <typename Sink>
  bool readEscape(Sink& sink);
  template <typename Sink>
  bool readUnicodeEscape(Sink& sink);
  bool readHexQuad(uint32_t& value);

  std::string_view text_;
  size_t index_ = 0;
  std::optional<LineProblem> problem_;
};

}  // namespace treemon
