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
constexpr size_t kFieldIdCount = 8;

struct FieldInfo {
  std::string_view wireName;
  bool hasDefault = false;  // absent means the empty list instead of a rejection
};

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

struct VariantInfo {
  std::string_view tag;
  std::string_view typeName;
  std::array<FieldId, 4> fields;  // in declaration order
  size_t fieldCount;
};

// In the order of the Command alternatives.
constexpr std::array<VariantInfo, 8> kVariants = {{
    {"configure",
     "Configure",
     {FieldId::Version, FieldId::RootPid, FieldId::SampleIntervalMs, FieldId::ExternalProcesses},
     4},
    {"setExternalProcesses", "SetExternalProcesses", {FieldId::Version, FieldId::Processes}, 2},
    {"setSampleInterval", "SetSampleInterval", {FieldId::Version, FieldId::SampleIntervalMs}, 2},
    {"setStreaming", "SetStreaming", {FieldId::Version, FieldId::Enabled}, 2},
    {"sampleNow", "SampleNow", {FieldId::Version, FieldId::RequestId}, 2},
    {"processTable", "ProcessTable", {FieldId::Version, FieldId::RequestId}, 2},
    {"readHistory", "ReadHistory", {FieldId::Version, FieldId::RequestId, FieldId::WindowMs}, 3},
    {"shutdown", "Shutdown", {FieldId::Version}, 1},
}};
static_assert(kVariants.size() == std::variant_size_v<Command>);

// Every field any variant has; each variant takes the ones it declares.
struct FieldValues {
  uint32_t version = 0;
  uint32_t rootPid = 0;
  uint64_t sampleIntervalMs = 0;
  std::vector<ExternalProcess> processes;  // externalProcesses or processes
  bool enabled = false;
  std::string requestId;
  uint64_t windowMs = 0;
};

