// The reading of one command line: the table that says what each command is on the wire, one row per command, and
// the one parser that reads a line by it. parseCommand (protocol.h) is the only way in; the parser, its JSON cursor
// and the table are private to the folder. One parser per line, on the thread that parses; it keeps nothing after.
//
// A new command is a struct in protocol.h (an alternative of Command), a row in command_table.cpp and a handle in
// the Controller. Its tag, its field count and its place in the texts that list tags all come from its row.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "protocol/json_reader.h"
#include "protocol/protocol.h"

namespace treemon {

// A value that did not convert, kept small and worded only if it is the problem reported: a found value is
// described from the line when the text is built.
struct FieldProblem {
  enum class Kind : uint8_t { InvalidType, InvalidValue, InvalidLength, MissingField, DuplicateField };
  Kind kind = Kind::InvalidType;
  JsonValue found;            // InvalidType, InvalidValue
  std::string_view expected;  // InvalidType, InvalidValue, InvalidLength
  uint64_t count = 0;         // InvalidLength
  std::string_view field;     // MissingField, DuplicateField

  static FieldProblem foundButExpected(Kind kindOfProblem, const JsonValue& value, std::string_view description) {
    FieldProblem problem;
    problem.kind = kindOfProblem;
    problem.found = value;
    problem.expected = description;
    return problem;
  }
  static FieldProblem invalidLength(uint64_t elements, std::string_view description) {
    FieldProblem problem;
    problem.kind = Kind::InvalidLength;
    problem.count = elements;
    problem.expected = description;
    return problem;
  }
  static FieldProblem namedField(Kind kindOfProblem, std::string_view name) {
    FieldProblem problem;
    problem.kind = kindOfProblem;
    problem.field = name;
    return problem;
  }
};

class CommandParser;

// One field of a command: its wire name, how a value is read into it, and whether an absent member means the empty
// value instead of a rejection.
struct FieldRow {
  std::string_view wireName;
  // Reads the value at the parser's cursor into this field of `command`, which holds the row's alternative.
  bool (*read)(CommandParser& parser, Command& command, std::optional<FieldProblem>& problem) = nullptr;
  bool isEmptyWhenAbsent = false;
  size_t nameIndex = 0;  // the place of wireName in fieldNames()
};

inline constexpr size_t kMostFieldsOfACommand = 4;
inline constexpr size_t kMostFieldNames = kMostFieldsOfACommand * std::variant_size_v<Command>;

// One command: its tag, the name the array form's length texts give it ("Command::Configure"), how its record
// starts out, and its fields in declaration order, which is also the order of the array form.
struct CommandRow {
  std::string_view tag;
  std::string_view typeName;
  Command (*make)() = nullptr;
  size_t alternative = 0;  // the index of its struct among Command's alternatives
  std::array<FieldRow, kMostFieldsOfACommand> fieldSlots{};
  size_t fieldCount = 0;

  constexpr std::span<const FieldRow> fields() const { return {fieldSlots.data(), fieldCount}; }
  // The field of this name, if the command has one.
  const FieldRow* field(std::string_view name) const {
    for (const FieldRow& each : fields()) {
      if (each.wireName == name) return &each;
    }
    return nullptr;
  }
};

// Every row, in the order of Command's alternatives, which is also the order the unknown-variant text lists them.
std::span<const CommandRow> commandRows();
// The row whose tag this is, if any.
const CommandRow* findCommandRow(std::string_view tag);
// The names of all fields of all rows, each once; a member's slot is its name's place here.
std::span<const std::string_view> fieldNames();

class CommandParser {
 public:
  // line must outlive the parser.
  explicit CommandParser(std::string_view line) : line_(line), reader_(line) {}

  // The command, or the first problem met reading the line from left to right.
  ParsedCommand parse();

  // The reads the rows' fields are made of. Each reads one value at the cursor into out; a value that does not
  // convert is noted in `problem` (the first one stays) and reading goes on. False on a JSON reading failure.
  bool read(uint32_t& out, std::optional<FieldProblem>& problem);
  bool read(uint64_t& out, std::optional<FieldProblem>& problem);
  bool read(bool& out, std::optional<FieldProblem>& problem);
  bool read(std::string& out, std::optional<FieldProblem>& problem);
  // A list of external processes is folded into the set as it is read, so it costs the set's room, not a record
  // for every entry of the line.
  bool read(ExternalProcessSet& out, std::optional<FieldProblem>& problem);

 private:
  static constexpr size_t kNone = std::numeric_limits<size_t>::max();
  // The level of the top-level object or array, which holds the members and elements.
  static constexpr int kTopLevel = 1;

  // What the members that name one field have been: the place of the first among the members, the place of a
  // second (refused if the command has the field), and, for a first member read before the tag said which command
  // it belongs to, where its value starts, to be read once the tag is known. kNone where there is none.
  struct FieldSlot {
    size_t firstOrdinal = kNone;
    size_t repeatOrdinal = kNone;
    size_t deferredOffset = kNone;
  };

  // Tag phase: every method returns false once the line's problem is recorded in the reader.
  bool readCommandValue();
  bool nothingFollows();
  bool rejectTopLevelScalar();
  bool readTag();
  bool readObjectForm();
  bool readArrayForm();
  bool readMember(const MemberName& name);
  bool readElement();
  bool readDeferredMembers();
  // Reads a member's value into the command's field; a problem is kept if it is the earliest in the line so far.
  bool readMemberValue(const FieldRow& field, size_t ordinal);
  // After the value: the first field problem, then a missing or surplus field, is recorded as the line's problem.
  bool judgeObjectMembers();
  bool judgeArrayElements();
  bool rejectAtConsumed(RejectionText message);
  bool rejectField(const FieldProblem& problem);
  CommandParseError lineProblem();

  // Field reading (field_reading.cpp).
  bool skipValue(int level);
  bool readU32(int level, uint32_t& out, std::optional<FieldProblem>& problem);
  bool readOptionalU64(int level, std::optional<uint64_t>& out, std::optional<FieldProblem>& problem);
  size_t mostDistinctPidsOf(int level);
  bool readExternalProcess(int level, ExternalProcess& out, std::optional<FieldProblem>& problem);
  bool readExternalProcessArray(int level, ExternalProcess& out, std::optional<FieldProblem>& problem);
  bool readExternalProcessObject(int level, ExternalProcess& out, std::optional<FieldProblem>& problem);
  // The unescaped string whose opening quote stands at `offset`; the reader has checked it already.
  std::string stringAt(size_t offset) const;

  std::string_view line_;
  JsonReader reader_;
  const CommandRow* row_ = nullptr;                 // once the tag is read
  Command command_;                                 // the row's record, filled as its fields are read
  std::array<FieldSlot, kMostFieldNames> slots_{};  // by the field's nameIndex
  size_t ordinal_ = 0;                              // members read so far, or elements after the tag
  // The member value that did not convert earliest in the line, and its place; or, in the array form, the first
  // element that did not convert.
  std::optional<FieldProblem> memberProblem_;
  size_t memberProblemOrdinal_ = kNone;
  std::optional<FieldProblem> elementProblem_;
};

}  // namespace treemon
