/*
 * Pins the JSON reading beneath parseCommand by placing one value at a time inside an otherwise
 * valid command. Problems show in the rendered rejection with their column, number classes in what
 * a u64 field makes of them, and unescaped strings in the request id of the parsed command.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "protocol/protocol.h"

namespace treemon {
namespace {

// Reduces the answer to one string, so that a value read without a problem and a rejected one can
// stand in the same table.
std::string rendered(std::string_view line) {
  const ParsedCommand parsed = parseCommand(line);
  if (const auto* error = std::get_if<CommandParseError>(&parsed)) return renderedParseErrorText(*error);
  return "accepted";
}

// Each problem as the reader meets it inside a member value, so that only the reading decides the answer.
TEST(JsonReader, ErrorsCarryTheTextAndTheColumnOfTheProblemByte) {
  // The columns below start from this length: the first byte of a value is column 36. For "[1 2]"
  // the unexpected 2 is the fourth byte, hence 39. When the text ends too early, the column is
  // that of its last byte, so "[1,2" gives 39 as well.
  const std::string prefix = R"({"type":"shutdown","version":3,"x":)";  // 35 bytes
  // Whether a number is out of range depends on its whole value, not on its exponent or length
  // alone. A 1 after 400 zeros behind the point, times 1e800, is 1e399 and too large. A 1 with 400
  // zeros and e-400 is simply 1, and a value too small for a double is accepted.
  const struct {
    std::string value;
    std::string_view text;
    size_t column;
  } cases[] = {
      {"[1,2", "EOF while parsing a list", 39},
      {"[", "EOF while parsing a list", 36},
      {"[1 ", "EOF while parsing a list", 38},
      {R"({"a":1)", "EOF while parsing an object", 41},
      {"{", "EOF while parsing an object", 36},
      {R"({"a")", "EOF while parsing an object", 39},
      {R"("abc)", "EOF while parsing a string", 39},
      {R"("ab\)", "EOF while parsing a string", 39},
      {R"("\u12)", "EOF while parsing a string", 40},
      {R"("\uD800)", "EOF while parsing a string", 42},
      {R"("\uD800\)", "EOF while parsing a string", 43},
      {"", "EOF while parsing a value", 35},
      {"[1,", "EOF while parsing a value", 38},
      {R"({"a":)", "EOF while parsing a value", 40},
      {"-", "EOF while parsing a value", 36},
      {"1.", "EOF while parsing a value", 37},
      {"1e", "EOF while parsing a value", 37},
      {"1e+", "EOF while parsing a value", 38},
      {"tr", "EOF while parsing a value", 37},
      {"nul", "EOF while parsing a value", 38},
      {R"({"a" 1})", "expected `:`", 41},
      {R"({"a"})", "expected `:`", 40},
      {"[1 2]", "expected `,` or `]`", 39},
      {"[1}", "expected `,` or `]`", 38},
      {R"({"a":1 "b":2})", "expected `,` or `}`", 43},
      {R"({"a":1])", "expected `,` or `}`", 42},
      {"tru}", "expected ident", 39},
      {"nulL", "expected ident", 39},
      {"fals", "EOF while parsing a value", 39},
      {"x", "expected value", 36},
      {"}", "expected value", 36},
      {"[}", "expected value", 37},
      {"[,1]", "expected value", 37},
      {R"({"a":})", "expected value", 41},
      {"\xEF\xBB\xBF{}", "expected value", 36},
      {"+1", "expected value", 36},
      {".5", "expected value", 36},
      {R"("\q")", "invalid escape", 38},
      {R"("\u12G4")", "invalid escape", 41},
      {R"("\U0041")", "invalid escape", 38},
      {"01", "invalid number", 37},
      {"-01", "invalid number", 38},
      {"-a", "invalid number", 37},
      {"1.e5", "invalid number", 38},
      {"1.]", "invalid number", 38},
      {"1e-x", "invalid number", 39},
      {"1E]", "invalid number", 38},
      {"1e400", "number out of range", 40},
      {"-1.5e99999999999999999999", "number out of range", 60},
      {std::string("1").append(309, '0'), "number out of range", 345},
      {std::string("0.").append(400, '0').append("1e800"), "number out of range", 442},
      {std::string("0.").append(400, '0').append("1e-400"), "accepted", 0},
      {std::string("1").append(400, '0').append("e-400"), "accepted", 0},
      {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string", 38},
      {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string", 38},
      {R"({1:2})", "key must be a string", 37},
      {R"({"a":1,2:3})", "key must be a string", 43},
      {R"("\uDC00")", "lone leading surrogate in hex escape", 42},
      {R"("\uD800\u0041")", "lone leading surrogate in hex escape", 48},
      {R"("\uD800\uD800")", "lone leading surrogate in hex escape", 48},
      {R"("\uD800x")", "unexpected end of hex escape", 43},
      {R"("\uD800")", "unexpected end of hex escape", 43},
      {R"("\uD800\n")", "unexpected end of hex escape", 44},
      {"[1,]", "trailing comma", 39},
      {"[1, ]", "trailing comma", 40},
      {R"({"a":1,})", "trailing comma", 43},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    // Accepted cases have no position, so their column of 0 is not used.
    const std::string expected =
        c.text == "accepted" ? "accepted" : std::string(c.text) + " at line 1 column " + std::to_string(c.column);
    // The closing brace is added only where the value is accepted. Added everywhere, it would
    // spoil the cases that end too early: "[1,2" would meet the brace and report a missing comma
    // or bracket instead of the end of the text.
    EXPECT_EQ(rendered(prefix + c.value + (c.text == "accepted" ? "}" : "")), expected);
  }
}

TEST(JsonReader, AnEmptyOrWhiteLineEndsBeforeAnyValue) {
  // The column is the number of bytes read, so an empty line gives 0 and three white bytes give 3.
  EXPECT_EQ(rendered(""), "EOF while parsing a value at line 1 column 0");
  EXPECT_EQ(rendered(" \t\r"), "EOF while parsing a value at line 1 column 3");
}

// Number classes show in what a field makes of them: an integer that fits u64 is taken, a negative integer is an
// invalid value, and every other number is a double, correctly rounded, that the rejection writes back.
TEST(JsonReader, NumbersAreClassedAsTheyAreRead) {
  // A negative integer stays an integer down to -9223372036854775808, the smallest i64, and one
  // less becomes a double. -0 is a double too, as no integer can keep its sign. The fraction also
  // decides: 9007199254740993 is taken exactly, but with .0 it must fit a double and loses its
  // last digit.
  const struct {
    std::string_view literal, outcome;
  } cases[] = {
      {"0", "accepted 0"},
      {"18446744073709551615", "accepted 18446744073709551615"},
      {"18446744073709551616", "invalid type: floating point `1.8446744073709552e+19`, expected u64"},
      {"-1", "invalid value: integer `-1`, expected u64"},
      {"-9223372036854775808", "invalid value: integer `-9223372036854775808`, expected u64"},
      {"-9223372036854775809", "invalid type: floating point `-9.223372036854776e+18`, expected u64"},
      {"-18446744073709551616", "invalid type: floating point `-1.8446744073709552e+19`, expected u64"},
      {"-0", "invalid type: floating point `-0.0`, expected u64"},
      {"1.0", "invalid type: floating point `1.0`, expected u64"},
      {"1e3", "invalid type: floating point `1000.0`, expected u64"},
      {"1E+3", "invalid type: floating point `1000.0`, expected u64"},
      {"25e-1", "invalid type: floating point `2.5`, expected u64"},
      // Correctly rounded: halfway between two doubles goes to the even one.
      {"9007199254740993", "accepted 9007199254740993"},
      {"9007199254740993.0", "invalid type: floating point `9007199254740992.0`, expected u64"},
      {"2.2250738585072011e-308", "invalid type: floating point `2.225073858507201e-308`, expected u64"},
      {"4.9e-324", "invalid type: floating point `5e-324`, expected u64"},
      {"1e-400", "invalid type: floating point `0.0`, expected u64"},
      {"-1e-400", "invalid type: floating point `-0.0`, expected u64"},
      {"0e99999", "invalid type: floating point `0.0`, expected u64"},
      {"1.7976931348623157e308", "invalid type: floating point `1.7976931348623157e+308`, expected u64"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.literal);
    const std::string line =
        R"({"type":"setSampleInterval","version":3,"sampleIntervalMs":)" + std::string(c.literal) + "}";
    const ParsedCommand parsed = parseCommand(line);
    // The tag in the line is fixed, so an accepted result can only hold SetSampleInterval, and
    // printing its interval shows the exact value that was taken.
    const std::string outcome =
        std::holds_alternative<Command>(parsed)
            ? "accepted " + std::to_string(std::get<SetSampleInterval>(std::get<Command>(parsed)).sampleIntervalMs)
            : renderedParseErrorText(std::get<CommandParseError>(parsed));
    EXPECT_EQ(outcome, c.outcome);
  }
}

TEST(JsonReader, EscapesUnescapeToUtf8) {
  // A surrogate pair joins into one character of four bytes: D83D and DE00 give U+1F600. DBFF with
  // DFFF is the largest pair and gives U+10FFFF. The text with a null inside needs its explicit
  // length of 3, otherwise the view would end after the a.
  const struct {
    std::string_view literal, text;
  } cases[] = {
      {R"("plain")", "plain"},
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {R"("\u0041\u00e9\u20AC")", "A\xC3\xA9\xE2\x82\xAC"},
      {R"("\uD83D\uDE00")", "\xF0\x9F\x98\x80"},
      {R"("\uDBFF\uDFFF")", "\xF4\x8F\xBF\xBF"},
      {R"("a\u0000b")", std::string_view("a\0b", 3)},
      {"\"\xC3\xA9\xF0\x9F\x98\x80\"", "\xC3\xA9\xF0\x9F\x98\x80"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.literal);
    const ParsedCommand parsed =
        parseCommand(R"({"type":"sampleNow","version":3,"requestId":)" + std::string(c.literal) + "}");
    // The error is fetched only on failure. Without this stop, the next line would throw on a
    // rejected literal.
    ASSERT_TRUE(std::holds_alternative<Command>(parsed)) << renderedParseErrorText(std::get<CommandParseError>(parsed));
    EXPECT_EQ(std::get<SampleNow>(std::get<Command>(parsed)).requestId, c.text);
  }
}

}  // namespace
}  // namespace treemon
