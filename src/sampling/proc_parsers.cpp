#include "sampling/proc_parsers.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace treemon {
namespace {

constexpr uint64_t kMaxU64 = std::numeric_limits<uint64_t>::max();

// value * 10 + digit, saturating: once at the maximum a number stays there.
uint64_t appendDigit(uint64_t value, unsigned digit) {
  return value > kMaxU64 / 10 || (value == kMaxU64 / 10 && digit > kMaxU64 % 10) ? kMaxU64 : value * 10 + digit;
}

// An unsigned decimal, saturating; nothing for an empty or non-digit token.
std::optional<uint64_t> parseUnsigned(std::string_view token) {
  if (token.empty()) return std::nullopt;
  uint64_t value = 0;
  for (const char c : token) {
    if (c < '0' || c > '9') return std::nullopt;
    value = appendDigit(value, static_cast<unsigned>(c - '0'));
  }
  return value;
}

// The text up to the first separator, taken off the front of text with the separator; all of it when there is none.
std::string_view takeUntil(std::string_view& text, char separator) {
  const size_t end = std::min(text.find(separator), text.size());
  const std::string_view taken = text.substr(0, end);
  text.remove_prefix(std::min(end + 1, text.size()));
  return taken;
}

// Reading the stat line: a cursor over its fields after the state, each field one space before it and ending at the
// next space, line feed or the end of the text. Every process of the machine is parsed at every pass, so a field is
// scanned once: skipped, or read as a number while it is scanned.
class StatCursor {
 public:
  StatCursor(const char* at, const char* end) : at_(at), end_(end) {}

  bool skip(int fields) {
    for (int field = 0; field < fields; ++field) {
      if (!startField()) return false;
      const char* const token = at_;
      while (at_ != end_ && *at_ != ' ' && *at_ != '\n') ++at_;
      if (at_ == token) return false;
    }
    return true;
  }

  // Saturating; false for an empty field or one that holds anything but digits.
  bool read(uint64_t& value) {
    if (!startField()) return false;
    const char* const token = at_;
    uint64_t number = 0;
    for (; at_ != end_; ++at_) {
      const unsigned digit = static_cast<unsigned char>(*at_) - unsigned{'0'};
      if (digit > 9) break;
      number = appendDigit(number, digit);
    }
    if (at_ == token || (at_ != end_ && *at_ != ' ' && *at_ != '\n')) return false;
    value = number;
    return true;
  }

 private:
  bool startField() {
    if (at_ == end_ || *at_ != ' ') return false;
    ++at_;
    return true;
  }

  const char* at_;
  const char* end_;
};

}  // namespace

std::optional<StatFields> parseStat(std::string_view text) {
  // The name may itself contain ") ", so it ends at the LAST ')'. Runs once per process and refresh: one pass,
  // no allocation.
  const char* const begin = text.data();
  const char* const end = begin + text.size();
  const auto* open = static_cast<const char*>(std::memchr(begin, '(', text.size()));
  const auto* close = static_cast<const char*>(memrchr(begin, ')', text.size()));
  if (open == nullptr || close == nullptr || close < open) return std::nullopt;
  StatFields result;
  result.name = std::string_view(open + 1, static_cast<size_t>(close - open - 1));

  const char* at = close + 1;
  if (end - at < 2 || at[0] != ' ') return std::nullopt;
  result.stateCode = static_cast<uint8_t>(at[1]);
  at += 2;

  // Fields 4 (ppid), 14 and 15 (utime, stime), 22 (starttime), 23 (vsize) and 24 (rss); the state was field 3.
  StatCursor fields(at, end);
  uint64_t ppid = 0;
  uint64_t utime = 0;
  uint64_t stime = 0;
  if (!fields.read(ppid) || ppid > std::numeric_limits<uint32_t>::max()) return std::nullopt;
  if (!fields.skip(9) || !fields.read(utime) || !fields.read(stime)) return std::nullopt;
  if (!fields.skip(6) || !fields.read(result.startTicks) || !fields.read(result.virtualBytes)) return std::nullopt;
  if (!fields.read(result.residentPages)) return std::nullopt;
  result.ppid = static_cast<uint32_t>(ppid);
  result.cpuTicks = addSaturating(utime, stime);
  return result;
}

