// The field phase of command parsing: which fields each variant has, and the conversion of member and element
// values into those fields while the line is read, so that nothing but the Command is built from a line. One
// collector per parse, on the thread that parses.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/json_reader.h"
#include "protocol/protocol.h"

namespace treemon {

// The tags in the order of the Command alternatives, which is also the order the unknown-variant text lists them.
inline constexpr std::array<std::string_view, 8> kCommandTags = {
    "configure", "setExternalProcesses", "setSampleInterval", "setStreaming",
    "sampleNow", "processTable",         "readHistory",       "shutdown",
};

// The index of the Command alternative that the tag names, or none for a tag that names no command.
std::optional<size_t> findVariant(std::string_view tag);

enum class FieldId : uint8_t {
  Version,
  RootPid,
  SampleIntervalMs,
  ExternalProcesses,
  Processes,
  Enabled,
  RequestId,
  WindowMs,
};
inline constexpr size_t kFieldIdCount = 8;

// A value that did not convert, kept small and worded only if it is the problem reported: a found value is
// described from the line when the text is built.
struct FieldProblem {
  enum class Kind : uint8_t { InvalidType, InvalidValue, InvalidLength, MissingField, DuplicateField };
  Kind kind = Kind::InvalidType;
  JsonValue found;            // InvalidType, InvalidValue
  std::string_view expected;  // InvalidType, InvalidValue, InvalidLength
  uint64_t count = 0;         // InvalidLength
  std::string_view field;     // MissingField, DuplicateField
};

// Reads the values of the fields as the line goes by. A member or element that some command takes is converted
// the moment it is read (a field converts the same way in every variant that has it); anything else is only
// checked. Each method that reads returns false on a JSON reading failure, which the reader holds.
class FieldCollector {
 public:
  // reader must outlive the collector.
  explicit FieldCollector(JsonReader& reader) : reader_(reader) {}

  // Object form: the value of the member `name`, the reader standing after its colon. `variant` is the tag's when
  // the tag came before this member; until then every member that names a field of any variant is converted.
  bool readMember(const MemberName& name, std::optional<size_t> variant);
  // Array form: the next element after the tag.
  bool readElement(size_t variant);

  // After the closing brace: the command, or the first problem among the variant's members in input order, then
  // its first missing field in declaration order. Field problems carry no position.
  ParsedCommand convertObjectMembers(size_t variant);
  // After the closing bracket: the command, or the first element that did not convert, then a wrong count.
  ParsedCommand convertArrayElements(size_t variant);

 private:
  // Every field any variant has; each variant takes the ones it declares.
  struct FieldValues {
    uint32_t version = 0;
    uint32_t rootPid = 0;
    uint64_t sampleIntervalMs = 0;
    std::vector<ExternalProcess> externalProcesses;
    std::vector<ExternalProcess> processes;
    bool enabled = false;
    std::string requestId;
    uint64_t windowMs = 0;
  };

  // The first member that names one field: its place among the members and whether it converted; and the place
  // of a second member of that name, which is refused if the variant has the field.
  struct FieldSlot {
    std::optional<size_t> firstOrdinal;
    std::optional<FieldProblem> problem;
    std::optional<size_t> repeatOrdinal;
  };

  bool skipValue(int level);
  bool readField(FieldId field, std::optional<FieldProblem>& problem);
  bool readU32(int level, uint32_t& out, std::optional<FieldProblem>& problem);
  bool readU64(int level, uint64_t& out, std::optional<FieldProblem>& problem);
  bool readOptionalU64(int level, std::optional<uint64_t>& out, std::optional<FieldProblem>& problem);
  bool readProcessList(int level, std::vector<ExternalProcess>& out, std::optional<FieldProblem>& problem);
  bool readExternalProcess(int level, ExternalProcess& out, std::optional<FieldProblem>& problem);
  bool readExternalProcessArray(int level, ExternalProcess& out, std::optional<FieldProblem>& problem);
  bool readExternalProcessObject(int level, ExternalProcess& out, std::optional<FieldProblem>& problem);
  CommandParseError reject(const FieldProblem& problem) const;
  Command buildCommand(size_t variant);

  JsonReader& reader_;
  FieldValues values_;
  std::array<FieldSlot, kFieldIdCount> slots_{};
  size_t ordinal_ = 0;                          // members read so far, or elements after the tag
  std::optional<FieldProblem> elementProblem_;  // array form: the first element that did not convert
};

}  // namespace treemon
