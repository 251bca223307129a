// The texts of rejected command lines: one function per template, and the descriptions of found values and of
// expected types that fill them. Pure functions returning owned texts; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "protocol/json_reader.h"
#include "protocol/protocol.h"

namespace treemon {

// Expected descriptions, by what was being read.
inline constexpr std::string_view kExpectedCommand = "internally tagged enum Command";
inline constexpr std::string_view kExpectedTag = "variant identifier";
inline constexpr std::string_view kExpectedU32 = "u32";
inline constexpr std::string_view kExpectedU64 = "u64";
inline constexpr std::string_view kExpectedBoolean = "a boolean";
inline constexpr std::string_view kExpectedString = "a string";
inline constexpr std::string_view kExpectedSequence = "a sequence";
inline constexpr std::string_view kExpectedExternalProcess = "struct ExternalProcess";
inline constexpr std::string_view kExpectedExternalProcessLength = "struct ExternalProcess with 2 elements";
inline constexpr std::string_view kExpectedTwoElementsInSequence = "2 elements in sequence";

// Rejection texts are built with this much spare capacity, so that the position and the intake's prefix are added
// in place: a text that quotes a value of a whole long line is never copied to be finished.
inline constexpr size_t kRejectionTextSlack = 96;

// Double-quoted, with \" \\ \t \r \n \0 for those characters and \u{hex} for other characters that do not print.
void appendDescribedString(std::string& out, std::string_view text);
// The same description without the quotes, in pieces: describes the characters of `text` from byte `from` on until
// `out` holds at least `outBytes` bytes or the text ends, and returns where it stopped, always at a character's
// start, so that describing the pieces one after the other gives the whole description.
size_t appendDescribedPiece(std::string& out, std::string_view text, size_t from, size_t outBytes);

std::string missingFieldText(std::string_view field);
std::string duplicateFieldText(std::string_view field);
// The tag as read, then the tags of every command in the order of the Command type.
std::string unknownVariantText(std::string_view tag);
// "invalid type: " or "invalid value: ", the description of a value met where another was expected ("boolean
// `true`", "integer `-1`", "floating point `1000.0`", "null", "sequence", "map", or "string " and the string's
// value), ", expected " and `expected`. A string's value (foundString, unescaped) is kept as the quoted value of
// the rejection, to be described ("\"a\"") as it is written.
RejectionText invalidTypeText(const JsonValue& found, std::string foundString, std::string_view expected);
RejectionText invalidValueText(const JsonValue& found, std::string foundString, std::string_view expected);
std::string invalidLengthText(uint64_t count, std::string_view expected);

// "struct variant Command::Configure with 4 elements"; "with 1 element" for a single field.
std::string structVariantLengthText(std::string_view variantName, size_t fieldCount);
// "2 elements in sequence"; "1 element in sequence".
std::string elementsInSequenceText(size_t count);

}  // namespace treemon
