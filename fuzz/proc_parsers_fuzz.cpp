// Feeds the /proc parsers what a process or the kernel can hand them. Each text is copied into a heap block of
// exactly its size, so AddressSanitizer reports any byte read past its end. The first byte picks a case:
//   - a stat line built from a name of arbitrary bytes (")", ") ", "(" and line feeds included) and fuzzed fields:
//     parseStat gives back that name and the fields after it, refuses the line cut anywhere before the resident
//     size and reads the same from it cut anywhere after; parsesAlike holds for the line itself, and whenever it
//     holds for the parsed bytes followed by any tail, that tail parses to the very same fields;
//   - statm, io, pid cursor and mount table texts built from fuzzed figures and lines, checked against the figures;
//   - arbitrary bytes, given to every parser: each parses or refuses, a parsed stat line is alike to itself, and
//     every text a parser hands back lies inside what it was given.
// Figures are decimal strings of any length; a value past 2^64 - 1 reads as 2^64 - 1.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "procfs/proc_parsers.h"

namespace treemon {
namespace {

constexpr uint64_t kMaxU64 = std::numeric_limits<uint64_t>::max();

void fail(std::string_view what, std::string_view text) {
  std::fprintf(stderr, "%.*s\n--- text (%zu bytes) ---\n%.*s\n", static_cast<int>(what.size()), what.data(),
               text.size(), static_cast<int>(text.size()), text.data());
  std::abort();
}

// A copy of text in a block of exactly its size: the parsers see no terminator and no spare capacity to read into.
class ExactText {
 public:
  explicit ExactText(std::string_view text) : bytes_(new char[std::max<size_t>(text.size(), 1)]), size_(text.size()) {
    if (size_ > 0) std::memcpy(bytes_.get(), text.data(), size_);
  }
  std::string_view view() const { return {bytes_.get(), size_}; }

