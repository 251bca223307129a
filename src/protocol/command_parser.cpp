// The tag phase of a command line and the judging of its fields. Every problem travels one way: the method that
// meets it records it as the line's problem in the reader and returns false, and parse renders that one problem.
#include "protocol/command_parser.h"

#include <algorithm>
#include <cassert>
#include <utility>

#include "protocol/parse_error_text.h"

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

std::optional<size_t> fieldNameIndex(std::string_view name) {
  const std::span<const std::string_view> names = fieldNames();
  const auto found = std::find(names.begin(), names.end(), name);
  if (found == names.end()) return std::nullopt;
  return static_cast<size_t>(found - names.begin());
}

}  // namespace

ParsedCommand CommandParser::parse() {
  if (readCommandValue() && nothingFollows()) return std::move(command_);
  return lineProblem();
}

// Field problems win over what follows the value: only a command that converted is checked for trailing text.
bool CommandParser::nothingFollows() {
  if (!reader_.peekPastWhitespace()) return true;
  reader_.failAtNextByte(JsonError::TrailingCharacters);
  return false;
}

CommandParseError CommandParser::lineProblem() {
  assert(reader_.problem_.has_value());
  LineProblem& problem = *reader_.problem_;
  std::optional<TextPosition> position;
  if (problem.byteCount) position = positionAfter(line_, *problem.byteCount);
  return CommandParseError{std::move(problem.message), position};
}

bool CommandParser::readCommandValue() {
  const std::optional<char> next = reader_.peekPastWhitespace();
  if (next != '{' && next != '[') return rejectTopLevelScalar();
  reader_.eat();
  if (next == '{') return readObjectForm() && judgeObjectMembers();
  return readArrayForm() && judgeArrayElements();
}

bool CommandParser::rejectAtConsumed(RejectionText message) {
  reader_.reject(std::move(message), reader_.consumedBytes());
  return false;
}

std::string CommandParser::stringAt(size_t offset) const {
  std::string value;
  JsonReader again(line_, offset + 1);
  again.readString(value);
  return value;
}

bool CommandParser::rejectTopLevelScalar() {
  JsonValue value;
  if (!reader_.readValue(0, value)) return false;
  const std::string quoted = value.kind == JsonKind::String ? stringAt(value.offset) : std::string();
  return rejectAtConsumed(invalidTypeText(value, quoted, kExpectedCommand));
}

// The tag's value, right after the colon or as the first element: a string naming one of the commands.
bool CommandParser::readTag() {
  const std::optional<char> next = reader_.peekPastWhitespace();
  if (!next) {
    reader_.failAtNextByte(JsonError::EofWhileParsingValue);
    return false;
  }
  if (*next != '"') {
    // A container is refused as soon as it is seen, before any of it is read.
    JsonValue value;
    if (*next == '[' || *next == '{') {
      value.kind = *next == '[' ? JsonKind::Array : JsonKind::Object;
    } else if (!reader_.readValue(0, value)) {
      return false;
    }
    const std::string quoted = value.kind == JsonKind::String ? stringAt(value.offset) : std::string();
    return rejectAtConsumed(invalidTypeText(value, quoted, kExpectedTag));
  }
  reader_.eat();
  // A tag is read whole only to be quoted in its rejection; a known one fits a member name.
  const size_t tagStart = reader_.consumedBytes();
  MemberName tag;
  if (!reader_.readName(tag)) return false;
  row_ = tag.isLonger() ? nullptr : findCommandRow(tag.view());
  if (row_ == nullptr) return rejectAtConsumed(unknownVariantText(stringAt(tagStart - 1)));
  command_ = row_->make();
  return readDeferredMembers();
}

// The members read before the tag that name a field of its command: their values are read now, from where they
// stand, into the command; a problem keeps the place of its member.
bool CommandParser::readDeferredMembers() {
  const size_t resume = reader_.consumedBytes();
  for (const FieldRow& field : row_->fields()) {
    const FieldSlot& slot = slots_[field.nameIndex];
    if (slot.deferredOffset == kNone) continue;
    reader_.seek(slot.deferredOffset);
    if (!readMemberValue(field, slot.firstOrdinal)) return false;
  }
  reader_.seek(resume);
  return true;
}

bool CommandParser::readMemberValue(const FieldRow& field, size_t ordinal) {
  std::optional<FieldProblem> problem;
  if (!field.read(*this, command_, problem)) return false;
  if (problem && ordinal < memberProblemOrdinal_) {
    memberProblem_ = problem;
    memberProblemOrdinal_ = ordinal;
  }
  return true;
}

// Tag phase: the tag may stand anywhere; every other member is read as it comes.
bool CommandParser::readObjectForm() {
  bool first = true;
  while (reader_.beginNextElement(first, true)) {
    MemberName name;
    if (!reader_.readName(name)) return false;
    if (name.isLonger() || name.view() != kTagMember) {
      if (!reader_.readColon() || !readMember(name)) return false;
      continue;
    }
    if (row_ != nullptr) {
      // Refused before the colon; the reader has already passed white space and a closing brace by then.
      if (reader_.peekPastWhitespace() == '}') reader_.eat();
      return rejectAtConsumed(duplicateFieldText(kTagMember));
    }
    if (!reader_.readColon() || !readTag()) return false;
  }
  if (reader_.failed()) return false;
  reader_.eat();  // the closing brace
  if (row_ == nullptr) return rejectAtConsumed(missingFieldText(kTagMember));
  return true;
}

