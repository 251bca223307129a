// The commands as the wire knows them, one row each. A field names the member of its command's struct it fills, so
// how it converts follows from that member's type, and every count and list of names the parser and its texts use
// is derived from these rows.
#include <algorithm>
#include <initializer_list>
#include <type_traits>
#include <variant>

#include "protocol/command_parser.h"

namespace treemon {
namespace {

template <typename Member>
struct MemberOf;
template <typename Struct, typename Value>
struct MemberOf<Value Struct::*> {
  using Owner = Struct;
};

template <typename T, typename Variant>
struct AlternativeIndex;
template <typename T, typename... Alternatives>
struct AlternativeIndex<T, std::variant<Alternatives...>> {
  static constexpr size_t value = [] {
    constexpr bool isIt[] = {std::is_same_v<T, Alternatives>...};
    return static_cast<size_t>(std::find(std::begin(isIt), std::end(isIt), true) - std::begin(isIt));
  }();
};

template <auto member>
bool readField(CommandParser& parser, Command& command, std::optional<FieldProblem>& problem) {
  using Owner = typename MemberOf<decltype(member)>::Owner;
  return parser.read(std::get<Owner>(command).*member, problem);
}

enum class Absent { Rejected, Empty };

template <auto member>
constexpr FieldRow field(std::string_view wireName, Absent absent = Absent::Rejected) {
  return FieldRow{wireName, &readField<member>, absent == Absent::Empty};
}

template <typename T>
Command makeCommand() {
  return T{};
}

template <typename T>
constexpr CommandRow row(std::string_view tag, std::string_view typeName, std::initializer_list<FieldRow> fields) {
  CommandRow made{tag, typeName, &makeCommand<T>, AlternativeIndex<T, Command>::value, {}, fields.size()};
  std::copy(fields.begin(), fields.end(), made.fieldSlots.begin());
  return made;
}

constexpr std::array kRowsAsWritten = {
    row<Configure>("configure", "Configure",
                   {field<&Configure::version>("version"), field<&Configure::rootPid>("rootPid"),
                    field<&Configure::sampleIntervalMs>("sampleIntervalMs"),
                    field<&Configure::externalProcesses>("externalProcesses", Absent::Empty)}),
    row<SetExternalProcesses>(
        "setExternalProcesses", "SetExternalProcesses",
        {field<&SetExternalProcesses::version>("version"), field<&SetExternalProcesses::processes>("processes")}),
    row<SetSampleInterval>("setSampleInterval", "SetSampleInterval",
                           {field<&SetSampleInterval::version>("version"),
                            field<&SetSampleInterval::sampleIntervalMs>("sampleIntervalMs")}),
    row<SetStreaming>("setStreaming", "SetStreaming",
                      {field<&SetStreaming::version>("version"), field<&SetStreaming::enabled>("enabled")}),
    row<SampleNow>("sampleNow", "SampleNow",
                   {field<&SampleNow::version>("version"), field<&SampleNow::requestId>("requestId")}),
    row<ProcessTable>("processTable", "ProcessTable",
                      {field<&ProcessTable::version>("version"), field<&ProcessTable::requestId>("requestId")}),
    row<ReadHistory>("readHistory", "ReadHistory",
                     {field<&ReadHistory::version>("version"), field<&ReadHistory::requestId>("requestId"),
                      field<&ReadHistory::windowMs>("windowMs")}),
    row<Shutdown>("shutdown", "Shutdown", {field<&Shutdown::version>("version")}),
};

struct FieldNames {
  std::array<std::string_view, kMostFieldNames> names{};
  size_t count = 0;
};

constexpr FieldNames kFieldNames = [] {
  FieldNames distinct;
  for (const CommandRow& command : kRowsAsWritten) {
    for (const FieldRow& each : command.fields()) {
      const auto end = distinct.names.begin() + static_cast<std::ptrdiff_t>(distinct.count);
      if (std::find(distinct.names.begin(), end, each.wireName) == end)
        distinct.names[distinct.count++] = each.wireName;
    }
  }
  return distinct;
}();

// The rows with each field's place among the names, so a member's slot is found without comparing names again.
constexpr auto kRows = [] {
  auto rows = kRowsAsWritten;
  for (CommandRow& command : rows) {
    for (size_t index = 0; index < command.fieldCount; ++index) {
      FieldRow& each = command.fieldSlots[index];
      const auto end = kFieldNames.names.begin() + static_cast<std::ptrdiff_t>(kFieldNames.count);
      each.nameIndex =
          static_cast<size_t>(std::find(kFieldNames.names.begin(), end, each.wireName) - kFieldNames.names.begin());
    }
  }
  return rows;
}();

// The rows stand in the order of the alternatives, so a tag's row and its alternative share one index and the
// texts list the tags in the order of the Command type.
static_assert(kRows.size() == std::variant_size_v<Command>, "one row per command");
static_assert(
    [] {
      for (size_t index = 0; index < kRows.size(); ++index) {
        if (kRows[index].alternative != index) return false;
      }
      return true;
    }(),
    "the rows stand in the order of Command's alternatives");
// A member name is kept only as long as the longest name the parser must recognise.
static_assert(
    [] {
      for (const CommandRow& command : kRows) {
        if (command.tag.size() > MemberName::kKeptBytes) return false;
        for (const FieldRow& each : command.fields()) {
          if (each.wireName.size() > MemberName::kKeptBytes) return false;
        }
      }
      return true;
    }(),
    "every tag and field name fits a MemberName");

}  // namespace

std::span<const CommandRow> commandRows() { return kRows; }

const CommandRow* findCommandRow(std::string_view tag) {
  for (const CommandRow& command : kRows) {
    if (command.tag == tag) return &command;
  }
  return nullptr;
}

std::span<const std::string_view> fieldNames() { return {kFieldNames.names.data(), kFieldNames.count}; }

}  // namespace treemon
