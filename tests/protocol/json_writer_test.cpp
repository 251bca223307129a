/*
 * Checks the bytes that JsonWriter sends through a ByteSink, and the assertions that guard its
 * nesting. Both tests walk a table whose rows pair a lambda with what it should cause. In the
 * first, each lambda gets a writer over a fresh in-memory file, and the text read back is compared
 * with a whole line. In the second, the lambdas break the nesting rules and debug builds must die
 * on an assertion. A lambda writes no line end itself.
 */
#include "protocol/json_writer.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "protocol/byte_sink.h"

namespace treemon {
namespace {

// What the encoder writes for one line, read back from an in-memory file.
std::string encoded(const std::function<void(JsonWriter&)>& write) {
  // The file lives only in memory and has no size limit like a pipe's, so a line can be written in
  // full before anything reads it.
  const int fd = ::memfd_create("json-writer-test", MFD_CLOEXEC);
  std::string text;
  {
    ByteSink sink(fd);
    JsonWriter json(sink);
    write(json);
    // The line end belongs to the message, so it is written before endMessage, whose status tells
    // whether the sink could pass the bytes on.
    json.lineEnd();
    EXPECT_TRUE(sink.endMessage().ok());
    sink.close();
  }
  char buffer[4096];
  for (off_t offset = 0;;) {
    // pread takes its own offset, so it starts at byte 0 although the sink's writes have moved the
    // file position to the end.
    const ssize_t count = ::pread(fd, buffer, sizeof buffer, offset);
    if (count <= 0) break;
    text.append(buffer, static_cast<size_t>(count));
    offset += count;
  }
  ::close(fd);
  return text;
}

// The encoder places every comma itself, however values and containers follow each other.
TEST(JsonWriter, PlacesCommasWhereverValuesFollowEachOther) {
  const struct {
    std::string_view name;
    std::function<void(JsonWriter&)> write;
    std::string_view line;
  } cases[] = {
      {"empty object",
       [](JsonWriter& json) {
         json.objectBegin();
         json.objectEnd();
       },
       "{}"},
      {"members of every kind",
       [](JsonWriter& json) {
         json.objectBegin();
         // This is 2^64 - 1, the largest uint64_t. A detour through a double would round it and
         // change the digits.
         json.unsignedMember("a", 18446744073709551615U);
         json.floatMember("b", 0.5F);
         json.boolMember("c", false);
         json.nullMember("d");
         json.stringMember("e", "x\"y");
         json.objectEnd();
       },
       R"({"a":18446744073709551615,"b":0.5,"c":false,"d":null,"e":"x\"y"})"},
      {"objects in an array, each ending in a number",
       [](JsonWriter& json) {
         json.arrayBegin();
         for (uint64_t value = 1; value <= 3; ++value) {
           json.objectBegin();
           json.unsignedMember("n", value);
           json.objectEnd();
         }
         json.arrayEnd();
       },
       R"([{"n":1},{"n":2},{"n":3}])"},
      {"containers as member values and elements",
       [](JsonWriter& json) {
         json.objectBegin();
         json.key("empty");
         json.arrayBegin();
         json.arrayEnd();
         json.key("nested");
         json.arrayBegin();
         json.arrayBegin();
         json.unsignedValue(1);
         json.nullValue();
         json.arrayEnd();
         json.objectBegin();
         json.objectEnd();
         json.stringValue("");
         json.arrayEnd();
         json.unsignedMember("after", 0);
         json.objectEnd();
       },
       R"({"empty":[],"nested":[[1,null],{},""],"after":0})"},
      {"a string in pieces",
       [](JsonWriter& json) {
         json.arrayBegin();
         json.floatValue(2.0F);
         json.stringBegin();
         json.stringPiece("a\n");
         json.stringPiece("");
         json.stringPiece("\x01");
         json.stringEnd();
         json.arrayEnd();
       },
       R"([2.0,"a\n\u0001"])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(encoded(c.write), std::string(c.line) + "\n");
  }
}

// Debug builds stop at the first piece that does not nest; release builds leave the check out.
TEST(JsonWriterDeathTest, DebugBuildsRefuseWhatDoesNotNest) {
  // The threadsafe style runs the test binary again for each death check instead of carrying on
  // from a bare fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const struct {
    std::string_view name;
    std::function<void(JsonWriter&)> write;
  } cases[] = {
      {"a member outside an object", [](JsonWriter& json) { json.unsignedMember("a", 1); }},
      {"a member in an array",
       [](JsonWriter& json) {
         json.arrayBegin();
         json.key("a");
       }},
      {"a value in an object without its key",
       [](JsonWriter& json) {
         json.objectBegin();
         json.unsignedValue(1);
       }},
      {"an array closed as an object",
       [](JsonWriter& json) {
         json.arrayBegin();
         json.objectEnd();
       }},
      {"a key without its value",
       [](JsonWriter& json) {
         json.objectBegin();
         json.key("a");
         json.objectEnd();
       }},
      {"two values on one line",
       [](JsonWriter& json) {
         json.nullValue();
         json.nullValue();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Where NDEBUG is set, the macro just runs the block in the test process, so the block has to
    // close its own sink and descriptor.
    EXPECT_DEBUG_DEATH(
        {
          const int fd = ::memfd_create("json-writer-death", MFD_CLOEXEC);
          ByteSink sink(fd);
          JsonWriter json(sink);
          c.write(json);
          sink.close();
          ::close(fd);
        },
        "Assertion");
  }
}

}  // namespace
}  // namespace treemon
