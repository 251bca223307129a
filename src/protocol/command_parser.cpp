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

CommandParseError positionedError(std::string_view line, std::string message, size_t byteCount) {
  return CommandParseError{std::move(message), positionAfter(line, byteCount)};
}

// Reads one line: the top-level value, the tag, and the held-back members or elements, then hands them to the
// field phase. Every method returns the first problem met, or none to go on.
class LineParser {
 public:
  LineParser(std::string_view line, JsonDocument& document) : line_(line), reader_(line, document) {}

  ParsedCommand parse() {
    std::optional<CommandParseError> error;
    std::optional<Command> command;
    const std::optional<char> next = reader_.peekPastWhitespace();
    if (next == '{') {
      reader_.eat();
      error = readObjectForm();
      if (!error) error = convertObjectMembers(reader_.document(), *variant_, command);
    } else if (next == '[') {
      reader_.eat();
      error = readArrayForm();
      if (!error) error = convertArrayElements(reader_.document(), *variant_, command);
    } else {
      error = rejectTopLevelScalar();
    }
    if (error) return std::move(*error);
    // Only a command that converted is checked for what follows it: field errors win over trailing text.
    if (reader_.peekPastWhitespace()) {
      reader_.failAtNextByte(JsonError::TrailingCharacters);
      return jsonError();
    }
    return std::move(*command);
  }

 private:
  CommandParseError jsonError() const {
    const JsonFailure& failure = *reader_.failure();
    return positionedError(line_, std::string(jsonErrorText(failure.error)), failure.byteCount);
  }

  CommandParseError errorAtConsumed(std::string message) const {
    return positionedError(line_, std::move(message), reader_.consumedBytes());
  }

  std::optional<CommandParseError> rejectTopLevelScalar() {
    if (!reader_.readValue(0)) return jsonError();
    const JsonDocument& document = reader_.document();
    return errorAtConsumed(invalidTypeText(describeFoundValue(document, document.node(0)), kExpectedCommand));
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
    JsonDocument& document = reader_.document();
    if (*next != '"') {
      const size_t mark = document.size();
      if (!reader_.readValue(0)) return jsonError();
      std::string found = describeFoundValue(document, document.node(mark));
      reader_.discardNodesFrom(mark);
      return errorAtConsumed(invalidTypeText(found, kExpectedTag));
    }
    reader_.eat();
    TextSpan span{};
    if (!reader_.readString(span)) return jsonError();
    const std::string_view tag = document.text(span);
    variant_ = findVariant(tag);
    if (!variant_) return errorAtConsumed(unknownVariantText(tag));
    reader_.discardText(span);
    return std::nullopt;
  }

  // Tag phase: every member but the tag is held back, fully read, in input order.
  std::optional<CommandParseError> readObjectForm() {
    bool first = true;
    while (reader_.beginNextElement(first, true)) {
      TextSpan name{};
      if (!reader_.readString(name)) return jsonError();
      if (reader_.document().text(name) != kTagMember) {
        if (!reader_.readColon() || !reader_.readValue(1, name)) return jsonError();
        continue;
      }
      reader_.discardText(name);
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

  // The tag first, then every other element read whole before any of them is converted.
  std::optional<CommandParseError> readArrayForm() {
    bool first = true;
    if (!reader_.beginNextElement(first, false)) {
      if (reader_.failed()) return jsonError();
      reader_.eat();  // the closing bracket of an empty array
      return errorAtConsumed(missingFieldText(kTagMember));
    }
    if (auto error = readTag()) return error;
    while (reader_.beginNextElement(first, false)) {
      if (!reader_.readValue(1)) return jsonError();
    }
    if (reader_.failed()) return jsonError();
    reader_.eat();  // the closing bracket
    return std::nullopt;
  }

  std::string_view line_;
  JsonReader reader_;
  std::optional<size_t> variant_;
};

}  // namespace

CommandParser::CommandParser() : scratch_(std::make_unique<JsonDocument>()) {}

CommandParser::~CommandParser() = default;

ParsedCommand CommandParser::parse(std::string_view line) {
  scratch_->clear();
  ParsedCommand parsed = LineParser(line, *scratch_).parse();
  scratch_->trim();
  return parsed;
}

ParsedCommand parseCommand(std::string_view line) {
  JsonDocument document;
  return LineParser(line, document).parse();
}

std::string renderParseError(const CommandParseError& error) {
  std::string text = error.message;
  if (error.position) {
    text += " at line " + std::to_string(error.position->line) + " column " + std::to_string(error.position->column);
  }
  return text;
}

}  // namespace treemon
