/*
 * Turns the members or elements of one JSON command into a Command, or into the error that refuses
 * it. readMember and readElement convert each value as it is read, keep it in values_ and note a
 * wrong one as a problem instead of stopping. convertObjectMembers or convertArrayElements then
 * judges what was noted, so they must run after the reading, and buildCommand moves the values
 * out. A read method returns false only when the reader could not go on; a value of the wrong type
 * or range returns true with problem set.
 */
#include "protocol/command_fields.h"

#include <array>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "protocol/parse_error_text.h"

namespace treemon {
namespace {

struct FieldInfo {
  std::string_view wireName;
  bool hasDefault = false;  // absent means the empty list instead of a rejection
};

// Indexed by FieldId, so the rows must stand in the order of the enumerators: fieldInfo casts an
// id to a row number and fieldNamed casts a row number back to an id.
constexpr std::array<FieldInfo, kFieldIdCount> kFields = {{
    {"version", false},
    {"rootPid", false},
    {"sampleIntervalMs", false},
    {"externalProcesses", true},
    {"processes", false},
    {"enabled", false},
    {"requestId", false},
    {"windowMs", false},
}};

constexpr const FieldInfo& fieldInfo(FieldId field) { return kFields[static_cast<size_t>(field)]; }

// Slots of fields past fieldCount are zero-initialized and still look like a valid FieldId, so
// every loop has to stop at fieldCount. The Shutdown row, for example, names one field and leaves
// three such slots.
struct VariantInfo {
  std::string_view tag;
  std::string_view typeName;
  std::array<FieldId, 4> fields;  // in declaration order
  size_t fieldCount;
};

// In the order of the Command alternatives.
constexpr std::array<VariantInfo, 8> kVariants = {{
    {kCommandTags[0],
     "Configure",
     {FieldId::Version, FieldId::RootPid, FieldId::SampleIntervalMs, FieldId::ExternalProcesses},
     4},
    {kCommandTags[1], "SetExternalProcesses", {FieldId::Version, FieldId::Processes}, 2},
    {kCommandTags[2], "SetSampleInterval", {FieldId::Version, FieldId::SampleIntervalMs}, 2},
    {kCommandTags[3], "SetStreaming", {FieldId::Version, FieldId::Enabled}, 2},
    {kCommandTags[4], "SampleNow", {FieldId::Version, FieldId::RequestId}, 2},
    {kCommandTags[5], "ProcessTable", {FieldId::Version, FieldId::RequestId}, 2},
    {kCommandTags[6], "ReadHistory", {FieldId::Version, FieldId::RequestId, FieldId::WindowMs}, 3},
    {kCommandTags[7], "Shutdown", {FieldId::Version}, 1},
}};
// These checks compare counts only. The order of the rows is not checked, though buildCommand
// depends on it through its case numbers.
static_assert(kVariants.size() == std::variant_size_v<Command>);

static_assert(kCommandTags.size() == std::variant_size_v<Command>);

// The level of the top-level object or array, which holds the members and elements.
constexpr int kTopLevel = 1;

std::optional<FieldId> fieldNamed(std::string_view name) {
  for (size_t index = 0; index < kFields.size(); ++index) {
    if (kFields[index].wireName == name) return static_cast<FieldId>(index);
  }
  return std::nullopt;
}

// Bounded by fieldCount rather than by the array's size, or the zeroed slots of a short row would
// match a field the variant may not list.
bool variantHas(const VariantInfo& info, FieldId field) {
  for (size_t slot = 0; slot < info.fieldCount; ++slot) {
    if (info.fields[slot] == field) return true;
  }
  return false;
}

FieldProblem foundButExpected(FieldProblem::Kind kind, const JsonValue& found, std::string_view expected) {
  FieldProblem problem;
  problem.kind = kind;
  problem.found = found;
  problem.expected = expected;
  return problem;
}

// A non-negative integer up to `largest`; anything else is a problem worded with `expected`.
std::optional<uint64_t> toUnsigned(const JsonValue& value, uint64_t largest, std::string_view expected,
                                   std::optional<FieldProblem>& problem) {
  // A number outside the range is an InvalidValue, while a value that is no such number is an
  // InvalidType. With the largest u32 as the limit, 4294967295 passes, 4294967296 and -1 are
  // invalid values, and the string "7" is an invalid type.
  if (value.kind == JsonKind::Negative || (value.kind == JsonKind::Unsigned && value.unsignedValue > largest)) {
    problem = foundButExpected(FieldProblem::Kind::InvalidValue, value, expected);
    return std::nullopt;
  }
  if (value.kind != JsonKind::Unsigned) {
    problem = foundButExpected(FieldProblem::Kind::InvalidType, value, expected);
    return std::nullopt;
  }
  return value.unsignedValue;
}

FieldProblem invalidLength(uint64_t count, std::string_view expected) {
  FieldProblem problem;
  problem.kind = FieldProblem::Kind::InvalidLength;
  problem.count = count;
  problem.expected = expected;
  return problem;
}

FieldProblem namedField(FieldProblem::Kind kind, std::string_view field) {
  FieldProblem problem;
  problem.kind = kind;
  problem.field = field;
  return problem;
}

// How many elements the array at the reader holds, read ahead on a copy of the reader so that a list is allocated
// once at its final size. An array that turns out malformed counts the elements before the fault.
size_t countElements(JsonReader ahead, int level) {
  size_t count = 0;
  // No error is reported from here: the caller enters the same array again on its own reader and
  // returns the failure from there.
  if (!ahead.enterContainer(level)) return 0;
  bool first = true;
  JsonValue ignored;
  while (ahead.beginNextElement(first, false) && ahead.readValue(level + 1, ignored)) ++count;
  return count;
}

}  // namespace

// The result is the row number in kVariants, which the other methods take as their variant. The
// tag has to match exactly.
std::optional<size_t> findVariant(std::string_view tag) {
  for (size_t index = 0; index < kVariants.size(); ++index) {
    if (kVariants[index].tag == tag) return index;
  }
  return std::nullopt;
}

// Even an ignored value is read in full, which leaves the reader at whatever follows it and lets a
// failure inside the value still end the parse.
bool FieldCollector::skipValue(int level) {
  JsonValue ignored;
  return reader_.readValue(level, ignored);
}

// The variant may still be unknown when a member arrives. Every known field is then converted, and
// those that turn out not to belong do no harm, because convertObjectMembers looks only at the
// slots of the chosen variant.
bool FieldCollector::readMember(const MemberName& name, std::optional<size_t> variant) {
  // Ignored members use up an ordinal too, so ordinals compare as positions in the input.
  const size_t ordinal = ordinal_++;
  const std::optional<FieldId> field = name.isLonger() ? std::nullopt : fieldNamed(name.view());
  if (!field || (variant && !variantHas(kVariants[*variant], *field))) return skipValue(kTopLevel);
  FieldSlot& slot = slots_[static_cast<size_t>(*field)];
  if (slot.firstOrdinal) {
    // Whatever it holds, a second member of a field is refused or ignored, never converted.
    if (!slot.repeatOrdinal) slot.repeatOrdinal = ordinal;
    return skipValue(kTopLevel);
  }
  // Set before the conversion, so a field whose value is wrong counts as present and is refused
  // for its value, not as missing.
  slot.firstOrdinal = ordinal;
  return readField(*field, slot.problem);
}

// The position alone decides the field. For a variant with one field, three elements convert the
// first and skip two, and ordinal_ ends at 3, the count that convertArrayElements then refuses.
bool FieldCollector::readElement(size_t variant) {
  const size_t index = ordinal_++;
  const VariantInfo& info = kVariants[variant];
  // Surplus elements are counted, not kept; after a problem only the count and the JSON matter.
  if (index >= info.fieldCount || elementProblem_) return skipValue(kTopLevel);
  return readField(info.fields[index], elementProblem_);
}

bool FieldCollector::readField(FieldId field, std::optional<FieldProblem>& problem) {
  switch (field) {
    case FieldId::Version:
      return readU32(kTopLevel, values_.version, problem);
    case FieldId::RootPid:
      return readU32(kTopLevel, values_.rootPid, problem);
    case FieldId::SampleIntervalMs:
      return readU64(kTopLevel, values_.sampleIntervalMs, problem);
    case FieldId::WindowMs:
      return readU64(kTopLevel, values_.windowMs, problem);
    case FieldId::ExternalProcesses:
      return readProcessList(kTopLevel, values_.externalProcesses, problem);
    case FieldId::Processes:
      return readProcessList(kTopLevel, values_.processes, problem);
    case FieldId::Enabled: {
      JsonValue value;
      if (!reader_.readValue(kTopLevel, value)) return false;
      if (value.kind != JsonKind::True && value.kind != JsonKind::False) {
        problem = foundButExpected(FieldProblem::Kind::InvalidType, value, kExpectedBoolean);
      } else {
        values_.enabled = value.kind == JsonKind::True;
      }
      return true;
    }
    case FieldId::RequestId: {
      // A string is read straight into values_.requestId. The opening quote is eaten first because
      // readString is called with the reader just past it.
      if (reader_.peekPastWhitespace() == '"') {
        reader_.eat();
        return reader_.readString(values_.requestId);
      }
      // The value does not start with a quote, so whatever reads successfully here is not a string
      // and the problem is set without looking at its kind.
      JsonValue value;
      if (!reader_.readValue(kTopLevel, value)) return false;
      problem = foundButExpected(FieldProblem::Kind::InvalidType, value, kExpectedString);
      return true;
    }
  }
  return skipValue(kTopLevel);
}

bool FieldCollector::readU32(int level, uint32_t& out, std::optional<FieldProblem>& problem) {
  JsonValue value;
  if (!reader_.readValue(level, value)) return false;
  if (const std::optional<uint64_t> number =
          toUnsigned(value, std::numeric_limits<uint32_t>::max(), kExpectedU32, problem)) {
    // The cast loses nothing, since toUnsigned has already refused anything above the u32 maximum.
    // On a refusal out keeps its old value.
    out = static_cast<uint32_t>(*number);
  }
  return true;
}

bool FieldCollector::readU64(int level, uint64_t& out, std::optional<FieldProblem>& problem) {
  JsonValue value;
  if (!reader_.readValue(level, value)) return false;
  if (const std::optional<uint64_t> number =
          toUnsigned(value, std::numeric_limits<uint64_t>::max(), kExpectedU64, problem)) {
    out = *number;
  }
  return true;
}

// startTimeMs: null and absence both mean none.
bool FieldCollector::readOptionalU64(int level, std::optional<uint64_t>& out, std::optional<FieldProblem>& problem) {
  JsonValue value;
  if (!reader_.readValue(level, value)) return false;
  // Tested before toUnsigned, which would refuse null as an invalid type.
  if (value.kind == JsonKind::Null) {
    out.reset();
  } else if (const std::optional<uint64_t> number =
                 toUnsigned(value, std::numeric_limits<uint64_t>::max(), kExpectedU64, problem)) {
    out = *number;
  }
  return true;
}

// A wrong element stops the conversion but not the reading: the rest of the array is still
// consumed, so the members after it can be read. The list may then be left part-filled, which does
// not matter because a noted problem of a chosen field is rejected before buildCommand uses the
// values.
bool FieldCollector::readProcessList(int level, std::vector<ExternalProcess>& out,
                                     std::optional<FieldProblem>& problem) {
  if (reader_.peekPastWhitespace() != '[') {
    JsonValue value;
    if (!reader_.readValue(level, value)) return false;
    problem = foundButExpected(FieldProblem::Kind::InvalidType, value, kExpectedSequence);
    return true;
  }
  out.clear();
  out.reserve(countElements(reader_, level));
  if (!reader_.enterContainer(level)) return false;
  bool first = true;
  while (reader_.beginNextElement(first, false)) {
    if (problem) {
      if (!skipValue(level + 1)) return false;
    } else if (!readExternalProcess(level + 1, out.emplace_back(), problem)) {
      return false;
    }
  }
  // beginNextElement returns false both at the end of the array and on a fault. This check tells
  // them apart before the bracket is eaten.
  if (reader_.failed()) return false;
  reader_.eat();  // the closing bracket
  return true;
}

bool FieldCollector::readExternalProcess(int level, ExternalProcess& out, std::optional<FieldProblem>& problem) {
  // At the end of the input next is empty and equals neither bracket, so readValue is left to meet
  // the end.
  const std::optional<char> next = reader_.peekPastWhitespace();
  if (next == '[') return readExternalProcessArray(level, out, problem);
  if (next == '{') return readExternalProcessObject(level, out, problem);
  JsonValue value;
  if (!reader_.readValue(level, value)) return false;
  problem = foundButExpected(FieldProblem::Kind::InvalidType, value, kExpectedExternalProcess);
  return true;
}

// [pid] or [pid, startTimeMs]: the elements convert before their count is judged.
bool FieldCollector::readExternalProcessArray(int level, ExternalProcess& out, std::optional<FieldProblem>& problem) {
  if (!reader_.enterContainer(level)) return false;
  size_t count = 0;
  bool first = true;
  while (reader_.beginNextElement(first, false)) {
    bool ok = true;
    // The first problem is kept, and elements beyond the second are only counted for the length
    // check below.
    if (problem || count > 1) {
      ok = skipValue(level + 1);
    } else if (count == 0) {
      ok = readU32(level + 1, out.pid, problem);
    } else {
      ok = readOptionalU64(level + 1, out.startTimeMs, problem);
    }
    if (!ok) return false;
    ++count;
  }
  if (reader_.failed()) return false;
  reader_.eat();  // the closing bracket
  // A conversion problem outranks a wrong length: ["x", 1, 2] is refused for the string. Otherwise
  // [] is refused with count 0 and [7, null, 3] with count 3, while [7] passes and leaves
  // startTimeMs untouched.
  if (problem) return true;
  if (count == 0) problem = invalidLength(0, kExpectedExternalProcessLength);
  if (count > 2) problem = invalidLength(count, kExpectedTwoElementsInSequence);
  return true;
}

// Members pid and startTimeMs in any order; others are ignored, a repeated one is refused.
bool FieldCollector::readExternalProcessObject(int level, ExternalProcess& out, std::optional<FieldProblem>& problem) {
  constexpr std::string_view kPid = "pid";
  constexpr std::string_view kStartTimeMs = "startTimeMs";
  if (!reader_.enterContainer(level)) return false;
  bool hasPid = false;
  bool hasStartTime = false;
  bool first = true;
  while (reader_.beginNextElement(first, true)) {
    MemberName name;
    if (!reader_.readName(name) || !reader_.readColon()) return false;
    bool ok = true;
    if (problem) {
      ok = skipValue(level + 1);
    } else if (name.view() == kPid && !name.isLonger()) {
      // In {"pid": 1, "pid": 2} the second pid sets the problem and its value is skipped, so
      // out.pid stays 1.
      if (hasPid) problem = namedField(FieldProblem::Kind::DuplicateField, kPid);
      hasPid = true;
      ok = problem ? skipValue(level + 1) : readU32(level + 1, out.pid, problem);
    } else if (name.view() == kStartTimeMs && !name.isLonger()) {
      if (hasStartTime) problem = namedField(FieldProblem::Kind::DuplicateField, kStartTimeMs);
      hasStartTime = true;
      ok = problem ? skipValue(level + 1) : readOptionalU64(level + 1, out.startTimeMs, problem);
    } else {
      ok = skipValue(level + 1);
    }
    if (!ok) return false;
  }
  if (reader_.failed()) return false;
  reader_.eat();  // the closing brace
  // hasPid is set even if the pid's value was wrong, and an earlier problem takes precedence:
  // {"startTimeMs": "x"} is refused for the string, not for the missing pid.
  if (!problem && !hasPid) problem = namedField(FieldProblem::Kind::MissingField, kPid);
  return true;
}

// The two kinds that carry a found value also pass on the reader's text. The others are worded
// from the count or the field name.
CommandParseError FieldCollector::reject(const FieldProblem& problem) const {
  switch (problem.kind) {
    case FieldProblem::Kind::InvalidType:
      return invalidTypeError(reader_.text(), problem.found, problem.expected);
    case FieldProblem::Kind::InvalidValue:
      return invalidValueError(reader_.text(), problem.found, problem.expected);
    case FieldProblem::Kind::InvalidLength:
      return CommandParseError{invalidLengthText(problem.count, problem.expected), std::nullopt};
    case FieldProblem::Kind::MissingField:
      return CommandParseError{missingFieldText(problem.field), std::nullopt};
    case FieldProblem::Kind::DuplicateField:
      return CommandParseError{duplicateFieldText(problem.field), std::nullopt};
  }
  return CommandParseError{};
}

// The case numbers are row numbers of kVariants, with default standing for the last row, Shutdown.
// Lists and strings are moved out of values_, so a collector can build its command only once.
Command FieldCollector::buildCommand(size_t variant) {
  FieldValues& values = values_;
  switch (variant) {
    case 0:
      return Configure{values.version, values.rootPid, values.sampleIntervalMs, std::move(values.externalProcesses)};
    case 1:
      return SetExternalProcesses{values.version, std::move(values.processes)};
    case 2:
      return SetSampleInterval{values.version, values.sampleIntervalMs};
    case 3:
      return SetStreaming{values.version, values.enabled};
    case 4:
      return SampleNow{values.version, std::move(values.requestId)};
    case 5:
      return ProcessTable{values.version, std::move(values.requestId)};
    case 6:
      return ReadHistory{values.version, std::move(values.requestId), values.windowMs};
    default:
      return Shutdown{values.version};
  }
}

ParsedCommand FieldCollector::convertObjectMembers(size_t variant) {
  const VariantInfo& info = kVariants[variant];
  // The variant's members are judged in input order: a member that did not convert, or a second member of a field
  // that the first one filled, whichever came first in the line.
  std::optional<size_t> firstOrdinal;
  std::optional<FieldProblem> first;
  // The loop runs in declaration order but keeps the lowest ordinal. If version is repeated at
  // ordinal 2 and rootPid is wrong at ordinal 3, the duplicate version is reported.
  for (size_t slot = 0; slot < info.fieldCount; ++slot) {
    const FieldSlot& seen = slots_[static_cast<size_t>(info.fields[slot])];
    // A field whose first value was wrong is ranked by that first member, and its repeat is
    // disregarded.
    std::optional<size_t> ordinal = seen.problem ? seen.firstOrdinal : seen.repeatOrdinal;
    if (!ordinal || (firstOrdinal && *firstOrdinal < *ordinal)) continue;
    firstOrdinal = ordinal;
    first = seen.problem ? *seen.problem
                         : namedField(FieldProblem::Kind::DuplicateField, fieldInfo(info.fields[slot]).wireName);
  }
  if (first) return reject(*first);
  // Missing fields are looked for only when nothing that was present is wrong, and the first one
  // in declaration order is named. An absent externalProcesses passes.
  for (size_t slot = 0; slot < info.fieldCount; ++slot) {
    const FieldInfo& field = fieldInfo(info.fields[slot]);
    if (!slots_[static_cast<size_t>(info.fields[slot])].firstOrdinal && !field.hasDefault) {
      return CommandParseError{missingFieldText(field.wireName), std::nullopt};
    }
  }
  return buildCommand(variant);
}

ParsedCommand FieldCollector::convertArrayElements(size_t variant) {
  const VariantInfo& info = kVariants[variant];
  if (elementProblem_) return reject(*elementProblem_);
  const size_t given = ordinal_;
  // A short array is accepted if every field it leaves out has a default. Configure with three
  // elements lacks only externalProcesses and passes; with two it also lacks sampleIntervalMs and
  // is refused with count 2.
  for (size_t slot = given; slot < info.fieldCount; ++slot) {
    if (!fieldInfo(info.fields[slot]).hasDefault) {
      return CommandParseError{invalidLengthText(given, structVariantLengthText(info.typeName, info.fieldCount)),
                               std::nullopt};
    }
  }
  // Surplus elements were skipped unconverted, so their number is the only thing left to refuse:
  // five elements for Configure, which has four fields, end here.
  if (given > info.fieldCount) {
    return CommandParseError{invalidLengthText(given, elementsInSequenceText(info.fieldCount)), std::nullopt};
  }
  return buildCommand(variant);
}

}  // namespace treemon
