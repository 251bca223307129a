#include "procfs/proc_parsers.h"

#include <algorithm>
#include <bit>
#include <cstddef>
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
  // Nineteen digits cannot overflow; only a longer token pays for the saturating step.
  constexpr size_t kMostPlainDigits = 19;
  const size_t plainDigits = std::min(token.size(), kMostPlainDigits);
  uint64_t value = 0;
  for (size_t at = 0; at < token.size(); ++at) {
    const unsigned digit = static_cast<unsigned char>(token[at]) - unsigned{'0'};
    if (digit > 9) return std::nullopt;
    value = at < plainDigits ? value * 10 + digit : appendDigit(value, digit);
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

// The bytes of a word that are zero, as the high bit of each; exact, as no carry crosses from one byte to the next.
uint64_t zeroBytes(uint64_t word) {
  constexpr uint64_t kLow7 = 0x7F7F7F7F7F7F7F7FULL;
  return ~(((word & kLow7) + kLow7) | word | kLow7);
}

constexpr uint64_t kEveryByte = 0x0101010101010101ULL;

// Reading the stat line: a cursor over its fields after the state, each field one space before it and ending at the
// next space, line feed or the end of the text. Every process of the machine is parsed at every pass, so a field is
// scanned once: skipped, or read as a number while it is scanned. Skipping takes eight bytes at a time, which is
// where most of a line goes.
class StatCursor {
 public:
  StatCursor(const char* at, const char* end) : at_(at), end_(end) {}

  bool skip(int fields) {
    while (fields > 0) {
      if (const std::optional<int> skipped = skipInWord(fields)) {
        fields -= *skipped;
        continue;
      }
      if (!startField()) return false;
      const char* const token = at_;
      while (at_ != end_ && *at_ != ' ' && *at_ != '\n') ++at_;
      if (at_ == token) return false;
      --fields;
    }
    return true;
  }

  // Saturating; false for an empty field or one that holds anything but digits.
  bool read(uint64_t& value) {
    if (!startField()) return false;
    const char* const token = at_;
    uint64_t number = 0;
    // Nineteen digits cannot overflow; only a longer field pays for the saturating step.
    const char* const plainEnd = at_ + std::min<ptrdiff_t>(end_ - at_, kMostPlainDigits);
    for (unsigned digit = 0; at_ != plainEnd && (digit = digitAt(at_)) <= 9; ++at_) number = number * 10 + digit;
    for (unsigned digit = 0; at_ != end_ && (digit = digitAt(at_)) <= 9; ++at_) number = appendDigit(number, digit);
    if (at_ == token || (at_ != end_ && *at_ != ' ' && *at_ != '\n')) return false;
    value = number;
    return true;
  }

  const char* position() const { return at_; }

 private:
  static constexpr ptrdiff_t kMostPlainDigits = 19;

  static unsigned digitAt(const char* at) { return static_cast<unsigned char>(*at) - unsigned{'0'}; }

  bool startField() {
    if (at_ == end_ || *at_ != ' ') return false;
    ++at_;
    return true;
  }

  // Skips whole fields that lie in the eight bytes after the current space, leaving the cursor on the space before
  // the next field; how many it skipped, nothing when those bytes must go byte by byte (fewer than eight left, a
  // line feed, an empty field or no space at all).
  std::optional<int> skipInWord(int fields) {
    if (end_ - at_ <= 8) return std::nullopt;
    uint64_t word = 0;
    std::memcpy(&word, at_ + 1, sizeof word);
    if constexpr (std::endian::native == std::endian::big) word = byteSwapped(word);
    const uint64_t spaces = zeroBytes(word ^ (kEveryByte * ' '));
    const bool isPlain =
        zeroBytes(word ^ (kEveryByte * '\n')) == 0 && (spaces & 0x80) == 0 && (spaces & (spaces << 8)) == 0;
    if (!isPlain || spaces == 0) return std::nullopt;
    // One high bit per space: the multiply sums them into the top byte (std::popcount may be a library call).
    const int count = static_cast<int>(((spaces >> 7) * kEveryByte) >> 56);
    if (count < fields) {
      at_ += 1 + (63 - std::countl_zero(spaces)) / 8;
      return count;
    }
    uint64_t remaining = spaces;
    for (int field = 1; field < fields; ++field) remaining &= remaining - 1;
    at_ += 1 + std::countr_zero(remaining) / 8;
    return fields;
  }

  static uint64_t byteSwapped(uint64_t word) { return __builtin_bswap64(word); }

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

  // Fields 4 (ppid), 14 and 15 (utime, stime) and 22 (starttime); the state was field 3.
  StatCursor fields(at, end);
  uint64_t ppid = 0;
  uint64_t utime = 0;
  uint64_t stime = 0;
  if (!fields.read(ppid) || ppid > std::numeric_limits<uint32_t>::max()) return std::nullopt;
  if (!fields.skip(9) || !fields.read(utime) || !fields.read(stime)) return std::nullopt;
  // The virtual and resident sizes that follow the start time are not used (statm gives them exactly), but they
  // must be there, which shows that the start time was not cut short.
  if (!fields.skip(6) || !fields.read(result.startTicks) || !fields.skip(2)) return std::nullopt;
  result.ppid = static_cast<uint32_t>(ppid);
  result.cpuTicks = addSaturating(utime, stime);
  result.parsedBytes = std::min(static_cast<size_t>(fields.position() - begin) + 1, text.size());
  return result;
}

bool parsesAlike(std::string_view text, std::string_view parsed) {
  if (parsed.empty() || !text.starts_with(parsed)) return false;
  // A parse that ended with its line, not at a separator: a longer line could continue its last field.
  if (parsed.back() != ' ' && parsed.back() != '\n' && text.size() != parsed.size()) return false;
  // The name ends at the last ')' of the line, which must still be the one inside the parsed bytes.
  return std::memchr(text.data() + parsed.size(), ')', text.size() - parsed.size()) == nullptr;
}

IoFields parseIo(std::string_view text) {
  constexpr std::string_view kReadKey = "read_bytes: ";
  constexpr std::string_view kWriteKey = "write_bytes: ";
  IoFields fields;
  bool isReadFound = false;
  bool isWriteFound = false;
  while (!text.empty() && !(isReadFound && isWriteFound)) {
    const std::string_view line = takeUntil(text, '\n');
    // Matched at the start of the line, so "cancelled_write_bytes" is not taken for "write_bytes". The first byte
    // is looked at first: most lines are neither.
    if (line.empty()) continue;
    if (line[0] == 'r' && line.starts_with(kReadKey)) {
      fields.readBytes = parseUnsigned(line.substr(kReadKey.size())).value_or(0);
      isReadFound = true;
    } else if (line[0] == 'w' && line.starts_with(kWriteKey)) {
      fields.writeBytes = parseUnsigned(line.substr(kWriteKey.size())).value_or(0);
      isWriteFound = true;
    }
  }
  return fields;
}

std::optional<StatmFields> parseStatm(std::string_view text) {
  const size_t first = text.find(' ');
  if (first == std::string_view::npos) return std::nullopt;
  const std::optional<uint64_t> totalPages = parseUnsigned(text.substr(0, first));
  text.remove_prefix(first + 1);
  size_t residentEnd = 0;
  while (residentEnd < text.size() && text[residentEnd] != ' ' && text[residentEnd] != '\n') ++residentEnd;
  const std::optional<uint64_t> residentPages = parseUnsigned(text.substr(0, residentEnd));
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

std::optional<uint32_t> parsePidCursor(std::string_view text) {
  if (text.ends_with('\n')) text.remove_suffix(1);
  const std::optional<uint64_t> value = parseUnsigned(text);
  if (!value || *value > std::numeric_limits<uint32_t>::max()) return std::nullopt;
  return static_cast<uint32_t>(*value);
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
