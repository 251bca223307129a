/*
 * Checks the functions that turn the text of /proc files into fields, and the unit conversions
 * applied to their figures. Most tests run a table of inputs through one function, with
 * SCOPED_TRACE naming the failing row. Malformed text must give no result, or zero counters in the
 * case of parseIo, while figures too large for 64 bits saturate. The stat tests build their lines
 * with statLine() and change one field at a time; the unit tests compare the 64-bit arithmetic
 * with the same sums in 128 bits.
 */
#include "procfs/proc_parsers.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <tuple>
#include <vector>

namespace treemon {
namespace {

// The value a saturated 64-bit result takes, expected wherever a figure or a sum does not fit.
constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

// A stat line as the kernel writes it, with the fields a view uses set apart.
std::string statLine(std::string_view name, std::string_view state = "S", std::string_view ppid = "1",
                     std::string_view utime = "7", std::string_view stime = "3", std::string_view start = "4500",
                     std::string_view vsize = "8192000", std::string_view rss = "300") {
  // The defaults give 7 + 3 = 10 CPU ticks. The name is put in unescaped, so it may itself hold
  // parentheses, spaces or line feeds.
  return "4242 (" + std::string(name) + ") " + std::string(state) + " " + std::string(ppid) +
         " 4242 4242 0 -1 4194560 120 0 0 0 " + std::string(utime) + " " + std::string(stime) + " 0 0 20 0 1 0 " +
         std::string(start) + " " + std::string(vsize) + " " + std::string(rss) +
         " 18446744073709551615 1 1 0 0 0 0 0 4096 1256 0 0 0 17 1 0 0 0 0 0 0 0 0 0 0 0 0 0\n";
}

TEST(ParseStat, ReadsTheFieldsAViewUses) {
  const std::string line = statLine("bash");
  const std::optional<StatFields> stat = parseStat(line);
  ASSERT_TRUE(stat);
  EXPECT_EQ(stat->name, "bash");
  EXPECT_EQ(stat->stateCode, 'S');
  EXPECT_EQ(stat->ppid, 1U);
  // User and system time are added: 7 + 3.
  EXPECT_EQ(stat->cpuTicks, 10U);
  EXPECT_EQ(stat->startTicks, 4500U);
}

TEST(ParseStat, TakesTheNameUpToTheLastParenthesis) {
  const struct {
    std::string_view row, name;
  } cases[] = {
      {"close-paren and space inside", "evil) R 1 2 (x"},
      {"only parentheses", ")()"},
      {"empty", ""},
      {"spaces", "Web Content"},
      {"raw bytes", "n\xFF\n"},
  };
  // In the first row a parser that stopped at the first ')' would still find the state R and the
  // parent 1, both plausible; the name and the start time are what give the mistake away.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.row);
    const std::string line = statLine(c.name, "R");
    const std::optional<StatFields> stat = parseStat(line);
    ASSERT_TRUE(stat);
    EXPECT_EQ(stat->name, c.name);
    EXPECT_EQ(stat->stateCode, 'R');
    EXPECT_EQ(stat->startTicks, 4500U);
  }
}

TEST(ParseStat, SaturatesLargeFigures) {
  // The user time is already the largest 64-bit value, so adding 5 would wrap to 4 without
  // saturation. The start time has 23 digits and saturates while it is being read. Parent 0 is a
  // valid value, not a sign of failure.
  const std::string line = statLine("big", "S", "0", "18446744073709551615", "5", "99999999999999999999999");
  const std::optional<StatFields> stat = parseStat(line);
  ASSERT_TRUE(stat);
  EXPECT_EQ(stat->ppid, 0U);
  EXPECT_EQ(stat->cpuTicks, kMax);
  EXPECT_EQ(stat->startTicks, kMax);
}

TEST(ParseStat, RejectsLinesThatAreNotWhole) {
  // The row cut at " 8192000" still holds the name, state, parent, CPU times and start time. It
  // must be refused all the same, because a line counts as whole only if it reaches the resident
  // size.
  const std::string whole = statLine("cat");
  const struct {
    std::string_view row;
    std::string text;
  } cases[] = {
      {"empty", ""},
      {"no parentheses", "4242 cat S 1 2 3"},
      {"closing parenthesis only", "4242 cat) S 1"},
      {"cut after the name", "4242 (cat)"},
      {"cut before the resident size", whole.substr(0, whole.find(" 8192000"))},
      {"negative parent", statLine("cat", "S", "-1")},
      {"parent beyond 32 bits", statLine("cat", "S", "4294967296")},
      {"letters in the start time", statLine("cat", "S", "1", "7", "3", "45x0")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.row);
    EXPECT_FALSE(parseStat(c.text));
  }
}

// The fields between those a view reads are skipped several at a time, eight bytes to a step: every arrangement of
// field lengths must land on the same fields, and a field left empty or a line feed among them must still be seen.
TEST(ParseStat, SkipsFieldsOfEveryLengthAndSeesEveryFlaw) {
  // Lays out a stat line around the figures that are checked: nine fields lie between the parent
  // and the user time, and six between the system time and the start time.
  const auto lineWith = [](const std::vector<std::string>& between, const std::vector<std::string>& beforeStart) {
    std::string line = "4242 (cat) S 77";
    for (const std::string& field : between) line += " " + field;
    line += " 7 3";
    for (const std::string& field : beforeStart) line += " " + field;
    return line + " 4500 8192000 300 0 0\n";
  };
  // The lengths below repeat after 18 and 11 shifts, so 24 shifts give every field each of its
  // possible lengths.
  for (size_t shift = 0; shift < 24; ++shift) {
    std::vector<std::string> between;
    std::vector<std::string> beforeStart;
    // Lengths run from 1 to 18, on both sides of one and two eight-byte steps. At shift 0 they are
    // 1, 8, 15, 4, 11, 18, 7, 14 and 3.
    for (size_t field = 0; field < 9; ++field) between.push_back(std::string((field * 7 + shift) % 18 + 1, '1'));
    // Dashes are no number, so these fields pass only if they are skipped without being parsed. At
    // shift 0 their lengths are 1, 6, 11, 5, 10 and 4.
    for (size_t field = 0; field < 6; ++field) beforeStart.push_back(std::string((field * 5 + shift) % 11 + 1, '-'));
    SCOPED_TRACE(lineWith(between, beforeStart));
    const std::optional<StatFields> stat = parseStat(lineWith(between, beforeStart));
    ASSERT_TRUE(stat);
    EXPECT_EQ(stat->ppid, 77U);
    EXPECT_EQ(stat->cpuTicks, 10U);
    EXPECT_EQ(stat->startTicks, 4500U);
    // Spoils one of the nine fields at a time. An empty field leaves two spaces in a row, which
    // must not be taken for one separator, as every later field would then be read from the wrong
    // place.
    for (size_t flawed = 0; flawed < between.size(); ++flawed) {
      for (const std::string_view flaw : {"", "1\n1"}) {
        std::vector<std::string> broken = between;
        broken[flawed] = flaw;
        EXPECT_FALSE(parseStat(lineWith(broken, beforeStart))) << "field " << flawed << " made '" << flaw << "'";
      }
    }
  }
}

// A line that parsesAlike an earlier one is not parsed again, so it must yield exactly the earlier fields; anything
// that could change them must make it parse again.
TEST(ParseStat, TellsWhenALineParsesAsTheLastOneDid) {
  const std::string base = statLine("cat");
  // Ends right after the resident size, with no separator behind it. Appending "1" turns 300 into
  // 3001 while every earlier byte stays the same, so comparing the prefix alone would wrongly call
  // the lines alike.
  const std::string unterminated = "4242 (cat) S 1 4242 4242 0 -1 4194560 120 0 0 0 7 3 0 0 20 0 1 0 4500 8192000 300";
  const struct {
    std::string_view row;
    std::string earlier, now;
    bool isAlike;
  } cases[] = {
      {"the same line", base, base, true},
      {"a field after the resident size changed", base, statLine("cat") + " 9", true},
      {"utime moved", base, statLine("cat", "S", "1", "8"), false},
      {"the state changed", base, statLine("cat", "R"), false},
      {"the name changed", base, statLine("cut"), false},
      {"the resident size changed", base, statLine("cat", "S", "1", "7", "3", "4500", "8192000", "301"), false},
      {"a later ')' moves the name's end", base, base.substr(0, base.size() - 1) + " x)\n", false},
      {"cut short", base, base.substr(0, 40), false},
      {"earlier line ended in its resident size, now a longer one", unterminated, unterminated + "1", false},
      {"earlier line ended in its resident size, now the same", unterminated, unterminated, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.row);
    const std::optional<StatFields> earlier = parseStat(c.earlier);
    ASSERT_TRUE(earlier);
    // Only the bytes the earlier parse depended on are kept for the comparison. That is why a
    // change behind the resident size still counts as alike, unless it adds a later ')', which
    // moves the end of the name.
    const std::string parsed = c.earlier.substr(0, earlier->parsedBytes);
    EXPECT_EQ(parsesAlike(c.now, parsed), c.isAlike);
    const std::optional<StatFields> now = parseStat(c.now);
    // Being alike promises that a fresh parse gives the same fields, parsedBytes included. Nothing
    // is asked of the other rows, since a line that is not alike may fail to parse, as the one cut
    // to 40 bytes does.
    if (c.isAlike) {
      ASSERT_TRUE(now);
      EXPECT_EQ(std::tie(now->name, now->stateCode, now->ppid, now->cpuTicks, now->startTicks, now->parsedBytes),
                std::tie(earlier->name, earlier->stateCode, earlier->ppid, earlier->cpuTicks, earlier->startTicks,
                         earlier->parsedBytes));
    }
  }
}

// Case matters for some letters: 'T' is stopped and 't' is traced, whereas 'X' and 'x' are both
// dead. A code without a state of its own is kept in the Unknown state and printed in decimal, so
// 'Q' shows as 81 and 0xFF as 255, not as a negative number.
TEST(LinuxProcessState, MapsEachLetter) {
  const struct {
    uint8_t code;
    ProcessState state;
    std::string_view text;
  } cases[] = {
      {'R', {ProcessStateKind::Run}, "Run"},
      {'S', {ProcessStateKind::Sleep}, "Sleep"},
      {'D', {ProcessStateKind::UninterruptibleDiskSleep}, "UninterruptibleDiskSleep"},
      {'Z', {ProcessStateKind::Zombie}, "Zombie"},
      {'T', {ProcessStateKind::Stop}, "Stop"},
      {'t', {ProcessStateKind::Tracing}, "Tracing"},
      {'X', {ProcessStateKind::Dead}, "Dead"},
      {'x', {ProcessStateKind::Dead}, "Dead"},
      {'K', {ProcessStateKind::Wakekill}, "Wakekill"},
      {'W', {ProcessStateKind::Waking}, "Waking"},
      {'P', {ProcessStateKind::Parked}, "Parked"},
      {'I', {ProcessStateKind::Idle}, "Idle"},
      {'Q', {ProcessStateKind::Unknown, 'Q'}, "Unknown(81)"},
      {7, {ProcessStateKind::Unknown, 7}, "Unknown(7)"},
      {0xFF, {ProcessStateKind::Unknown, 0xFF}, "Unknown(255)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(linuxProcessState(c.code), c.state);
    EXPECT_EQ(statusText(linuxProcessState(c.code)), c.text);
  }
}

TEST(StatusText, NamesTheStatesNoLinuxLetterGives) {
  EXPECT_EQ(statusText({ProcessStateKind::LockBlocked}), "LockBlocked");
  EXPECT_EQ(statusText({ProcessStateKind::Suspended}), "Suspended");
  // The number kept with Unknown is wider than the byte a Linux state letter fills, and the
  // largest 32-bit value must print unsigned.
  EXPECT_EQ(statusText({ProcessStateKind::Unknown, 4294967295U}), "Unknown(4294967295)");
  EXPECT_EQ(statusText({ProcessStateKind::Unknown, 0}), "Unknown(0)");
}

// Keys must match from the start of their line, because "cancelled_write_bytes" ends in
// "write_bytes": with the cancelled line first, the result has to be 5 and not 9. A missing or
// malformed value reads as 0, and "1x" is not cut down to 1. Callers therefore cannot tell an
// absent counter from a zero one.
TEST(ParseIo, ReadsTheStorageCounters) {
  const struct {
    std::string_view row, text;
    uint64_t readBytes, writeBytes;
  } cases[] = {
      {"kernel layout",
       "rchar: 6976\nwchar: 12\nsyscr: 10\nsyscw: 1\nread_bytes: 4096\nwrite_bytes: 1048576\n"
       "cancelled_write_bytes: 8192\n",
       4096, 1048576},
      {"cancelled bytes before the written ones", "cancelled_write_bytes: 9\nwrite_bytes: 5\n", 0, 5},
      {"missing fields", "rchar: 1\n", 0, 0},
      {"empty", "", 0, 0},
      {"no final newline", "read_bytes: 17", 17, 0},
      {"malformed value", "read_bytes: -3\nwrite_bytes: 1x\n", 0, 0},
      {"saturating", "read_bytes: 99999999999999999999999\n", kMax, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.row);
    const IoFields io = parseIo(c.text);
    EXPECT_EQ(io.readBytes, c.readBytes);
    EXPECT_EQ(io.writeBytes, c.writeBytes);
  }
}

// The first two numbers are both required, and what follows them is not needed. The results are
// counts of pages, not bytes.
TEST(ParseStatm, ReadsTheTotalAndResidentPages) {
  EXPECT_EQ(parseStatm("1206 569 365 193 0 225 0\n"), (StatmFields{1206, 569}));
  EXPECT_EQ(parseStatm("1206 569"), (StatmFields{1206, 569}));
  EXPECT_EQ(parseStatm("1206"), std::nullopt);
  EXPECT_EQ(parseStatm("1206 x 1"), std::nullopt);
  EXPECT_EQ(parseStatm("x 569 1"), std::nullopt);
  EXPECT_EQ(parseStatm(""), std::nullopt);
}

// The whole text must be one 32-bit decimal with at most one line feed after it. The reading 0 is
// a value of its own, distinct from no cursor, which makes ListingPlan list fully.
TEST(ParsePidCursor, TakesOneDecimalAndItsLineFeed) {
  const struct {
    std::string_view text;
    std::optional<uint32_t> cursor;
  } cases[] = {
      {"10085\n", 10085},
      {"0\n", 0},
      {"4194304", 4194304},
      {"4294967295\n", 4294967295U},
      {"4294967296\n", std::nullopt},
      {"", std::nullopt},
      {"\n", std::nullopt},
      {"12 \n", std::nullopt},
      {"-1\n", std::nullopt},
      {"12\n\n", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parsePidCursor(c.text), c.cursor);
  }
}

// Only a proc file system mounted exactly at /proc, with hidepid absent, 0 or off, counts as
// listing every process. When mounts are stacked the last one decides, so a tmpfs over a plain
// proc gives false. A table without such a mount, or a line broken off before its " - " separator,
// gives false too.
TEST(ListsEveryProcess, ReadsTheProcMountsHidingOption) {
  const std::string other = "22 27 0:21 / /sys rw,nosuid shared:7 - sysfs sysfs rw\n";
  const struct {
    std::string table;
    bool listsEvery;
  } cases[] = {
      {other + "21 27 0:20 / /proc rw,relatime shared:12 - proc proc rw\n", true},
      {"21 27 0:20 / /proc rw,relatime - proc proc rw,hidepid=0\n", true},
      {"21 27 0:20 / /proc rw,relatime - proc proc rw,hidepid=off,subset=pid\n", true},
      {"21 27 0:20 / /proc rw,relatime - proc proc rw,hidepid=2\n", false},
      {"21 27 0:20 / /proc rw,relatime - proc proc rw,gid=4,hidepid=invisible\n", false},
      {"21 27 0:20 / /proc rw,relatime - proc proc rw,hidepid=noaccess", false},
      // The last mount at /proc is the one seen.
      {"21 27 0:20 / /proc rw - proc proc rw,hidepid=2\n31 21 0:40 / /proc rw - proc proc rw\n", true},
      {"21 27 0:20 / /proc rw - proc proc rw\n31 21 0:40 / /proc rw - tmpfs tmpfs rw\n", false},
      {"21 27 0:20 / /proc/sys rw - proc proc rw\n", false},
      {other, false},
      {"", false},
      {"21 27 0:20 / /proc rw,relatime", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.table);
    EXPECT_EQ(listsEveryProcess(c.table), c.listsEvery);
  }
}

TEST(NameParts, TakeTheFileNameOfAPath) {
  using namespace std::string_view_literals;
  // The sv suffix keeps the NUL bytes inside the literal; converted from a plain C string, the
  // view would end at the first NUL and the test would not show that the second argument is
  // dropped.
  EXPECT_EQ(firstArgument("/usr/bin/python3\0script.py\0"sv), "/usr/bin/python3");
  EXPECT_EQ(firstArgument(""), "");
  EXPECT_EQ(lastPathComponent("/usr/bin/python3"), "python3");
  EXPECT_EQ(lastPathComponent("python3"), "python3");
  // A path that ends in a slash has no last component, and the directory name before it is not
  // used instead.
  EXPECT_EQ(lastPathComponent("/usr/bin/"), "");
  // Linux appends " (deleted)" to the target of the exe link once the file has been removed.
  EXPECT_EQ(executablePath("/opt/app/bin/server (deleted)"), "/opt/app/bin/server");
  EXPECT_EQ(executablePath("/opt/app/bin/server"), "/opt/app/bin/server");
}

TEST(Units, ConvertTicksAndSaturate) {
  // Booted 0.7 s into second 1000: the ticks add to the exact instant, and only the sum is cut to the second.
  const KernelConstants constants{
      .clockTicksPerSecond = 100, .pageSizeBytes = 4096, .bootTimeUnixNs = 1000'700'000'000};
  // One tick is 10 ms. 29 ticks after 1000.7 s is 1000.99 s, still second 1000, and 30 ticks is
  // exactly 1001. Cutting the boot time to 1000 first would leave 30 ticks in second 1000.
  const struct {
    uint64_t startTicks;
    uint64_t seconds;
  } starts[] = {{0, 1000}, {29, 1000}, {30, 1001}, {129, 1001}, {130, 1002}};
  for (const auto& start : starts) {
    SCOPED_TRACE(start.startTicks);
    EXPECT_EQ(startTimeSeconds(start.startTicks, constants), start.seconds);
  }
  // At one tick per second the sum is kMax seconds and 5 ns, whose floor just fits.
  EXPECT_EQ(startTimeSeconds(kMax, {.clockTicksPerSecond = 1, .pageSizeBytes = 1, .bootTimeUnixNs = 5}), kMax);
  // A tick rate of 0 must not cause a division by zero: the ticks then add nothing, which leaves
  // the boot second, 5.
  EXPECT_EQ(startTimeSeconds(kMax, {.clockTicksPerSecond = 0, .pageSizeBytes = 1, .bootTimeUnixNs = 5'000'000'000}),
            5U);
  EXPECT_EQ(ticksToMs(0, 100), 0U);
  EXPECT_EQ(ticksToMs(1, 100), 10U);
  EXPECT_EQ(ticksToMs(12345, 100), 123450U);
  // One tick at 300 per second is 3.33 ms, rounded down.
  EXPECT_EQ(ticksToMs(1, 300), 3U);
  EXPECT_EQ(ticksToMs(kMax, 100), kMax);
  // The answer is small although ticks times 1000 does not fit in 64 bits, so saturating that
  // product before dividing would give a wrong result.
  EXPECT_EQ(ticksToMs(kMax, kMax), 1000U);
  EXPECT_EQ(ticksToMs(5, 0), 0U);
  // kMax / 1000 is the largest factor whose product with 1000 fits, so these two lines stand on
  // either side of the limit.
  EXPECT_EQ(multiplySaturating(kMax / 1000 + 1, 1000), kMax);
  EXPECT_EQ(multiplySaturating(kMax / 1000, 1000), kMax / 1000 * 1000);
}

// The start second is taken apart into seconds and nanoseconds to stay in 64 bits; it must equal the floor of the
// whole sum taken in 128 bits, at every tick rate, boot instant and tick count, saturating where that does.
TEST(Units, StartSecondsEqualTheWideFloorAtAnyRate) {
  // Reference result: ticks times 10^9 stays below 2^94, so nothing overflows here. Cutting to
  // whole nanoseconds first does not change the final second, because the boot time is itself a
  // whole number of nanoseconds. The rate must not be 0.
  const auto wideFloor = [](uint64_t ticks, const KernelConstants& constants) {
    constexpr unsigned __int128 kNs = 1'000'000'000;
    const unsigned __int128 sinceBoot = static_cast<unsigned __int128>(ticks) * kNs / constants.clockTicksPerSecond;
    const unsigned __int128 seconds = (sinceBoot + constants.bootTimeUnixNs) / kNs;
    return seconds > kMax ? kMax : static_cast<uint64_t>(seconds);
  };
  // Ticks left over after the whole seconds are fewer than the rate. Below 2^34 their product with
  // 10^9 still fits in 64 bits; near 2^40 it no longer does, and at kMax it is far beyond.
  const uint64_t rates[] = {1, 100, 250, 300, 1000, 999'999'937, uint64_t{1} << 34, (uint64_t{1} << 40) + 7, kMax};
  // 999'999'999 lies one nanosecond short of a full second, so a fraction lost from the ticks
  // shows up as a wrong second.
  const uint64_t boots[] = {0, 999'999'999, 1000'700'000'000, 1'765'000'000'123'456'789ULL, kMax};
  const uint64_t ticks[] = {0, 1, 29, 30, 99, 12'345'678, uint64_t{1} << 40, kMax / 1000, kMax - 1, kMax};
  for (const uint64_t rate : rates) {
    for (const uint64_t boot : boots) {
      for (const uint64_t tick : ticks) {
        const KernelConstants constants{.clockTicksPerSecond = rate, .pageSizeBytes = 4096, .bootTimeUnixNs = boot};
        ASSERT_EQ(startTimeSeconds(tick, constants), wideFloor(tick, constants))
            << "rate " << rate << " boot " << boot << " ticks " << tick;
      }
      // The boot values serve here as tick counts, to check ticksToMs at the same rates against a
      // 128-bit product capped at kMax.
      const uint64_t ms =
          static_cast<uint64_t>(std::min<unsigned __int128>(static_cast<unsigned __int128>(boot) * 1000 / rate, kMax));
      ASSERT_EQ(ticksToMs(boot, rate), ms) << "rate " << rate << " ticks " << boot;
    }
  }
}

}  // namespace
}  // namespace treemon
