/*
 * Pins what parseCommand answers for one line of JSON: the command it carries or the exact text of
 * its rejection. Accepted lines are compared with a built Command, while the other tables go
 * through outcome, which reduces both kinds of answer to one string. Many rejected lines hold
 * several problems at once, and their texts fix which one is reported: a bad tag ends the reading,
 * a JSON problem inside the object beats a field problem, and a field problem beats stray text
 * after the object. The last tests repeat this on very long and very deep lines.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "protocol/protocol.h"

namespace treemon {
namespace {

// The rendered rejection, or "accepted".
std::string outcome(std::string_view line) {
  // The result is kept in a named local because get_if hands out a pointer into it. What was
  // parsed is dropped on success, so a case that expects "accepted" proves only that the line was
  // taken, not which values it gave.
  const ParsedCommand parsed = parseCommand(line);
  if (const auto* error = std::get_if<CommandParseError>(&parsed)) return renderedParseErrorText(*error);
  return "accepted";
}

// Repeats the opening and closing text separately, so a depth of 2 with "[", "1" and "]" gives
// "[[1]]". An empty closing text leaves every level open, which is how a line that breaks off deep
// inside is built.
std::string nested(std::string_view open, std::string_view inner, std::string_view close, size_t depth) {
  std::string text;
  for (size_t level = 0; level < depth; ++level) text += open;
  text += inner;
  for (size_t level = 0; level < depth; ++level) text += close;
  return text;
}

// A command has two forms: an object whose members stand in any order, or an array with the tag
// first and the fields after it in a fixed order. In both forms the external processes of
// configure may be left out and then give an empty list. The version is only read as a number
// here: 0, 2 and 4294967295 are all accepted, so whether a version is supported is not decided by
// the parser.
TEST(ParseCommand, AcceptedLinesGiveTheirCommand) {
  const struct {
    // A process entry also has an object and an array form. Its start time may be absent or null,
    // and both mean the same: {"pid":7,"startTimeMs":null}, [7] and [7,null] all give pid 7
    // without a time. The entry [4294967295,18446744073709551615] holds the largest u32 and the
    // largest u64, so it marks the upper end of both fields.
    std::string_view line;
    Command command;
  } cases[] = {
      {R"({"type":"configure","version":3,"rootPid":4711,"sampleIntervalMs":1000,)"
       R"("externalProcesses":[{"pid":80,"startTimeMs":1700000000000},{"pid":81}]})",
       Configure{3, 4711, 1000, {{80, 1700000000000}, {81, std::nullopt}}}},
      {R"({"version":3,"requestId":"r-1","type":"processTable"})", ProcessTable{3, "r-1"}},
      // Members before the tag are read once it has said which command they belong to.
      {R"({"externalProcesses":[[5,6]],"rootPid":1,"type":"configure","version":3,"sampleIntervalMs":0})",
       Configure{3, 1, 0, {{5, 6}}}},
      {R"({"type":"setStreaming","version":3,"enabled":true,"note":"ignored"})", SetStreaming{3, true}},
      {R"(["readHistory",3,"h-2",60000])", ReadHistory{3, "h-2", 60000}},
      {R"({"type":"shutdown","version":2})", Shutdown{2}},
      {R"({"type":"configure","version":3,"rootPid":1,"sampleIntervalMs":0})", Configure{3, 1, 0, {}}},
      {R"(["shutdown",3])", Shutdown{3}},
      {R"(["configure",3,1,1000])", Configure{3, 1, 1000, {}}},
      {R"(["configure",3,1,1000,[[5,6],[7]]])", Configure{3, 1, 1000, {{5, 6}, {7, std::nullopt}}}},
      {R"({"type":"setExternalProcesses","version":3,"processes":[{"pid":7,"startTimeMs":null},[7],[7,null],)"
       R"({"startTimeMs":9,"pid":7,"x":{}},[4294967295,18446744073709551615]]})",
       SetExternalProcesses{
           3, {{7, std::nullopt}, {7, std::nullopt}, {7, std::nullopt}, {7, 9}, {4294967295u, 18446744073709551615u}}}},
      {R"({"type":"setExternalProcesses","version":3,"processes":[{"pid":1},{"pid":1}]})",
       SetExternalProcesses{3, {{1, std::nullopt}, {1, std::nullopt}}}},
      {R"({"type":"setSampleInterval","version":4294967295,"sampleIntervalMs":18446744073709551615})",
       SetSampleInterval{4294967295u, 18446744073709551615u}},
      {R"({"type":"setStreaming","version":0,"enabled":false})", SetStreaming{0, false}},
      {R"({"type":"sampleNow","version":3,"requestId":""})", SampleNow{3, ""}},
      {R"(["processTable",3,"p"])", ProcessTable{3, "p"}},
      // Unknown members are ignored whatever their value, the tag may stand anywhere, names are unescaped.
      {R"({"junk":[1,{"a":null}],"version":3,"requestId":"x","ty\u0070e":"sampleNow","n":-1.5e3})", SampleNow{3, "x"}},
      // JSON white space anywhere between tokens and around the value.
      {" \t\r{ \"type\" :\r\"shutdown\" ,\n\"version\" : 3 } \t\r\n", Shutdown{3}},
      {R"({"type":"sampleNow","version":3,"requestId":"a\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00é"})",
       SampleNow{3, "a\"\\/\b\f\n\r\t\xC3\xA9\xF0\x9F\x98\x80\xC3\xA9"}},
      {R"({"type":"sampleNow","version":3,"requestId":"\u0000"})", SampleNow{3, std::string(1, '\0')}},
  };
  for (const auto& c : cases) {
    // Names the line in each failure below, since all cases share the same assertions.
    SCOPED_TRACE(c.line);
    const ParsedCommand parsed = parseCommand(c.line);
    // The error is fetched only when the assertion fails, because the streamed part is not
    // evaluated otherwise. Fetching it from an accepted result would throw. The assertion also has
    // to come before the next line, which would throw on a rejected one.
    ASSERT_TRUE(std::holds_alternative<Command>(parsed)) << renderedParseErrorText(std::get<CommandParseError>(parsed));
    EXPECT_EQ(std::get<Command>(parsed), c.command);
  }
}

// Text after the object is looked at only once the fields are in order. {"type":"shutdown"} x is
// rejected for its missing version, whereas {"type":"shutdown","version":3} x gets as far as the x
// and reports trailing characters at column 33.
TEST(ParseCommand, RejectedLinesGiveTheirExactText) {
  // Counts in the array form leave out the tag, so ["shutdown",3,4] has length 2. Too few elements
  // name the struct variant and its full number of fields, too many only the number. For configure
  // the full number is 4 although 3 are enough: ["configure",3,1] has length 2 and is told that 4
  // are expected, while one more element would have been accepted.
  const struct {
    // A number is quoted as it was understood, not as it was written: 1e3 comes back as 1000.0.
    // The wording depends on its class as well. 70000000000 is still an integer, only too large
    // for u32, so it is an invalid value. 18446744073709551616 is one more than u64 can hold,
    // becomes a floating point number and is therefore an invalid type.
    std::string_view line, text;
  } cases[] = {
      {R"({"type":"shutdown"})", "missing field `version`"},
      {R"({"type":"shutdown"} x)", "missing field `version`"},
      {R"({"type":"configure","version":3,"rootPid":1,"sampleIntervalMs":0,"externalProcesses":null})",
       "invalid type: null, expected a sequence"},
      {R"({"type":"configure","version":3,"rootPid":-1,"sampleIntervalMs":0})",
       "invalid value: integer `-1`, expected u32"},
      {R"({"type":"configure","version":3,"rootPid":1,"sampleIntervalMs":1000.0})",
       "invalid type: floating point `1000.0`, expected u64"},
      {R"({"type":"configure","version":3,"rootPid":1,"sampleIntervalMs":"1000"})",
       R"(invalid type: string "1000", expected u64)"},
      {R"({"type":"configure","version":3,"rootPid":70000000000,"sampleIntervalMs":0})",
       "invalid value: integer `70000000000`, expected u32"},
      {R"({"type":"configure","version":3,"rootPid":1,"sampleIntervalMs":1e3})",
       "invalid type: floating point `1000.0`, expected u64"},
      {R"({"type":"configure","version":3,"rootPid":1,"sampleIntervalMs":-5})",
       "invalid value: integer `-5`, expected u64"},
      {R"({"type":"configure","version":3,"rootPid":1,"sampleIntervalMs":18446744073709551616})",
       "invalid type: floating point `1.8446744073709552e+19`, expected u64"},
      {R"({"type":"configure","rootPid":"x","version":"y"})", R"(invalid type: string "x", expected u32)"},
      {R"({"type":"configure","version":3,"rootPid":true,"sampleIntervalMs":0})",
       "invalid type: boolean `true`, expected u32"},
      {R"({"type":"configure","version":3,"rootPid":[],"sampleIntervalMs":0})", "invalid type: sequence, expected u32"},
      {R"({"type":"configure","version":3,"rootPid":{},"sampleIntervalMs":0})", "invalid type: map, expected u32"},
      {R"({"type":"configure","version":3,"rootPid":-0,"sampleIntervalMs":0})",
       "invalid type: floating point `-0.0`, expected u32"},
      {R"({"type":"configure","version":3,"rootPid":1})", "missing field `sampleIntervalMs`"},
      {R"({"type":"configure","version":3,"rootPid":1,"rootPid":2,"sampleIntervalMs":0})", "duplicate field `rootPid`"},
      {R"({"type":"sampleNow","version":3,"requestId":null})", "invalid type: null, expected a string"},
      {R"({"type":"sampleNow","version":3})", "missing field `requestId`"},
      {R"({"type":"readHistory","version":3,"windowMs":5})", "missing field `requestId`"},
      {R"({"type":"readHistory","version":3,"requestId":"h","windowMs":-1})",
       "invalid value: integer `-1`, expected u64"},
      {R"({"type":"setStreaming","version":3,"enabled":1})", "invalid type: integer `1`, expected a boolean"},
      {R"({"type":"setStreaming","version":3,"enabled":"true"})", R"(invalid type: string "true", expected a boolean)"},
      {R"({"type":"setExternalProcesses","version":3})", "missing field `processes`"},
      {R"({"type":"setExternalProcesses","version":3,"processes":{}})", "invalid type: map, expected a sequence"},
      {R"({"type":"setExternalProcesses","version":3,"processes":[{"pid":5},7]})",
       "invalid type: integer `7`, expected struct ExternalProcess"},
      {R"({"type":"setExternalProcesses","version":3,"processes":[{"startTimeMs":5}]})", "missing field `pid`"},
      {R"({"type":"setExternalProcesses","version":3,"processes":[{"pid":1,"pid":2}]})", "duplicate field `pid`"},
      {R"({"type":"setExternalProcesses","version":3,"processes":[{"pid":1,"startTimeMs":null,"startTimeMs":2}]})",
       "duplicate field `startTimeMs`"},
      {R"({"type":"setExternalProcesses","version":3,"processes":[{"pid":1,"startTimeMs":"5"}]})",
       R"(invalid type: string "5", expected u64)"},
      {R"({"type":"setExternalProcesses","version":3,"processes":[[]]})",
       "invalid length 0, expected struct ExternalProcess with 2 elements"},
      {R"({"type":"setExternalProcesses","version":3,"processes":[[1,2,3]]})",
       "invalid length 3, expected 2 elements in sequence"},
      {R"({"type":"setExternalProcesses","version":3,"processes":[[1,"x",3]]})",
       R"(invalid type: string "x", expected u64)"},
      {R"({"type":"setExternalProcesses","version":3,"processes":[[-1]]})",
       "invalid value: integer `-1`, expected u32"},
      // The first bad member in the line wins, then missing fields in declaration order.
      {R"({"type":"readHistory","windowMs":"w","requestId":7})", R"(invalid type: string "w", expected u64)"},
      {R"({"type":"readHistory"})", "missing field `version`"},
      {R"(["shutdown",3,4])", "invalid length 2, expected 1 element in sequence"},
      {R"(["shutdown"])", "invalid length 0, expected struct variant Command::Shutdown with 1 element"},
      {R"(["configure",3,1])", "invalid length 2, expected struct variant Command::Configure with 4 elements"},
      {R"(["configure",3,1,1000,[],5])", "invalid length 5, expected 4 elements in sequence"},
      {R"(["setExternalProcesses",3])",
       "invalid length 1, expected struct variant Command::SetExternalProcesses with 2 elements"},
      {R"(["setSampleInterval"])",
       "invalid length 0, expected struct variant Command::SetSampleInterval with 2 elements"},
      {R"(["setStreaming",3])", "invalid length 1, expected struct variant Command::SetStreaming with 2 elements"},
      {R"(["sampleNow",3])", "invalid length 1, expected struct variant Command::SampleNow with 2 elements"},
      {R"(["processTable",3])", "invalid length 1, expected struct variant Command::ProcessTable with 2 elements"},
      {R"(["readHistory",3,"h"])", "invalid length 2, expected struct variant Command::ReadHistory with 3 elements"},
      {R"(["readHistory",3,"h",1,2])", "invalid length 4, expected 3 elements in sequence"},
      // A bad element comes before a wrong count.
      {R"(["shutdown","3",4])", R"(invalid type: string "3", expected u32)"},
      // Tag problems and JSON problems carry a position.
      {R"({"type":"reboot","version":3})",
       "unknown variant `reboot`, expected one of `configure`, `setExternalProcesses`, `setSampleInterval`, "
       "`setStreaming`, `sampleNow`, `processTable`, `readHistory`, `shutdown` at line 1 column 16"},
      {R"(["Shutdown",3])",
       "unknown variant `Shutdown`, expected one of `configure`, `setExternalProcesses`, `setSampleInterval`, "
       "`setStreaming`, `sampleNow`, `processTable`, `readHistory`, `shutdown` at line 1 column 11"},
      {R"({"version":3})", "missing field `type` at line 1 column 13"},
      {R"({"TYPE":"shutdown","version":3})", "missing field `type` at line 1 column 31"},
      {"[]", "missing field `type` at line 1 column 2"},
      {"[ ] ", "missing field `type` at line 1 column 3"},
      {"{}", "missing field `type` at line 1 column 2"},
      {"42", "invalid type: integer `42`, expected internally tagged enum Command at line 1 column 2"},
      {" -7 ", "invalid type: integer `-7`, expected internally tagged enum Command at line 1 column 3"},
      {"1.5", "invalid type: floating point `1.5`, expected internally tagged enum Command at line 1 column 3"},
      {R"("go")", R"(invalid type: string "go", expected internally tagged enum Command at line 1 column 4)"},
      {"null", "invalid type: null, expected internally tagged enum Command at line 1 column 4"},
      {"false", "invalid type: boolean `false`, expected internally tagged enum Command at line 1 column 5"},
      {R"({"type":7})", "invalid type: integer `7`, expected variant identifier at line 1 column 9"},
      {R"({"type":null})", "invalid type: null, expected variant identifier at line 1 column 12"},
      {R"({"type":[1],"version":3})", "invalid type: sequence, expected variant identifier at line 1 column 8"},
      {R"({"type" : {"a":1},"version":3})", "invalid type: map, expected variant identifier at line 1 column 10"},
      {"[[\"shutdown\"],3]", "invalid type: sequence, expected variant identifier at line 1 column 1"},
      {R"({"type":"shutdown","type":"shutdown","version":3})", "duplicate field `type` at line 1 column 25"},
      {R"({"type":"setStreaming","type":"setStreaming","version":3,"enabled":true})",
       "duplicate field `type` at line 1 column 29"},
      {R"({"type":"shutdown","type"  :"x"})", "duplicate field `type` at line 1 column 27"},
      {R"({"type":"shutdown","type" })", "duplicate field `type` at line 1 column 27"},
      // A bad tag stops the reading at once, hiding later problems.
      {R"({"type":"x","version":3,})",
       "unknown variant `x`, expected one of `configure`, `setExternalProcesses`, `setSampleInterval`, "
       "`setStreaming`, `sampleNow`, `processTable`, `readHistory`, `shutdown` at line 1 column 11"},
      // A JSON problem anywhere in the object wins over field problems.
      {R"({"version":"x","type":"shutdown","a":[1,]})", "trailing comma at line 1 column 41"},
      {R"({"type":"shutdown","version":3} x)", "trailing characters at line 1 column 33"},
      {R"(["shutdown",3]])", "trailing characters at line 1 column 15"},
      {R"({"type":"shutdown","version":3,})", "trailing comma at line 1 column 32"},
      {R"({"type":"shutdown","version":3)", "EOF while parsing an object at line 1 column 30"},
      {R"({"type":"shutdown" "version":3})", "expected `,` or `}` at line 1 column 20"},
      // The position counts lines when the text holds line feeds.
      {"{\"type\":\"shutdown\",\n\"version\":3} x", "trailing characters at line 2 column 14"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // An expectation rather than an assertion, so one wrong text does not hide the cases after it.
    EXPECT_EQ(outcome(c.line), c.text);
  }
}

// Members are converted as they are read, before the tag may have said which of them the command takes.
TEST(ParseCommand, MembersBeforeTheTagAreJudgedByTheCommandItNames) {
  const struct {
    // In the line with "x":[} the bad enabled value at column 34 is passed over, because the
    // object is still read on and breaks at the closing brace in column 41. In the array
    // ["sampleNow","x",1,2] three things are wrong, and the first bad element is the one reported,
    // ahead of the 1 that is no string and of the surplus element.
    std::string_view line, text;
  } cases[] = {
      // Fields of other commands are ignored whatever their value or count.
      {R"({"enabled":"x","processes":7,"type":"shutdown","version":3})", "accepted"},
      {R"({"enabled":1,"enabled":2,"type":"shutdown","version":3})", "accepted"},
      {R"({"ver\u0073ion":3,"type":"shutdown"})", "accepted"},
      {R"({"versionversionversionversion":"x","type":"shutdown","version":3})", "accepted"},
      // The command's own members in input order: a repeat and a bad value, whichever comes first.
      {R"({"rootPid":1,"rootPid":2,"type":"configure","version":"x"})", "duplicate field `rootPid`"},
      {R"({"version":"x","type":"configure","rootPid":1,"rootPid":2})", R"(invalid type: string "x", expected u32)"},
      {R"({"requestId":"a","type":"sampleNow","requestId":5,"version":3})", "duplicate field `requestId`"},
      {R"({"processes":[[1,2,3]],"type":"setExternalProcesses","version":3,"processes":"x"})",
       "invalid length 3, expected 2 elements in sequence"},
      {R"({"type":"setExternalProcesses","version":3,"processes":[{"startTimeMs":"a","pid":1,"pid":2}]})",
       R"(invalid type: string "a", expected u64)"},
      // A JSON problem after a bad member still wins.
      {R"({"type":"setStreaming","enabled":1,"x":[})", "expected value at line 1 column 41"},
      {R"(["sampleNow","x",1,2])", R"(invalid type: string "x", expected u32)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(outcome(c.line), c.text);
  }
}

// Lines far longer than any command needs are read through: what the command cannot use is only counted or
// checked, and a long value is quoted whole in its rejection.
TEST(ParseCommand, LongLinesOfEveryShapeGiveTheirAnswer) {
  // This is 1,048,576. Both lists below start with one element and the loops add the rest from
  // index 1, so each holds exactly this many. The expected count of the surplus case depends on
  // that: the version and the id come before the zeros, which makes 1,048,578 elements.
  constexpr size_t kCount = 1 << 20;
  std::string zeros = "0";
  for (size_t index = 1; index < kCount; ++index) zeros += ",0";
  std::string processes = "[1,2]";
  for (size_t index = 1; index < kCount; ++index) processes += ",[1,2]";
  const std::string text(kCount, 'x');
  // The unknown tag is reported at its closing quote. Nine bytes stand before the first letter of
  // the tag, and the closing quote adds one more after it, which gives the size of the text plus
  // 10.
  const struct {
    // The members own their text, because the lines are joined from temporaries that are gone
    // after the table is built. Views would be left dangling.
    std::string name, line, text;
  } cases[] = {
      {"surplus elements", R"(["sampleNow",3,"r",)" + zeros + "]",
       "invalid length " + std::to_string(kCount + 2) + ", expected 2 elements in sequence"},
      {"unknown member before the tag", R"({"x":[)" + zeros + R"(],"type":"sampleNow","version":3,"requestId":"r"})",
       "accepted"},
      {"unused list after the tag",
       R"({"type":"sampleNow","processes":[)" + processes + R"(],"version":3,"requestId":"r"})", "accepted"},
      {"wrongly typed string", R"({"type":"setStreaming","version":3,"enabled":")" + text + R"("})",
       "invalid type: string \"" + text + "\", expected a boolean"},
      {"unknown tag", R"({"type":")" + text + R"("})",
       "unknown variant `" + text +
           "`, expected one of `configure`, `setExternalProcesses`, `setSampleInterval`, `setStreaming`, "
           "`sampleNow`, `processTable`, `readHistory`, `shutdown` at line 1 column " +
           std::to_string(text.size() + 10)},
  };
  for (const auto& c : cases) {
    // Traces the name instead of the line, which would put megabytes into the output of a failure.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome(c.line), c.text);
  }

  // The same list was ignored above as a member that sampleNow does not take. Here it goes to the
  // command that uses it, so every entry has to be converted.
  const ParsedCommand list =
      parseCommand(R"({"type":"setExternalProcesses","version":3,"processes":[)" + processes + "]}");
  // Stops the test on a rejection, since the std::get below would throw on it.
  ASSERT_TRUE(std::holds_alternative<Command>(list));
  // A million entries of one pid fold into the one entry the command keeps.
  EXPECT_EQ(std::get<SetExternalProcesses>(std::get<Command>(list)).processes, (ExternalProcessSet{{1, 2}}));
  // The long text that was quoted back as a wrong type above is a valid id here, and it must
  // arrive without being cut.
  const ParsedCommand id = parseCommand(R"({"type":"sampleNow","version":3,"requestId":")" + text + R"("})");
  ASSERT_TRUE(std::holds_alternative<Command>(id));
  EXPECT_EQ(std::get<SampleNow>(std::get<Command>(id)).requestId, text);
}

// The command's own object or array is the first level, so 126 levels inside it make 127 and are
// accepted, and the next one would be the 128th. The limit holds even inside a member that the
// command ignores, because such a value is still read through.
TEST(ParseCommand, NestingStopsAtTheLevelThatWouldBe128) {
  // These are 35 bytes, and the value of the unknown member begins right after them.
  const std::string prefix = R"({"type":"shutdown","version":3,"x":)";
  // These are 14 bytes. Shutdown takes one element, so a value placed here is surplus: if it can
  // be read it is only counted, and the answer is a wrong length of 2 rather than an acceptance.
  const std::string arrayPrefix = R"(["shutdown",3,)";
  // The refusal points at the bracket that goes too deep, the 127th after the prefix: 35 + 127 =
  // 162. Whether the brackets are ever closed makes no difference, so the line with a million open
  // ones gives the same column.
  const std::string column = std::to_string(prefix.size() + 127);
  const struct {
    // In the object cases each level opens with the five bytes {"a":, so 126 levels take 630 bytes
    // and the next brace is the one refused: 35 + 630 + 1 = 666. Answering at that byte also means
    // that the rest of a million levels is never entered.
    std::string name, line, text;
  } cases[] = {
      {"126 arrays in an object", prefix + nested("[", "", "]", 126) + "}", "accepted"},
      {"127 arrays in an object", prefix + nested("[", "", "]", 127) + "}",
       "recursion limit exceeded at line 1 column " + column},
      {"127 objects in an object", prefix + nested(R"({"a":)", "1", "}", 127) + "}",
       "recursion limit exceeded at line 1 column " + std::to_string(prefix.size() + 126 * 5 + 1)},
      {"126 arrays in the array form", arrayPrefix + nested("[", "", "]", 126) + "]",
       "invalid length 2, expected 1 element in sequence"},
      {"127 arrays in the array form", arrayPrefix + nested("[", "", "]", 127) + "]",
       "recursion limit exceeded at line 1 column " + std::to_string(arrayPrefix.size() + 127)},
      {"a million brackets in a member", prefix + std::string(1'000'000, '['),
       "recursion limit exceeded at line 1 column " + column},
      {"a million objects in a member", prefix + nested(R"({"a":)", "", "", 1'000'000),
       "recursion limit exceeded at line 1 column " + std::to_string(prefix.size() + 126 * 5 + 1)},
      // Standing alone, the second bracket is the tag, refused before it is read.
      {"a million brackets", std::string(1'000'000, '['),
       "invalid type: sequence, expected variant identifier at line 1 column 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome(c.line), c.text);
  }
}

}  // namespace
}  // namespace treemon
