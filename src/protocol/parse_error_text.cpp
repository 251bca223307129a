/*
 * Builds the wording of rejected commands and turns found values into printable descriptions. The
 * templates return plain strings, except those that may quote a string value: these keep it apart
 * in a RejectionText, between head and tail. That value is described later, either in pieces by
 * whoever writes the message or at once by joinedText. Both ways run through appendDescribedPiece,
 * so they give the same text.
 */
#include "protocol/parse_error_text.h"

#include <charconv>
#include <cstdlib>
#include <utility>

#include "base/base.h"
#include "protocol/command_parser.h"
#include "protocol/float_format.h"
#include "protocol/printable.h"

namespace treemon {
namespace {

// Decodes the code point at text[index], advancing index past it. A byte that starts no valid sequence decodes
// as U+FFFD on its own; the intake hands over only UTF-8, but the parser must not trust its caller.
char32_t decodeCodePoint(std::string_view text, size_t& index) {
  // An invalid sequence moves the index by one byte, whatever length was scanned, so the bytes
  // after it are tried afresh: E2 82 41 gives two replacement characters and then A.
  const Utf8Sequence sequence = scanUtf8(text.substr(index));
  index += sequence.isValid ? sequence.length : 1;
  return sequence.codePoint;
}

// Eight digits hold any 32-bit value in base 16, so to_chars cannot run out of room. There is no
// padding: 0x1b gives 1b.
void appendHex(std::string& out, uint32_t value) {
  char digits[8];
  const auto result = std::to_chars(digits, digits + sizeof digits, value, 16);
  out.append(digits, result.ptr);
}

}  // namespace

size_t appendDescribedPiece(std::string& out, std::string_view text, size_t from, size_t outBytes) {
  size_t index = from;
  // The limit counts what out already held and is tested only between characters, so the last may
  // overshoot. With out empty and outBytes 2, a letter and a line feed give three bytes, and the
  // returned index is 2.
  while (index < text.size() && out.size() < outBytes) {
    const size_t start = index;
    const char32_t codePoint = decodeCodePoint(text, index);
    // The continue statements go on with the while loop, so these characters skip the printability
    // test below.
    switch (codePoint) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case 0:
        out += "\\0";
        continue;
      default:
        break;
    }
    if (!isPrintable(codePoint)) {
      out += "\\u{";
      appendHex(out, static_cast<uint32_t>(codePoint));
      out += '}';
    } else if (codePoint == kReplacementCharacter && index - start == 1) {
      // A one-byte step means the byte was invalid; copying it would put broken UTF-8 into the
      // text. A genuine U+FFFD spans three bytes and is copied below.
      out += "\xEF\xBF\xBD";
    } else {
      out.append(text, start, index - start);
    }
  }
  return index;
}

void appendDescribedString(std::string& out, std::string_view text) {
  out += '"';
  // The limit npos is out of reach, so a single call describes the whole text.
  appendDescribedPiece(out, text, 0, std::string::npos);
  out += '"';
}

std::string joinedText(const RejectionText& text) {
  std::string out = text.head;
  // Tests presence, not length: an empty quoted string still shows as a pair of quotes.
  if (text.quotedString) appendDescribedString(out, *text.quotedString);
  out += text.tail;
  return out;
}

namespace {

// Every description but a string's, whose value the rejection keeps to describe as it is written.
std::string describeScalar(const JsonValue& value) {
  // The kind tells which union member is set, so each case may read only its own.
  switch (value.kind) {
    case JsonKind::Null:
      return "null";
    case JsonKind::False:
      return "boolean `false`";
    case JsonKind::True:
      return "boolean `true`";
    case JsonKind::Unsigned:
      return "integer `" + std::to_string(value.unsignedValue) + "`";
    case JsonKind::Negative:
      return "integer `" + std::to_string(value.negativeValue) + "`";
    case JsonKind::Float:
      return "floating point `" + formatDescribedFloat(value.floatValue) + "`";
    case JsonKind::Array:
      return "sequence";
    case JsonKind::Object:
      return "map";
    case JsonKind::String:
      break;
  }
  return "value";
}

// `kind`: the description of the found value, then ", expected " and `expected`.
RejectionText foundButExpectedText(std::string_view kind, const JsonValue& found, std::string foundString,
                                   std::string_view expected) {
  std::string head(kind);
  head += ": ";
  std::string tail = ", expected ";
  tail += expected;
  // foundString counts only for a string. An unsigned 5 where a boolean was due gives "invalid
  // type: integer `5`, expected a boolean" as head alone; a string leaves the head ending in
  // "string " and the rest in the tail.
  if (found.kind != JsonKind::String) {
    head += describeScalar(found);
    head += tail;
    return RejectionText(std::move(head));
  }
  head += "string ";
  return RejectionText(std::move(head), std::move(foundString), std::move(tail));
}

}  // namespace

std::string missingFieldText(std::string_view field) { return "missing field `" + std::string(field) + "`"; }

std::string duplicateFieldText(std::string_view field) { return "duplicate field `" + std::string(field) + "`"; }

std::string unknownVariantText(std::string_view tag) {
  constexpr std::string_view kOpening = "unknown variant `";
  constexpr std::string_view kExpected = "`, expected one of ";
  size_t size = kOpening.size() + tag.size() + kExpected.size() + kRejectionTextSlack;
  // Four bytes per tag cover its two backticks and the comma and space before it. The first tag
  // has no separator, so the sum is two bytes generous.
  for (const CommandRow& row : commandRows()) size += row.tag.size() + 4;
  std::string text;
  text.reserve(size);
  text += kOpening;
  text += tag;
  text += kExpected;
  bool first = true;
  for (const CommandRow& row : commandRows()) {
    if (!first) text += ", ";
    first = false;
    text += '`';
    text += row.tag;
    text += '`';
  }
  return text;
}

RejectionText invalidTypeText(const JsonValue& found, std::string foundString, std::string_view expected) {
  return foundButExpectedText("invalid type", found, std::move(foundString), expected);
}

RejectionText invalidValueText(const JsonValue& found, std::string foundString, std::string_view expected) {
  return foundButExpectedText("invalid value", found, std::move(foundString), expected);
}

std::string invalidLengthText(uint64_t count, std::string_view expected) {
  // A count of 1 against kExpectedExternalProcessLength gives "invalid length 1, expected struct
  // ExternalProcess with 2 elements".
  std::string text = "invalid length " + std::to_string(count) + ", expected ";
  text += expected;
  return text;
}

std::string structVariantLengthText(std::string_view variantName, size_t fieldCount) {
  std::string text = "struct variant Command::";
  text += variantName;
  // Only a count of one takes the singular, so zero reads "with 0 elements".
  text += " with " + std::to_string(fieldCount) + (fieldCount == 1 ? " element" : " elements");
  return text;
}

std::string elementsInSequenceText(size_t count) {
  return std::to_string(count) + (count == 1 ? " element in sequence" : " elements in sequence");
}

}  // namespace treemon
