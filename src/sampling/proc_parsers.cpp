#include "sampling/proc_parsers.h"

#include <cstring>
#include <limits>

namespace treemon {
namespace {

constexpr uint64_t kMaxU64 = std::numeric_limits<uint64_t>::max();

// Field numbers of the stat line counted from the state, which is field 3.
constexpr size_t kPpidField = 4 - 3;
constexpr size_t kUtimeField = 14 - 3;
constexpr size_t kStimeField = 15 - 3;
constexpr size_t kStartTimeField = 22 - 3;
constexpr size_t kVsizeField = 23 - 3;
constexpr size_t kRssField = 24 - 3;

// An unsigned decimal, saturating; nothing for an empty or non-digit token.
std::optional<uint64_t> parseUnsigned(std::string_view token) {
  if (token.empty()) return std::nullopt;
  uint64_t value = 0;
  for (const char c : token) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<uint64_t>(c - '0');
    if (value > (kMaxU64 - digit) / 10) {
      value = kMaxU64;
    } else {
      value = value * 10 + digit;
    }
  }
  return value;
}

}  // namespace

std::optional<StatFields> parseStat(std::string_view text) {
  // The name may itself contain ") ", so it ends at the LAST ')'. Runs once per process and refresh: one pass,
  // no allocation.
  const char* const begin = text.data();
  const char* const end = begin + text.size();
  const auto* open = static_cast<const char*>(std::memchr(begin, '(', text.size()));
  const auto* close = static_cast<const char*>(memrchr(begin, ')', text.size()));
  if (open == nullptr || close == nullptr || close < open) return std::nullopt;
  StatFields fields;
  fields.name = std::string_view(open + 1, static_cast<size_t>(close - open - 1));

  const char* at = close + 1;
  if (end - at < 2 || at[0] != ' ') return std::nullopt;
  fields.stateCode = static_cast<uint8_t>(at[1]);
  at += 2;

  uint64_t utime = 0;
  for (size_t field = 1; field <= kRssField; ++field) {
    if (at == end || *at != ' ') return std::nullopt;
    const char* const token = ++at;
    while (at != end && *at != ' ' && *at != '\n') ++at;
    if (at == token) return std::nullopt;
    if (field != kPpidField && field != kUtimeField && field != kStimeField && field != kStartTimeField &&
        field != kVsizeField && field != kRssField) {
      continue;
    }
    const std::optional<uint64_t> value = parseUnsigned(std::string_view(token, static_cast<size_t>(at - token)));
    if (!value) return std::nullopt;
    switch (field) {
      case kPpidField:
        if (*value > std::numeric_limits<uint32_t>::max()) return std::nullopt;
        fields.ppid = static_cast<uint32_t>(*value);
        break;
      case kUtimeField:
        utime = *value;
        break;
      case kStimeField:
        fields.cpuTicks = addSaturating(utime, *value);
        break;
      case kStartTimeField:
        fields.startTicks = *value;
        break;
      case kVsizeField:
        fields.virtualBytes = *value;
        break;
      default:
        fields.residentPages = *value;
        break;
    }
  }
  return fields;
}

IoFields parseIo(std::string_view text) {
  constexpr std::string_view kReadKey = "read_bytes: ";
  constexpr std::string_view kWriteKey = "write_bytes: ";
  IoFields fields;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    // Matched at the start of the line, so "cancelled_write_bytes" is not taken for "write_bytes".
    if (line.starts_with(kReadKey)) {
      fields.readBytes = parseUnsigned(line.substr(kReadKey.size())).value_or(0);
    } else if (line.starts_with(kWriteKey)) {
      fields.writeBytes = parseUnsigned(line.substr(kWriteKey.size())).value_or(0);
    }
  }
  return fields;
}

std::optional<StatmFields> parseStatm(std::string_view text) {
  const size_t first = text.find(' ');
  if (first == std::string_view::npos) return std::nullopt;
  const std::optional<uint64_t> totalPages = parseUnsigned(text.substr(0, first));
  text.remove_prefix(first + 1);
  const std::optional<uint64_t> residentPages = parseUnsigned(text.substr(0, text.find_first_of(" \n")));
  if (!totalPages || !residentPages) return std::nullopt;
  return StatmFields{*totalPages, *residentPages};
}

ProcessState linuxProcessState(uint8_t stateCode) {
  switch (stateCode) {
    case 'R':
      return {ProcessStateKind::Run};
    case 'S':
      return {ProcessStateKind::Sleep};
    case 'D':
      return {ProcessStateKind::UninterruptibleDiskSleep};
    case 'Z':
      return {ProcessStateKind::Zombie};
    case 'T':
      return {ProcessStateKind::Stop};
    case 't':
      return {ProcessStateKind::Tracing};
    case 'X':
    case 'x':
      return {ProcessStateKind::Dead};
    case 'K':
      return {ProcessStateKind::Wakekill};
    case 'W':
      return {ProcessStateKind::Waking};
    case 'P':
      return {ProcessStateKind::Parked};
    case 'I':
      return {ProcessStateKind::Idle};
    default:
      return {ProcessStateKind::Unknown, stateCode};
  }
}

void splitArguments(std::string_view cmdline, std::vector<std::string>& arguments) {
  size_t count = 0;
  while (!cmdline.empty()) {
    const size_t end = cmdline.find('\0');
    const std::string_view argument = cmdline.substr(0, end);
    if (count < arguments.size()) {
      arguments[count].assign(argument);
    } else {
      arguments.emplace_back(argument);
    }
    ++count;
    cmdline.remove_prefix(end == std::string_view::npos ? cmdline.size() : end + 1);
  }
  arguments.resize(count);
}

std::string_view firstArgument(std::string_view cmdline) { return cmdline.substr(0, cmdline.find('\0')); }

std::string_view lastPathComponent(std::string_view path) {
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string_view executablePath(std::string_view linkTarget) {
  constexpr std::string_view kDeletedSuffix = " (deleted)";
  if (linkTarget.ends_with(kDeletedSuffix)) linkTarget.remove_suffix(kDeletedSuffix.size());
  return linkTarget;
}

uint64_t startTimeSeconds(uint64_t startTicks, const KernelConstants& constants) {
  constexpr uint64_t kNsPerSecond = 1'000'000'000;
  // 128 bits hold ticks times 10^9 for any tick count; the ticks are cut to whole ticks by the kernel already, so
  // the floor of the sum is the floor of the true start to within one tick.
  const unsigned __int128 sinceBootNs =
      constants.clockTicksPerSecond == 0
          ? 0
          : static_cast<unsigned __int128>(startTicks) * kNsPerSecond / constants.clockTicksPerSecond;
  const unsigned __int128 seconds = (sinceBootNs + constants.bootTimeUnixNs) / kNsPerSecond;
  return seconds > kMaxU64 ? kMaxU64 : static_cast<uint64_t>(seconds);
}

uint64_t ticksToMs(uint64_t ticks, uint64_t ticksPerSecond) {
  if (ticksPerSecond == 0) return 0;
  const uint64_t wholeSeconds = ticks / ticksPerSecond;
  const auto fractionMs =
      static_cast<uint64_t>(static_cast<unsigned __int128>(ticks % ticksPerSecond) * 1000 / ticksPerSecond);
  return addSaturating(multiplySaturating(wholeSeconds, 1000), fractionMs);
}

}  // namespace treemon