Command buildCommand(size_t variant, FieldValues& values) {
  switch (variant) {
    case 0:
      return Configure{values.version, values.rootPid, values.sampleIntervalMs, std::move(values.processes)};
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

// Converts JSON values to field values; the first failure is the answer. Field problems carry no position.
class FieldConverter {
 public:
  explicit FieldConverter(const JsonDocument& document) : document_(document) {}

  std::optional<CommandParseError> convert(FieldId field, size_t nodeIndex, FieldValues& values) const {
    const JsonNode& node = document_.node(nodeIndex);
    switch (field) {
      case FieldId::Version:
        return toU32(node, values.version);
      case FieldId::RootPid:
        return toU32(node, values.rootPid);
      case FieldId::SampleIntervalMs:
        return toU64(node, values.sampleIntervalMs);
      case FieldId::WindowMs:
        return toU64(node, values.windowMs);
      case FieldId::ExternalProcesses:
      case FieldId::Processes:
        return toProcessList(nodeIndex, values.processes);
      case FieldId::Enabled:
        if (node.kind != JsonKind::True && node.kind != JsonKind::False) return invalidType(node, kExpectedBoolean);
        values.enabled = node.kind == JsonKind::True;
        return std::nullopt;
      case FieldId::RequestId:
        if (node.kind != JsonKind::String) return invalidType(node, kExpectedString);
        values.requestId = document_.text(node.text);
        return std::nullopt;
    }
    return std::nullopt;
  }

 private:
  CommandParseError invalidType(const JsonNode& node, std::string_view expected) const {
    return CommandParseError{invalidTypeText(describeFoundValue(document_, node), expected), std::nullopt};
  }

  CommandParseError invalidValue(const JsonNode& node, std::string_view expected) const {
    return CommandParseError{invalidValueText(describeFoundValue(document_, node), expected), std::nullopt};
  }

  std::optional<CommandParseError> toU32(const JsonNode& node, uint32_t& out) const {
    if (node.kind == JsonKind::Negative) return invalidValue(node, kExpectedU32);
    if (node.kind != JsonKind::Unsigned) return invalidType(node, kExpectedU32);
    if (node.unsignedValue > std::numeric_limits<uint32_t>::max()) return invalidValue(node, kExpectedU32);
    out = static_cast<uint32_t>(node.unsignedValue);
    return std::nullopt;
  }

  std::optional<CommandParseError> toU64(const JsonNode& node, uint64_t& out) const {
    if (node.kind == JsonKind::Negative) return invalidValue(node, kExpectedU64);
    if (node.kind != JsonKind::Unsigned) return invalidType(node, kExpectedU64);
    out = node.unsignedValue;
    return std::nullopt;
  }

  // startTimeMs: null and absence both mean none.
  std::optional<CommandParseError> toOptionalU64(const JsonNode& node, std::optional<uint64_t>& out) const {
    if (node.kind == JsonKind::Null) {
      out.reset();
      return std::nullopt;
    }
    uint64_t value = 0;
    if (auto error = toU64(node, value)) return error;
    out = value;
    return std::nullopt;
  }

  std::optional<CommandParseError> toProcessList(size_t nodeIndex, std::vector<ExternalProcess>& out) const {
    const JsonNode& list = document_.node(nodeIndex);
    if (list.kind != JsonKind::Array) return invalidType(list, kExpectedSequence);
    out.clear();
    out.reserve(list.childCount);
    for (size_t child = nodeIndex + 1; child < list.end; child = document_.node(child).end) {
      if (auto error = toExternalProcess(child, out.emplace_back())) return error;
    }
    return std::nullopt;
  }

  std::optional<CommandParseError> toExternalProcess(size_t nodeIndex, ExternalProcess& out) const {
    const JsonNode& value = document_.node(nodeIndex);
    if (value.kind == JsonKind::Array) {
      if (value.childCount == 0) {
        return CommandParseError{invalidLengthText(0, kExpectedExternalProcessLength), std::nullopt};
      }
      const size_t pidIndex = nodeIndex + 1;
      if (auto error = toU32(document_.node(pidIndex), out.pid)) return error;
      const size_t startTimeIndex = document_.node(pidIndex).end;
      if (startTimeIndex < value.end) {
        if (auto error = toOptionalU64(document_.node(startTimeIndex), out.startTimeMs)) return error;
      }
      if (value.childCount > 2) {
        return CommandParseError{invalidLengthText(value.childCount, elementsInSequenceText(2)), std::nullopt};
      }
      return std::nullopt;
    }
    if (value.kind != JsonKind::Object) return invalidType(value, kExpectedExternalProcess);
    bool hasPid = false;
    bool hasStartTime = false;
    for (size_t member = nodeIndex + 1; member < value.end; member = document_.node(member).end) {
      const JsonNode& node = document_.node(member);
      const std::string_view name = document_.text(node.key);
      if (name == "pid") {
        if (hasPid) return CommandParseError{duplicateFieldText(name), std::nullopt};
        hasPid = true;
        if (auto error = toU32(node, out.pid)) return error;
      } else if (name == "startTimeMs") {
        if (hasStartTime) return CommandParseError{duplicateFieldText(name), std::nullopt};
        hasStartTime = true;
        if (auto error = toOptionalU64(node, out.startTimeMs)) return error;
      }
    }
    if (!hasPid) return CommandParseError{missingFieldText("pid"), std::nullopt};
    return std::nullopt;
  }

  const JsonDocument& document_;
};

}  // namespace

std::optional<size_t> findVariant(std::string_view tag) {
  for (size_t index = 0; index < kVariants.size(); ++index) {
    if (kVariants[index].tag == tag) return index;
  }
  return std::nullopt;
}

std::optional<CommandParseError> convertObjectMembers(const JsonDocument& document, size_t variant,
                                                      std::optional<Command>& command) {
  const VariantInfo& info = kVariants[variant];
  const FieldConverter converter(document);
  FieldValues values;
  std::array<bool, 4> filled{};
  for (size_t member = 0; member < document.size(); member = document.node(member).end) {
    const std::string_view name = document.text(document.node(member).key);
    for (size_t slot = 0; slot < info.fieldCount; ++slot) {
      if (fieldInfo(info.fields[slot]).wireName != name) continue;
      if (filled[slot]) return CommandParseError{duplicateFieldText(name), std::nullopt};
      if (auto error = converter.convert(info.fields[slot], member, values)) return error;
      filled[slot] = true;
      break;
    }
  }
  for (size_t slot = 0; slot < info.fieldCount; ++slot) {
    const FieldInfo& field = fieldInfo(info.fields[slot]);
    if (!filled[slot] && !field.hasDefault) return CommandParseError{missingFieldText(field.wireName), std::nullopt};
  }
  command = buildCommand(variant, values);
  return std::nullopt;
}

std::optional<CommandParseError> convertArrayElements(const JsonDocument& document, size_t variant,
                                                      std::optional<Command>& command) {
  const VariantInfo& info = kVariants[variant];
  const FieldConverter converter(document);
  FieldValues values;
  size_t element = 0;
  size_t given = 0;
  for (size_t slot = 0; slot < info.fieldCount; ++slot) {
    if (element < document.size()) {
      if (auto error = converter.convert(info.fields[slot], element, values)) return error;
      element = document.node(element).end;
      ++given;
    } else if (!fieldInfo(info.fields[slot]).hasDefault) {
      return CommandParseError{invalidLengthText(given, structVariantLengthText(info.typeName, info.fieldCount)),
                               std::nullopt};
    }
  }
  if (element < document.size()) {
    for (; element < document.size(); element = document.node(element).end) ++given;
    return CommandParseError{invalidLengthText(given, elementsInSequenceText(info.fieldCount)), std::nullopt};
  }
  command = buildCommand(variant, values);
  return std::nullopt;
}

}  // namespace treemon
