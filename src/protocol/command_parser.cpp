#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <utility>

#include "protocol/command_fields.h"
#include "protocol/json_reader.h"
#include "protocol/parse_error_text.h"
#include "protocol/protocol.h"

namespace treemon {
namespace {

constexpr std::string_view kTagMember = "type";

// Line and column (bytes from 1) of the last of the first byteCount bytes; a line feed starts a new line.
TextPosition positionAfter(std::string_view line, size_t byteCount) {
  const std::string_view before = line.substr(0, byteCount);
  const size_t lastLineFeed = before.rfind('\n');
  const size_t lineStart = lastLineFeed == std::string_view::npos ? 0 : lastLineFeed + 1;
  const auto lineFeeds = std::count(before.begin(), before.begin() + static_cast<std::ptrdiff_t>(lineStart), '\n');
  return TextPosition{1 + static_cast<uint64_t>(lineFeeds), byteCount - lineStart};
}

CommandParseError positionedError(std::string_view line, RejectionText message, size_t byteCount) {
  return CommandParseError{std::move(message), positionAfter(line, byteCount)};
}

// Reads one line: the top-level value and the tag, handing every other member or element to the field collector
// as it comes. Every method returns the first problem met, or none to go on.
class LineParser {
 public:
  explicit LineParser(std::string_view line) : line_(line), reader_(line), fields_(reader_) {}

  ParsedCommand parse() {
    const std::optional<char> next = reader_.peekPastWhitespace();
    if (next != '{' && next != '[') return rejectTopLevelScalar();
    reader_.eat();
    const bool isObject = next == '{';
    if (auto error = isObject ? readObjectForm() : readArrayForm()) return std::move(*error);
    ParsedCommand parsed = isObject ? fields_.convertObjectMembers(*variant_) : fields_.convertArrayElements(*variant_);
    // Only a command that converted is checked for what follows it: field errors win over trailing text.
    if (std::holds_alternative<Command>(parsed) && reader_.peekPastWhitespace()) {
      reader_.failAtNextByte(JsonError::TrailingCharacters);
      return jsonError();
    }
    return parsed;
  }

 private:
  CommandParseError jsonError() const {
    const JsonFailure& failure = *reader_.failure();
    return positionedError(line_, std::string(jsonErrorText(failure.error)), failure.byteCount);
  }

  CommandParseError errorAtConsumed(RejectionText message) const {
    return positionedError(line_, std::move(message), reader_.consumedBytes());
  }

  CommandParseError errorAtConsumed(CommandParseError error) const { return errorAtConsumed(std::move(error.message)); }

  CommandParseError rejectTopLevelScalar() {
    JsonValue value;
    if (!reader_.readValue(0, value)) return jsonError();
    return errorAtConsumed(invalidTypeError(line_, value, kExpectedCommand));
  }

  // The tag's value, right after the colon or as the first element: a string naming one of the variants.
  std::optional<CommandParseError> readTag() {
    const std::optional<char> next = reader_.peekPastWhitespace();
    if (!next) {
      reader_.failAtNextByte(JsonError::EofWhileParsingValue);
      return jsonError();
    }
    // A container is refused as soon as it is seen, before any of it is read.
    if (*next == '[') return errorAtConsumed(invalidTypeText("sequence", kExpectedTag));
    if (*next == '{') return errorAtConsumed(invalidTypeText("map", kExpectedTag));
    if (*next != '"') {
      JsonValue value;
      if (!reader_.readValue(0, value)) return jsonError();
      return errorAtConsumed(invalidTypeError(line_, value, kExpectedTag));
    }
    reader_.eat();
    // A tag is read whole only to be quoted in its rejection; a known one fits a member name.
    JsonReader ahead = reader_;
    MemberName tag;
    const bool isString = ahead.readName(tag);
    if (isString && !tag.isLonger()) variant_ = findVariant(tag.view());
    if (!isString) {
      reader_ = ahead;
      return jsonError();
    }
    if (variant_) {
      reader_ = ahead;
      return std::nullopt;
    }
    std::string unknown;
    reader_.readString(unknown);
    return errorAtConsumed(unknownVariantText(unknown));
  }

  // Tag phase: the tag may stand anywhere; every other member goes to the field collector as it is read.
  std::optional<CommandParseError> readObjectForm() {
    bool first = true;
    while (reader_.beginNextElement(first, true)) {
      MemberName name;
      if (!reader_.readName(name)) return jsonError();
      if (name.isLonger() || name.view() != kTagMember) {
        if (!reader_.readColon() || !fields_.readMember(name, variant_)) return jsonError();
        continue;
      }
      if (variant_) {
        // Refused before the colon; the reader has already passed white space and a closing brace by then.
        if (reader_.peekPastWhitespace() == '}') reader_.eat();
        return errorAtConsumed(duplicateFieldText(kTagMember));
      }
      if (!reader_.readColon()) return jsonError();
      if (auto error = readTag()) return error;
    }
    if (reader_.failed()) return jsonError();
    reader_.eat();  // the closing brace
    if (!variant_) return errorAtConsumed(missingFieldText(kTagMember));
    return std::nullopt;
  }

  // The tag first, then every other element, all read before the first of them is judged.
  std::optional<CommandParseError> readArrayForm() {
    bool first = true;
    if (!reader_.beginNextElement(first, false)) {
      if (reader_.failed()) return jsonError();
      reader_.eat();  // the closing bracket of an empty array
      return errorAtConsumed(missingFieldText(kTagMember));
    }
    if (auto error = readTag()) return error;
    while (reader_.beginNextElement(first, false)) {
      if (!fields_.readElement(*variant_)) return jsonError();
    }
    if (reader_.failed()) return jsonError();
    reader_.eat();  // the closing bracket
    return std::nullopt;
  }

  std::string_view line_;
  JsonReader reader_;
  FieldCollector fields_;
  std::optional<size_t> variant_;
};

}  // namespace

ParsedCommand parseCommand(std::string_view line) { return LineParser(line).parse(); }

RejectionText renderParseError(CommandParseError&& error, std::string_view prefix) {
  RejectionText text = std::move(error.message);
  // Rejection texts are built with room for a prefix, so even a long head is not copied to take one.
  text.head.insert(0, prefix);
  if (error.position) {
    // A text that quotes no string stays in one piece.
    std::string& end = text.quotedString ? text.tail : text.head;
    end += " at line ";
    end += std::to_string(error.position->line);
    end += " column ";
    end += std::to_string(error.position->column);
  }
  return text;
}

std::string renderedParseErrorText(const CommandParseError& error) {
  return joinedText(renderParseError(CommandParseError(error)));
}

}  // namespace treemon
