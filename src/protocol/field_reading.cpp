// The field phase of command parsing: a member or element value converted into the field it fills the moment it is
// read, so that nothing but the Command is built from a line. A value that does not convert is noted, not
// reported: the tag phase judges the problems once the whole value is read.
#include <algorithm>
#include <limits>
#include <utility>

#include "protocol/command_parser.h"
#include "protocol/parse_error_text.h"

namespace treemon {
namespace {

// Notes the problem unless an earlier one is noted.
void note(std::optional<FieldProblem>& problem, FieldProblem found) {
  if (!problem) problem = found;
}

// A non-negative integer up to `largest`; anything else is a problem worded with `expected`.
std::optional<uint64_t> toUnsigned(const JsonValue& value, uint64_t largest, std::string_view expected,
                                   std::optional<FieldProblem>& problem) {
  if (value.kind == JsonKind::Negative || (value.kind == JsonKind::Unsigned && value.unsignedValue > largest)) {
    note(problem, FieldProblem::foundButExpected(FieldProblem::Kind::InvalidValue, value, expected));
    return std::nullopt;
  }
  if (value.kind != JsonKind::Unsigned) {
    note(problem, FieldProblem::foundButExpected(FieldProblem::Kind::InvalidType, value, expected));
    return std::nullopt;
  }
  return value.unsignedValue;
}

}  // namespace

bool CommandParser::skipValue(int level) {
  JsonValue ignored;
  return reader_.readValue(level, ignored);
}

bool CommandParser::read(uint32_t& out, std::optional<FieldProblem>& problem) {
  return readU32(kTopLevel, out, problem);
}

bool CommandParser::read(uint64_t& out, std::optional<FieldProblem>& problem) {
  JsonValue value;
  if (!reader_.readValue(kTopLevel, value)) return false;
  if (const std::optional<uint64_t> number =
          toUnsigned(value, std::numeric_limits<uint64_t>::max(), kExpectedU64, problem)) {
    out = *number;
  }
  return true;
}

bool CommandParser::read(bool& out, std::optional<FieldProblem>& problem) {
  JsonValue value;
  if (!reader_.readValue(kTopLevel, value)) return false;
  if (value.kind != JsonKind::True && value.kind != JsonKind::False) {
    note(problem, FieldProblem::foundButExpected(FieldProblem::Kind::InvalidType, value, kExpectedBoolean));
  } else {
    out = value.kind == JsonKind::True;
  }
  return true;
}

bool CommandParser::read(std::string& out, std::optional<FieldProblem>& problem) {
  if (reader_.peekPastWhitespace() == '"') {
    reader_.eat();
    return reader_.readString(out);
  }
  JsonValue value;
  if (!reader_.readValue(kTopLevel, value)) return false;
  note(problem, FieldProblem::foundButExpected(FieldProblem::Kind::InvalidType, value, kExpectedString));
  return true;
}

bool CommandParser::readU32(int level, uint32_t& out, std::optional<FieldProblem>& problem) {
  JsonValue value;
  if (!reader_.readValue(level, value)) return false;
  if (const std::optional<uint64_t> number =
          toUnsigned(value, std::numeric_limits<uint32_t>::max(), kExpectedU32, problem)) {
    out = static_cast<uint32_t>(*number);
  }
  return true;
}

// startTimeMs: null and absence both mean none.
bool CommandParser::readOptionalU64(int level, std::optional<uint64_t>& out, std::optional<FieldProblem>& problem) {
  JsonValue value;
  if (!reader_.readValue(level, value)) return false;
  if (value.kind == JsonKind::Null) {
    out.reset();
  } else if (const std::optional<uint64_t> number =
                 toUnsigned(value, std::numeric_limits<uint64_t>::max(), kExpectedU64, problem)) {
    out = *number;
  }
  return true;
}

bool CommandParser::read(ExternalProcessSet& out, std::optional<FieldProblem>& problem) {
  constexpr int level = kTopLevel;
  if (reader_.peekPastWhitespace() != '[') {
    JsonValue value;
    if (!reader_.readValue(level, value)) return false;
    note(problem, FieldProblem::foundButExpected(FieldProblem::Kind::InvalidType, value, kExpectedSequence));
    return true;
  }
  ExternalProcessSet::Builder set(mostDistinctPidsOf(level));
  if (!reader_.enterContainer(level)) return false;
  bool first = true;
  while (reader_.beginNextElement(first, false)) {
    ExternalProcess process;
    if (problem) {
      if (!skipValue(level + 1)) return false;
    } else if (!readExternalProcess(level + 1, process, problem)) {
      return false;
    } else if (!problem) {
      set.add(process);
    }
  }
  if (reader_.failed()) return false;
  reader_.eat();  // the closing bracket
  out = std::move(set).finish();
  return true;
}

// The room a list's set needs, read ahead on a copy of the reader: no more than its elements, and no more than the
// different pids its bytes can name. The shortest element that names a pid is [p], so a pid of d digits takes d + 3
// bytes with its comma, and there are only 10 pids of one digit, 90 of two and so on: a list of short entries names
// few pids many times, and its room stays a fraction of its bytes. An array that turns out malformed counts the
// elements before the fault.
size_t CommandParser::mostDistinctPidsOf(int level) {
  JsonReader ahead = reader_;
  size_t elements = 0;
  const size_t start = ahead.consumedBytes();
  if (ahead.enterContainer(level)) {
    bool first = true;
    JsonValue ignored;
    while (ahead.beginNextElement(first, false) && ahead.readValue(level + 1, ignored)) ++elements;
  }
  uint64_t bytesLeft = ahead.consumedBytes() - start + 1;
  uint64_t pids = 0;
  uint64_t pidsOfLength = 10;
  for (uint64_t digits = 1; digits <= 10 && bytesLeft > 0 && pids < elements; ++digits) {
    const uint64_t ofThisLength = std::min(pidsOfLength, bytesLeft / (digits + 3));
    pids += ofThisLength;
    bytesLeft -= ofThisLength * (digits + 3);
    pidsOfLength = digits == 1 ? 90 : pidsOfLength * 10;
  }
  return static_cast<size_t>(std::min<uint64_t>(elements, pids));
}

bool CommandParser::readExternalProcess(int level, ExternalProcess& out, std::optional<FieldProblem>& problem) {
  const std::optional<char> next = reader_.peekPastWhitespace();
  if (next == '[') return readExternalProcessArray(level, out, problem);
  if (next == '{') return readExternalProcessObject(level, out, problem);
  JsonValue value;
  if (!reader_.readValue(level, value)) return false;
  note(problem, FieldProblem::foundButExpected(FieldProblem::Kind::InvalidType, value, kExpectedExternalProcess));
  return true;
}

// [pid] or [pid, startTimeMs]: the elements convert before their count is judged.
bool CommandParser::readExternalProcessArray(int level, ExternalProcess& out, std::optional<FieldProblem>& problem) {
  if (!reader_.enterContainer(level)) return false;
  size_t count = 0;
  bool first = true;
  while (reader_.beginNextElement(first, false)) {
    bool ok = true;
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
  if (problem) return true;
  if (count == 0) note(problem, FieldProblem::invalidLength(0, kExpectedExternalProcessLength));
  if (count > 2) note(problem, FieldProblem::invalidLength(count, kExpectedTwoElementsInSequence));
  return true;
}

// Members pid and startTimeMs in any order; others are ignored, a repeated one is refused.
bool CommandParser::readExternalProcessObject(int level, ExternalProcess& out, std::optional<FieldProblem>& problem) {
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
      if (hasPid) note(problem, FieldProblem::namedField(FieldProblem::Kind::DuplicateField, kPid));
      hasPid = true;
      ok = problem ? skipValue(level + 1) : readU32(level + 1, out.pid, problem);
    } else if (name.view() == kStartTimeMs && !name.isLonger()) {
      if (hasStartTime) note(problem, FieldProblem::namedField(FieldProblem::Kind::DuplicateField, kStartTimeMs));
      hasStartTime = true;
      ok = problem ? skipValue(level + 1) : readOptionalU64(level + 1, out.startTimeMs, problem);
    } else {
      ok = skipValue(level + 1);
    }
    if (!ok) return false;
  }
  if (reader_.failed()) return false;
  reader_.eat();  // the closing brace
  if (!problem && !hasPid) note(problem, FieldProblem::namedField(FieldProblem::Kind::MissingField, kPid));
  return true;
}

}  // namespace treemon