 private:
  std::unique_ptr<char[]> bytes_;
  size_t size_;
};

bool liesWithin(std::string_view part, std::string_view whole) {
  return part.empty() || (part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size());
}

// The reference reading of a decimal figure: saturating at 2^64 - 1.
uint64_t valueOf(std::string_view digits) {
  uint64_t value = 0;
  for (const char digit : digits) {
    if (__builtin_mul_overflow(value, 10, &value) || __builtin_add_overflow(value, digit - '0', &value)) {
      return kMaxU64;
    }
  }
  return value;
}

// A decimal figure: mostly a plain 64-bit number, sometimes leading zeros or more digits than 64 bits hold.
std::string figure(FuzzedDataProvider& input) {
  switch (input.ConsumeIntegralInRange(0, 3)) {
    case 0:
      return std::to_string(input.ConsumeIntegralInRange<uint64_t>(0, 1000));
    case 1:
      return std::to_string(input.ConsumeIntegral<uint64_t>());
    case 2:
      return std::string(input.ConsumeIntegralInRange<size_t>(1, 3), '0') +
             std::to_string(input.ConsumeIntegral<uint32_t>());
    default: {
      std::string digits(input.ConsumeIntegralInRange<size_t>(1, 30), '0');
      for (char& digit : digits) digit = static_cast<char>('0' + input.ConsumeIntegralInRange(0, 9));
      return digits;
    }
  }
}

// A stat field treemon does not read: a figure, negative at times as priority and nice are.
std::string otherField(FuzzedDataProvider& input) { return (input.ConsumeBool() ? "-" : "") + figure(input); }

struct BuiltStat {
  std::string line;
  std::string name;
  uint8_t stateCode = 0;
  uint64_t ppid = 0;
  uint64_t cpuTicks = 0;
  uint64_t startTicks = 0;
  size_t nameEnd = 0;  // the ')' that closes the name
  size_t residentBegin = 0;
  size_t residentEnd = 0;  // just past the resident size's last digit
};

BuiltStat buildStat(FuzzedDataProvider& input) {
  BuiltStat built;
  built.name = input.ConsumeRandomLengthString(64);
  built.stateCode = input.ConsumeIntegral<uint8_t>();
  if (built.stateCode == ')') built.stateCode = 'R';  // a state is never the name's end
  const std::string ppid = figure(input);
  std::string& line = built.line;
  line = std::to_string(input.ConsumeIntegral<uint32_t>()) + " (" + built.name;
  built.nameEnd = line.size();
  line += ") ";
  line += static_cast<char>(built.stateCode);
  line += " " + ppid;
  for (int field = 5; field <= 13; ++field) line += " " + otherField(input);
  const std::string utime = figure(input);
  const std::string stime = figure(input);
  line += " " + utime + " " + stime;
  for (int field = 16; field <= 21; ++field) line += " " + otherField(input);
  const std::string start = figure(input);
  line += " " + start + " " + figure(input) + " ";
  built.residentBegin = line.size();
  line += figure(input);
  built.residentEnd = line.size();
  const int fieldsAfter = input.ConsumeIntegralInRange(0, 30);
  for (int field = 0; field < fieldsAfter; ++field) line += " " + otherField(input);
  if (input.ConsumeBool()) line += "\n";

  built.ppid = valueOf(ppid);
  if (__builtin_add_overflow(valueOf(utime), valueOf(stime), &built.cpuTicks)) built.cpuTicks = kMaxU64;
  built.startTicks = valueOf(start);
  return built;
}

bool sameFields(const StatFields& got, const StatFields& expected) {
  return got.name == expected.name && got.stateCode == expected.stateCode && got.ppid == expected.ppid &&
         got.cpuTicks == expected.cpuTicks && got.startTicks == expected.startTicks;
}

void checkStatLine(FuzzedDataProvider& input) {
  const BuiltStat built = buildStat(input);
  const ExactText whole(built.line);
  const std::optional<StatFields> parsed = parseStat(whole.view());
  if (built.ppid > std::numeric_limits<uint32_t>::max()) {
    if (parsed) fail("a parent pid past 32 bits was taken", built.line);
    return;
  }
  if (!parsed) fail("a whole stat line was refused", built.line);
  StatFields expected;
  expected.name = built.name;
  expected.stateCode = built.stateCode;
  expected.ppid = static_cast<uint32_t>(built.ppid);
  expected.cpuTicks = built.cpuTicks;
  expected.startTicks = built.startTicks;
  if (!sameFields(*parsed, expected)) fail("a stat line gave back other fields", built.line);
  if (parsed->parsedBytes != std::min(built.residentEnd + 1, built.line.size())) {
    fail("parsedBytes does not end with the resident size", built.line);
  }
  if (!liesWithin(parsed->name, whole.view())) fail("the name lies outside the line", built.line);
  const std::string_view parsedPart = whole.view().substr(0, parsed->parsedBytes);
  if (!parsesAlike(whole.view(), parsedPart)) fail("a stat line is not alike to itself", built.line);

  // Cut short, as by a process that ended mid-read: refused while the resident size is missing, the same fields
  // once it has begun. The name's ')' stays, or a name made to look like fields would be read as them.
  const size_t cut = input.ConsumeIntegralInRange<size_t>(built.nameEnd + 1, built.line.size());
  const ExactText shortened(std::string_view(built.line).substr(0, cut));
  const std::optional<StatFields> cutParse = parseStat(shortened.view());
  if (cut <= built.residentBegin && cutParse) fail("a line cut before the resident size was taken", built.line);
  if (cut >= built.residentEnd && !cutParse) fail("a line cut after the resident size was refused", built.line);
  if (cutParse && (!sameFields(*cutParse, expected) || cutParse->parsedBytes > cut)) {
    fail("a line cut short gave back other fields", built.line);
  }

  // The reused parse is exact: any later line that parsesAlike calls alike parses to the same fields.
  const std::string later = std::string(parsedPart) + input.ConsumeRandomLengthString(64);
  const ExactText laterText(later);
  if (parsesAlike(laterText.view(), parsedPart)) {
    const std::optional<StatFields> laterParse = parseStat(laterText.view());
    if (!laterParse || !sameFields(*laterParse, expected) || laterParse->parsedBytes != parsed->parsedBytes) {
      fail("a line called alike parses to other fields", later);
    }
  }
}

void checkStatm(FuzzedDataProvider& input) {
  const std::string total = figure(input);
  const std::string resident = figure(input);
  std::string line = total + " " + resident;
  const int fieldsAfter = input.ConsumeIntegralInRange(0, 5);
  for (int field = 0; field < fieldsAfter; ++field) line += " " + figure(input);
  if (input.ConsumeBool()) line += "\n";
  const ExactText text(line);
  const std::optional<StatmFields> parsed = parseStatm(text.view());
  if (!parsed || *parsed != StatmFields{valueOf(total), valueOf(resident)}) fail("statm gave other sizes", line);
}

// The io file's lines in any order, each at most once; a figure may be missing, which reads as 0.
void checkIo(FuzzedDataProvider& input) {
  std::vector<std::string_view> keys = {
      "rchar", "wchar", "syscr", "syscw", "read_bytes", "write_bytes", "cancelled_write_bytes"};
  std::string text;
  uint64_t readBytes = 0;
  uint64_t writeBytes = 0;
  while (!keys.empty() && input.ConsumeBool()) {
    const size_t index = input.ConsumeIntegralInRange<size_t>(0, keys.size() - 1);
    const std::string_view key = keys[index];
    keys.erase(keys.begin() + static_cast<ptrdiff_t>(index));
    const std::string value = input.ConsumeIntegralInRange(0, 9) == 0 ? std::string() : figure(input);
    text += std::string(key) + ": " + value + "\n";
    if (key == "read_bytes") readBytes = valueOf(value);
    if (key == "write_bytes") writeBytes = valueOf(value);
  }
  if (!text.empty() && input.ConsumeBool()) text.pop_back();
  const ExactText exact(text);
  const IoFields parsed = parseIo(exact.view());
  if (parsed.readBytes != readBytes || parsed.writeBytes != writeBytes) fail("io gave other byte counts", text);
}

// The pid cursor: one decimal and its line feed; anything else, or a figure past 32 bits, is refused.
void checkPidCursor(FuzzedDataProvider& input) {
  const std::string value = figure(input);
  std::string text = value;
  if (input.ConsumeBool()) text += "\n";
  const bool isExact = input.ConsumeIntegralInRange(0, 3) != 0;
  if (!isExact) text += input.ConsumeBytesAsString(2);
  const ExactText exact(text);
  const std::optional<uint32_t> parsed = parsePidCursor(exact.view());
  const bool fits = !value.empty() && valueOf(value) <= 0xFFFF'FFFFULL;
  if (isExact && parsed != (fits ? std::optional<uint32_t>(static_cast<uint32_t>(valueOf(value))) : std::nullopt)) {
    fail("the pid cursor gave another figure", text);
  }
}

// Mount table lines at /proc and elsewhere, of several types, with and without hidepid: the last line at /proc
// decides, and lists every process when it is a proc mount whose every hidepid is 0 or off.
void checkMountTable(FuzzedDataProvider& input) {
  constexpr std::string_view kMountPoints[] = {"/proc", "/proc/sys", "/", "/procfs", "/sys"};
  constexpr std::string_view kTypes[] = {"proc", "sysfs", "tmpfs", "procfs"};
  constexpr std::string_view kTags[] = {"", " shared:5", " master:1", " shared:12 master:3", " unbindable"};
  constexpr std::string_view kOptions[] = {"rw",
                                           "ro",
                                           "relatime",
                                           "hidepid=0",
                                           "hidepid=off",
                                           "hidepid=1",
                                           "hidepid=2",
                                           "hidepid=invisible",
                                           "hidepid=noaccess",
                                           "subset=pid",
                                           "hidepid=ptraceable",
                                           "gid=5"};
  std::string text;
  bool listsAll = false;
  const int lines = input.ConsumeIntegralInRange(0, 8);
  for (int line = 0; line < lines; ++line) {
    const std::string_view mountPoint = input.PickValueInArray(kMountPoints);
    const std::string_view type = input.PickValueInArray(kTypes);
    std::string options;
    bool hidesNone = true;
    const int optionCount = input.ConsumeIntegralInRange(1, 4);
    for (int option = 0; option < optionCount; ++option) {
      const std::string_view chosen = input.PickValueInArray(kOptions);
      if (chosen.starts_with("hidepid=") && chosen != "hidepid=0" && chosen != "hidepid=off") hidesNone = false;
      options += (option > 0 ? "," : "") + std::string(chosen);
    }
    text += std::to_string(20 + line) + " 1 0:" + std::to_string(line) + " / " + std::string(mountPoint) +
            " rw,nosuid,nodev" + std::string(input.PickValueInArray(kTags)) + " - " + std::string(type) + " " +
            (input.ConsumeBool() ? "proc" : "none") + " " + options + "\n";
    if (mountPoint == "/proc") listsAll = type == "proc" && hidesNone;
  }
  if (!text.empty() && input.ConsumeBool()) text.pop_back();
  const ExactText exact(text);
  if (listsEveryProcess(exact.view()) != listsAll) fail("the mount table was read otherwise", text);
}

// Any bytes to every parser: nothing read past the text, every text handed back inside it.
void checkAnyText(std::string_view bytes) {
  const ExactText exact(bytes);
  const std::string_view text = exact.view();
  if (const std::optional<StatFields> parsed = parseStat(text)) {
    if (!liesWithin(parsed->name, text) || parsed->parsedBytes > text.size()) fail("stat outside the text", text);
    if (!parsesAlike(text, text.substr(0, parsed->parsedBytes))) fail("a stat line is not alike to itself", text);
  }
  const size_t half = text.size() / 2;
  parsesAlike(text, text.substr(0, half));
  const ExactText prefix(text.substr(0, half));
  parsesAlike(prefix.view(), text);
  parseStatm(text);
  parseIo(text);
  parsePidCursor(text);
  listsEveryProcess(text);
  const std::string_view argument = firstArgument(text);
  if (!liesWithin(argument, text) || argument.find('\0') != std::string_view::npos) fail("firstArgument", text);
  const std::string_view component = lastPathComponent(text);
  if (!liesWithin(component, text) || component.find('/') != std::string_view::npos) fail("lastPathComponent", text);
  const std::string_view path = executablePath(text);
  if (!liesWithin(path, text) || !text.starts_with(path)) fail("executablePath", text);
}

}  // namespace
}  // namespace treemon

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  FuzzedDataProvider input(data + 1, size - 1);
  switch (data[0] % 6) {
    case 0:
      treemon::checkAnyText(rest);
      break;
    case 1:
      treemon::checkStatLine(input);
      break;
    case 2:
      treemon::checkStatm(input);
      break;
    case 3:
      treemon::checkIo(input);
      break;
    case 4:
      treemon::checkPidCursor(input);
      break;
    default:
      treemon::checkMountTable(input);
      break;
  }
  return 0;
}