IoFields parseIo(std::string_view text) {
  constexpr std::string_view kReadKey = "read_bytes: ";
  constexpr std::string_view kWriteKey = "write_bytes: ";
  IoFields fields;
  while (!text.empty()) {
    const std::string_view line = takeUntil(text, '\n');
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

std::optional<uint64_t> parseForkCount(std::string_view kernelStat) {
  constexpr std::string_view kKey = "processes ";
  while (!kernelStat.empty()) {
    const std::string_view line = takeUntil(kernelStat, '\n');
    if (line.starts_with(kKey)) return parseUnsigned(line.substr(kKey.size()));
  }
  return std::nullopt;
}

bool listsEveryProcess(std::string_view mountTable) {
  // Each line: ID PARENT MAJOR:MINOR ROOT MOUNT-POINT OPTIONS [TAGS...] - TYPE SOURCE SUPER-OPTIONS. Of several
  // mounts at /proc the last one is the one seen.
  bool listsAll = false;
  while (!mountTable.empty()) {
    std::string_view line = takeUntil(mountTable, '\n');
    std::string_view mountPoint;
    for (int field = 0; field < 5; ++field) mountPoint = takeUntil(line, ' ');
    const size_t separator = line.find(" - ");
    if (mountPoint != "/proc" || separator == std::string_view::npos) continue;
    line.remove_prefix(separator + 3);
    const std::string_view type = takeUntil(line, ' ');
    takeUntil(line, ' ');  // the source
    listsAll = type == "proc";
    for (std::string_view options = line; listsAll && !options.empty();) {
      const std::string_view option = takeUntil(options, ',');
      constexpr std::string_view kHidePid = "hidepid=";
      if (option.starts_with(kHidePid)) {
        const std::string_view value = option.substr(kHidePid.size());
        listsAll = value == "0" || value == "off";
      }
    }
  }
  return listsAll;
}

uint64_t startTimeSeconds(uint64_t startTicks, const KernelConstants& constants) {
  constexpr uint64_t kNsPerSecond = 1'000'000'000;
  const uint64_t ticksPerSecond = constants.clockTicksPerSecond;
  if (ticksPerSecond == 0) return constants.bootTimeUnixNs / kNsPerSecond;
  // The floor of (ticks * 10^9 / rate + boot ns) / 10^9, taken apart into whole seconds and nanoseconds so that
  // a pass over every process of the machine divides in 64 bits. The ticks are cut to whole ticks by the kernel
  // already, so the result is the floor of the true start to within one tick.
  const uint64_t wholeSeconds = startTicks / ticksPerSecond;
  const uint64_t remainderTicks = startTicks % ticksPerSecond;
  // Below 2^34 ticks per second the remainder times 10^9 fits 64 bits; any real rate is far below.
  constexpr uint64_t kNarrowRateLimit = uint64_t{1} << 34;
  const uint64_t remainderNs =
      ticksPerSecond < kNarrowRateLimit
          ? remainderTicks * kNsPerSecond / ticksPerSecond
          : static_cast<uint64_t>(static_cast<unsigned __int128>(remainderTicks) * kNsPerSecond / ticksPerSecond);
  const uint64_t nanoseconds = remainderNs + constants.bootTimeUnixNs % kNsPerSecond;  // below 2 * 10^9
  return addSaturating(addSaturating(wholeSeconds, constants.bootTimeUnixNs / kNsPerSecond),
                       nanoseconds / kNsPerSecond);
}

uint64_t ticksToMs(uint64_t ticks, uint64_t ticksPerSecond) {
  if (ticksPerSecond == 0) return 0;
  const uint64_t wholeSeconds = ticks / ticksPerSecond;
  const uint64_t remainder = ticks % ticksPerSecond;
  // The remainder times 1000 fits 64 bits for any real tick rate; the wide product covers the rest.
  constexpr uint64_t kNarrowRateLimit = uint64_t{1} << 54;
  const uint64_t fractionMs =
      ticksPerSecond < kNarrowRateLimit
          ? remainder * 1000 / ticksPerSecond
          : static_cast<uint64_t>(static_cast<unsigned __int128>(remainder) * 1000 / ticksPerSecond);
  return addSaturating(multiplySaturating(wholeSeconds, 1000), fractionMs);
}

}  // namespace treemon