// A member that names a field of the command (or, before the tag, of any command) is read into its slot the first
// time; anything else is only checked.
bool CommandParser::readMember(const MemberName& name) {
  const size_t ordinal = ordinal_++;
  if (name.isLonger()) return skipValue(kTopLevel);
  const FieldRow* field = nullptr;
  std::optional<size_t> nameIndex;
  if (row_ != nullptr) {
    field = row_->field(name.view());
    if (field != nullptr) nameIndex = field->nameIndex;
  } else {
    nameIndex = fieldNameIndex(name.view());
  }
  if (!nameIndex) return skipValue(kTopLevel);
  FieldSlot& slot = slots_[*nameIndex];
  if (slot.firstOrdinal != kNone) {
    // Whatever it holds, a second member of a field is refused or ignored, never converted.
    if (slot.repeatOrdinal == kNone) slot.repeatOrdinal = ordinal;
    return skipValue(kTopLevel);
  }
  slot.firstOrdinal = ordinal;
  if (field == nullptr) {
    slot.deferredOffset = reader_.consumedBytes();
    return skipValue(kTopLevel);
  }
  return readMemberValue(*field, ordinal);
}

// The tag first, then every other element, all read before the first of them is judged.
bool CommandParser::readArrayForm() {
  bool first = true;
  if (!reader_.beginNextElement(first, false)) {
    if (reader_.failed()) return false;
    reader_.eat();  // the closing bracket of an empty array
    return rejectAtConsumed(missingFieldText(kTagMember));
  }
  if (!readTag()) return false;
  while (reader_.beginNextElement(first, false)) {
    if (!readElement()) return false;
  }
  if (reader_.failed()) return false;
  reader_.eat();  // the closing bracket
  return true;
}

bool CommandParser::readElement() {
  const size_t index = ordinal_++;
  // Surplus elements are counted, not kept; after a problem only the count and the JSON matter.
  if (index >= row_->fieldCount || elementProblem_) return skipValue(kTopLevel);
  return row_->fields()[index].read(*this, command_, elementProblem_);
}

bool CommandParser::rejectField(const FieldProblem& problem) {
  RejectionText message;
  switch (problem.kind) {
    case FieldProblem::Kind::InvalidType:
    case FieldProblem::Kind::InvalidValue: {
      const std::string quoted =
          problem.found.kind == JsonKind::String ? stringAt(problem.found.offset) : std::string();
      message = problem.kind == FieldProblem::Kind::InvalidType
                    ? invalidTypeText(problem.found, quoted, problem.expected)
                    : invalidValueText(problem.found, quoted, problem.expected);
      break;
    }
    case FieldProblem::Kind::InvalidLength:
      message = invalidLengthText(problem.count, problem.expected);
      break;
    case FieldProblem::Kind::MissingField:
      message = missingFieldText(problem.field);
      break;
    case FieldProblem::Kind::DuplicateField:
      message = duplicateFieldText(problem.field);
      break;
  }
  // Field problems carry no position.
  reader_.reject(std::move(message), std::nullopt);
  return false;
}

// The command's members are judged in input order: a member that did not convert, or a second member of a field
// that the first one filled, whichever came first in the line; then the first missing field in declaration order.
bool CommandParser::judgeObjectMembers() {
  size_t firstOrdinal = memberProblemOrdinal_;
  std::optional<FieldProblem> first = memberProblem_;
  for (const FieldRow& field : row_->fields()) {
    const size_t repeat = slots_[field.nameIndex].repeatOrdinal;
    if (repeat >= firstOrdinal) continue;
    firstOrdinal = repeat;
    first = FieldProblem::namedField(FieldProblem::Kind::DuplicateField, field.wireName);
  }
  if (first) return rejectField(*first);
  for (const FieldRow& field : row_->fields()) {
    if (slots_[field.nameIndex].firstOrdinal == kNone && !field.isEmptyWhenAbsent) {
      return rejectField(FieldProblem::namedField(FieldProblem::Kind::MissingField, field.wireName));
    }
  }
  return true;
}

// The first element that did not convert, then a wrong count.
bool CommandParser::judgeArrayElements() {
  if (elementProblem_) return rejectField(*elementProblem_);
  const size_t given = ordinal_;
  const std::span<const FieldRow> fields = row_->fields();
  for (size_t index = given; index < fields.size(); ++index) {
    if (!fields[index].isEmptyWhenAbsent) {
      reader_.reject(invalidLengthText(given, structVariantLengthText(row_->typeName, fields.size())), std::nullopt);
      return false;
    }
  }
  if (given > fields.size()) {
    reader_.reject(invalidLengthText(given, elementsInSequenceText(fields.size())), std::nullopt);
    return false;
  }
  return true;
}

ParsedCommand parseCommand(std::string_view line) { return CommandParser(line).parse(); }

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
