/*
 * Runs the real treemon program and checks, byte for byte, what it answers to command lines on
 * standard input. Each test starts a Host, consumes the hello message first, then writes lines and
 * compares the answers with error lines built by the helpers here. Rejected commands leave the run
 * going, so many cases can share one process, whereas a shutdown or text that is not UTF-8 ends it
 * and needs a new Host per case. The last tests send many lines at once to check the order of
 * answers and that a slow reader holds the writer back.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "e2e/host.h"

namespace treemon::e2e {
namespace {

// Part of the expected text for an unknown tag. The comparison is exact, so a new command tag has
// to be added here at the place where treemon lists it.
constexpr std::string_view kTagList =
    "one of `configure`, `setExternalProcesses`, `setSampleInterval`, `setStreaming`, `sampleNow`, "
    "`processTable`, `readHistory`, `shutdown`";
constexpr std::string_view kNotUtf8 = "failed reading command stream: stream did not contain valid UTF-8";

// Quotes and escapes text the way treemon is expected to, so that whole lines can be compared as
// strings. A message containing "x" in quotes becomes \"x\" inside the JSON string.
std::string jsonText(std::string_view text) {
  std::string out = "\"";
  for (const char byte : text) {
    switch (byte) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        // The cast matters where char is signed: bytes from 0x80 up would be negative, count as
        // control characters and be escaped. With it, UTF-8 text passes through unchanged.
        if (static_cast<unsigned char>(byte) < 0x20) {
          char escaped[8];
          std::snprintf(escaped, sizeof escaped, "\\u%04x", byte);
          out += escaped;
        } else {
          out += byte;
        }
    }
  }
  return out + "\"";
}

// The exact error line for an intake error text.
std::string invalidCommandLine(std::string_view message) {
  // The order of the members and the absence of spaces are part of the expectation, because
  // answers are compared as text and not as parsed JSON.
  return R"({"version":3,"type":"error","code":"invalid-command","message":)" + jsonText(message) +
         R"(,"recoverable":true})";
}

// Differs from an invalid command in its code and in recoverable being false.
std::string protocolMismatchLine(uint32_t version) {
  return R"({"version":3,"type":"error","code":"protocol-mismatch","message":"unsupported protocol version )" +
         std::to_string(version) + R"(; expected 3","recoverable":false})";
}

// Columns count bytes from 1 and point at the last byte consumed. In {"type":"reboot","version":3}
// the value starts at column 9 and its closing quote is at 16, the column in the message. Errors
// found in the fields after the tag was accepted, such as a missing version, carry no position.
TEST(CommandText, EveryRejectedExampleLineGetsItsExactErrorLine) {
  const struct {
    std::string_view line;
    std::string message;
  } cases[] = {
      {R"({"type":"reboot","version":3})",
       "invalid command: unknown variant `reboot`, expected " + std::string(kTagList) + " at line 1 column 16"},
      {R"({"version":3})", "invalid command: missing field `type` at line 1 column 13"},
      {"[]", "invalid command: missing field `type` at line 1 column 2"},
      {"42", "invalid command: invalid type: integer `42`, expected internally tagged enum Command at line 1 column 2"},
      {R"({"type":7})", "invalid command: invalid type: integer `7`, expected variant identifier at line 1 column 9"},
      {R"({"type":"shutdown","type":"shutdown","version":3})",
       "invalid command: duplicate field `type` at line 1 column 25"},
      {R"({"type":"shutdown"})", "invalid command: missing field `version`"},
      {R"({"type":"shutdown"} x)", "invalid command: missing field `version`"},
      {R"({"type":"shutdown","version":3} x)", "invalid command: trailing characters at line 1 column 33"},
      {R"({"type":"shutdown","version":3,})", "invalid command: trailing comma at line 1 column 32"},
      {R"({"type":"shutdown","version":3)", "invalid command: EOF while parsing an object at line 1 column 30"},
      {R"({"type":"shutdown" "version":3})", "invalid command: expected `,` or `}` at line 1 column 20"},
      {R"({"type":"configure","version":3,"rootPid":70000000000,"sampleIntervalMs":0})",
       "invalid command: invalid value: integer `70000000000`, expected u32"},
      {R"({"type":"configure","version":3,"rootPid":1,"sampleIntervalMs":1e3})",
       "invalid command: invalid type: floating point `1000.0`, expected u64"},
      {R"({"type":"setStreaming","version":3,"enabled":1})",
       "invalid command: invalid type: integer `1`, expected a boolean"},
      {R"({"type":"setExternalProcesses","version":3,"processes":[{"pid":5},7]})",
       "invalid command: invalid type: integer `7`, expected struct ExternalProcess"},
      {R"(["shutdown"])",
       "invalid command: invalid length 0, expected struct variant Command::Shutdown with 1 element"},
      {R"({"type":"configure","version":3,"rootPid":1,"sampleIntervalMs":0,"externalProcesses":null})",
       "invalid command: invalid type: null, expected a sequence"},
      {R"({"type":"configure","version":3,"rootPid":-1,"sampleIntervalMs":0})",
       "invalid command: invalid value: integer `-1`, expected u32"},
      {R"({"type":"configure","version":3,"rootPid":1,"sampleIntervalMs":1000.0})",
       "invalid command: invalid type: floating point `1000.0`, expected u64"},
      {R"({"type":"configure","version":3,"rootPid":1,"sampleIntervalMs":"1000"})",
       R"(invalid command: invalid type: string "1000", expected u64)"},
      {R"({"type":"sampleNow","version":3,"requestId":null})",
       "invalid command: invalid type: null, expected a string"},
      {R"({"type":"sampleNow","version":3})", "invalid command: missing field `requestId`"},
      {R"({"type":"readHistory","version":3,"windowMs":5})", "invalid command: missing field `requestId`"},
      {R"({"type":"configure","rootPid":"x","version":"y"})",
       R"(invalid command: invalid type: string "x", expected u32)"},
      {R"({"type":"setExternalProcesses","version":3,"processes":[{"startTimeMs":5}]})",
       "invalid command: missing field `pid`"},
      {R"({"type":"setStreaming","type":"setStreaming","version":3,"enabled":true})",
       "invalid command: duplicate field `type` at line 1 column 29"},
      {R"({"TYPE":"shutdown","version":3})", "invalid command: missing field `type` at line 1 column 31"},
      {R"(["shutdown",3,4])", "invalid command: invalid length 2, expected 1 element in sequence"},
      {R"(["configure",3,1])",
       "invalid command: invalid length 2, expected struct variant Command::Configure with 4 elements"},
      {R"({"type":"sampleNow","version":"\t\"\\\u0001"})",
       R"(invalid command: invalid type: string "\t\"\\\u{1}", expected u32)"},
  };
  // One process takes all cases in turn, which also shows that a rejected line does not disturb
  // the next one.
  Host host;
  host.expectHello();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    host.writeLine(c.line);
    EXPECT_EQ(host.readLine(), invalidCommandLine(c.message));
  }
  // None of the lines was a valid shutdown, so the end of input is what lets treemon exit.
  host.closeStdin();
  EXPECT_EQ(host.waitExit(), 0);
}

// Covers the array form, members in another order, unknown members, white space between tokens,
// blank lines in front and nested arrays in an ignored member.
TEST(CommandText, AcceptedShutdownFormsEndTheRunWithStatusZero) {
  const std::string_view inputs[] = {
      "[\"shutdown\",3]\n",
      "{\"type\":\"shutdown\",\"version\":3}\n",
      "{\"version\":3,\"note\":[1,{\"a\":null}],\"type\":\"shutdown\"}\n",
      " \t{ \"type\" : \"shutdown\" ,\r\"version\" : 3 } \r\n",
      "\n \n\r\n[\"shutdown\",3]\r\n",
      "{\"type\":\"shutdown\",\"version\":3,\"x\":[[[[[[[[[[[[[[[[]]]]]]]]]]]]]]]]}\n",
  };
  for (const std::string_view input : inputs) {
    SCOPED_TRACE(input);
    // A new process per input, since each accepted shutdown ends its run. Standard input stays
    // open until the Host is destroyed, so the exit comes from the command and not from the end of
    // input.
    Host host;
    host.expectHello();
    host.write(input);
    // Also fails if unread output is left, so an unexpected error line cannot go unnoticed.
    EXPECT_TRUE(host.stdoutEndsWithin(10s));
    EXPECT_EQ(host.waitExit(), 0);
  }
}

// A version that parses but is not 3 must give the mismatch answer, whatever the form or length of
// the command, up to the largest 32-bit value.
TEST(CommandText, AnyParsedVersionReachesTheVersionCheck) {
  const std::string longId(1 << 20, 'r');
  const struct {
    std::string name, line;
    uint32_t version;
  } cases[] = {
      {"object form", R"({"type":"shutdown","version":2})", 2},
      {"array form", R"(["sampleNow",4,"s"])", 4},
      {"largest version", R"(["shutdown",4294967295])", 4294967295u},
      {"1 MB line", R"({"type":"sampleNow","version":2,"requestId":")" + longId + "\"}", 2},
  };
  Host host;
  host.expectHello();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    host.writeLine(c.line);
    // Although the answer says recoverable is false, the same process is expected to go on and
    // answer the next line.
    EXPECT_EQ(host.readLine(), protocolMismatchLine(c.version));
  }
  host.closeStdin();
  EXPECT_EQ(host.waitExit(), 0);
}

TEST(CommandText, LineEndsCarriageReturnsAndBlankLines) {
  Host host;
  host.expectHello();
  // Blank lines get no answer; the first answer is the next real line's.
  host.write("\n\r\n \t \n\xC2\xA0\n\xE3\x80\x80\r\n");
  // One carriage return before the line feed is removed: the line ends at byte 30.
  host.write("{\"type\":\"shutdown\",\"version\":3\r\n");
  // The text up to the 3 is 30 bytes long. A carriage return left in place would make it 31, as in
  // the next check.
  EXPECT_EQ(host.readLine(), invalidCommandLine("invalid command: EOF while parsing an object at line 1 column 30"));
  // Only one is removed; the other stays and is JSON white space.
  host.write("{\"type\":\"shutdown\",\"version\":3\r\r\n");
  EXPECT_EQ(host.readLine(), invalidCommandLine("invalid command: EOF while parsing an object at line 1 column 31"));
  // A carriage return inside a line stays in place.
  host.write("{\"type\":\"shutdown\",\r\"version\":3} x\n");
  // The kept carriage return takes column 20 and moves the x from column 33 to 34.
  EXPECT_EQ(host.readLine(), invalidCommandLine("invalid command: trailing characters at line 1 column 34"));
  // The last line, without a line feed, is handled when the input ends; its carriage return stays.
  host.write("{\"type\":\"shutdown\",\"version\":3\r");
  host.closeStdin();
  EXPECT_EQ(host.readLine(), invalidCommandLine("invalid command: EOF while parsing an object at line 1 column 31"));
  EXPECT_TRUE(host.stdoutEndsWithin(10s));
  EXPECT_EQ(host.waitExit(), 0);
}

TEST(CommandText, TextThatIsNotUtf8EndsTheIntakeAfterOneError) {
  // A byte that cannot occur in UTF-8, a lead byte without its continuation byte, and an encoded
  // surrogate.
  const std::string_view badLines[] = {
      "{\"type\":\"sampleNow\",\"version\":3,\"requestId\":\"\xFF\"}\n",
      "\xC3\x28\n",
      "[\"shutdown\",\xED\xA0\x80]\n",
  };
  for (const std::string_view badLine : badLines) {
    SCOPED_TRACE(badLine);
    Host host;
    host.expectHello();
    // Three lines go in together: one that is rejected, the bad one, and one with version 2 that
    // would draw a mismatch answer if it were handled.
    host.write(std::string(R"({"type":"shutdown"})") + "\n" + std::string(badLine) +
               R"({"type":"shutdown","version":2})" + "\n");
    // The line before the bad one still gets its own answer, and gets it first.
    EXPECT_EQ(host.readLine(), invalidCommandLine("invalid command: missing field `version`"));
    EXPECT_EQ(host.readLine(), invalidCommandLine(kNotUtf8));
    // The line after is never read, although standard input stays open.
    EXPECT_TRUE(host.stdoutEndsWithin(10s));
    EXPECT_EQ(host.waitExit(), 0);
    EXPECT_EQ(host.readStderr(), "");
  }
}

// The number makes each answer distinguishable. The padding follows the tag, so it lengthens the
// line without changing the column in the message.
std::string unknownTagLine(int index, size_t padBytes = 0) {
  return R"({"type":"tag)" + std::to_string(index) + R"(","pad":")" + std::string(padBytes, 'p') + "\"}";
}

std::string unknownTagMessage(int index) {
  // The closing quote of the tag comes after eight bytes for {"type":, an opening quote, the three
  // letters of tag and the digits. For index 7 that is 8 + 1 + 3 + 1 + 1 = 14, or 13 plus one
  // digit.
  const size_t column = 13 + std::to_string(index).size();
  return "invalid command: unknown variant `tag" + std::to_string(index) + "`, expected " + std::string(kTagList) +
         " at line 1 column " + std::to_string(column);
}

TEST(CommandText, HundredRejectedLinesAtOnceAreAnsweredInOrder) {
  Host host;
  host.expectHello();
  std::string input;
  for (int index = 0; index < 100; ++index) input += unknownTagLine(index) + "\n";
  // All the lines together are under 3 KB, so they fit into the input pipe before any answer is
  // read.
  host.write(input);
  for (int index = 0; index < 100; ++index) {
    SCOPED_TRACE(index);
    EXPECT_EQ(host.readLine(), invalidCommandLine(unknownTagMessage(index)));
  }
  host.closeStdin();
  EXPECT_EQ(host.waitExit(), 0);
}

TEST(CommandText, HostWritingFasterThanAnswersAreReadIsSlowedAndLosesNothing) {
  // About 3 MB of answers and 2.8 MB of input, while nobody reads the answers, against an output pipe that treemon
  // widens to 1 MiB at most, a 64-line channel and an input pipe that hold far less.
  constexpr int kLineCount = 12'000;
  constexpr size_t kPadBytes = 200;
  Host host;
  host.expectHello();
  bool writerDone = false;
  std::mutex doneMutex;
  // The two threads can share the Host because this one uses only its input side and the main
  // thread only its output side until the join.
  std::thread writer([&] {
    for (int index = 0; index < kLineCount; ++index) host.writeLine(unknownTagLine(index, kPadBytes));
    std::lock_guard lock(doneMutex);
    writerDone = true;
  });
  // Gives the pipes and the channel time to fill up. If treemon took in all input without limit,
  // the writer would be done by now and the check below would fail.
  std::this_thread::sleep_for(1s);
  {
    // The inner scope releases the lock before the answers are read. Held until the join, it would
    // block the writer at its last step and neither thread could go on.
    std::lock_guard lock(doneMutex);
    EXPECT_FALSE(writerDone) << "nothing held the host back";
  }
  for (int index = 0; index < kLineCount; ++index) {
    const std::optional<std::string> line = host.readLine();
    ASSERT_EQ(line, invalidCommandLine(unknownTagMessage(index))) << "answer " << index;
  }
  // The writer can finish only once the answers have been drained, so the join has to come after
  // the loop.
  writer.join();
  host.closeStdin();
  EXPECT_EQ(host.waitExit(), 0);
}

}  // namespace
}  // namespace treemon::e2e
