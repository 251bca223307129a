#include "sampling/process_sample.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "sampling/text_rules.h"

namespace treemon {
namespace {

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
constexpr std::string_view kFffd = "\xEF\xBF\xBD";

// The cmdline file of a process started with these arguments.
std::string cmdlineOf(const std::vector<std::string>& arguments) {
  std::string cmdline;
  // The terminator follows the last argument too, so the arguments p and x become p, NUL, x, NUL,
  // and an empty list becomes an empty string, the input that makes the command fall back to the
  // name.
  for (const std::string& argument : arguments) cmdline += argument + '\0';
  return cmdline;
}

constexpr uint64_t kWallSeconds = 1'700'000'042;

ProcessStat statRead() {
  ProcessStat stat;
  stat.status = ReadStatus::Proved;
  stat.pid = 812;
  stat.ppid = 1;
  stat.name = "bash";
  stat.startTimeSeconds = 1'700'000'000;
  stat.state = {ProcessStateKind::Sleep};
  stat.cpuPercent = 12.5F;
  stat.cpuTimeMs = 3700;
  return stat;
}

ProcessDetail detailRecord() {
  ProcessDetail record;
  record.status = ReadStatus::Proved;
  record.pid = 812;
  record.cmdline = cmdlineOf({"bash", "-c", "echo hi"});
  record.residentBytes = 4096 * 300;
  record.virtualBytes = 8192000;
  record.storageReadBytes = 4096;
  record.storageWriteBytes = 1 << 20;
  return record;
}

TEST(MakeProcessSample, TakesIdentityStateAndCpuFromStatAndTheRestFromDetail) {
  ProcessSample expected;
  expected.name = "bash";
  expected.command = "bash -c echo hi";
  expected.status = "Sleep";
  expected.startTimeMs = 1'700'000'000'000;
  expected.runTimeMs = 42'000;
  expected.cpuTimeMs = 3700;
  expected.residentBytes = 4096 * 300;
  expected.virtualBytes = 8192000;
  expected.ioReadBytes = 4096;
  expected.ioWriteBytes = 1 << 20;
  expected.pid = 812;
  expected.ppid = 1;
  expected.cpuPercent = 12.5F;
  expected.ioSemantics = IoSemantics::Storage;
  EXPECT_EQ(makeProcessSample(statRead(), detailRecord(), kWallSeconds), expected);
}

TEST(MakeProcessSample, BuildsItsTexts) {
  const std::string longAscii(1023, 'n');
  const struct {
    std::string_view row;
    std::string name;
    std::vector<std::string> arguments;
    ProcessState state;
    std::string expectedName, expectedCommand, expectedStatus;
  } cases[] = {
      {"no arguments: command is the name",
       "kworker/0:1",
       {},
       {ProcessStateKind::Idle},
       "kworker/0:1",
       "kworker/0:1",
       "Idle"},
      {"arguments joined without quoting", "echo", {"echo", "a b"}, {ProcessStateKind::Run}, "echo", "echo a b", "Run"},
      {"0xFF in the name",
       "a\xFF",
       {},
       {ProcessStateKind::Zombie},
       "a" + std::string(kFffd),
       "a" + std::string(kFffd),
       "Zombie"},
      {"1023 bytes and a two-byte character",
       longAscii + "\xC3\xA9",
       {},
       {ProcessStateKind::Stop},
       longAscii,
       longAscii + "\xC3\xA9",
       "Stop"},
      {"exactly 1024 bytes",
       std::string(1024, 'x'),
       {},
       {ProcessStateKind::Unknown, 7},
       std::string(1024, 'x'),
       std::string(1024, 'x'),
       "Unknown(7)"},
      {"ill-formed arguments repaired",
       "p",
       {"p", "\xE2\x82"},
       {ProcessStateKind::Sleep},
       "p",
       "p " + std::string(kFffd),
       "Sleep"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.row);
    ProcessStat stat = statRead();
    stat.name = c.name;
    stat.state = c.state;
    ProcessDetail detail = detailRecord();
    detail.cmdline = cmdlineOf(c.arguments);
    const ProcessSample sample = makeProcessSample(stat, detail, kWallSeconds);
    EXPECT_EQ(sample.name, c.expectedName);
    EXPECT_EQ(sample.command, c.expectedCommand);
    EXPECT_EQ(sample.status, c.expectedStatus);
  }
}

TEST(MakeProcessSample, CutsTheCommandAfterJoining) {
  ProcessDetail detail = detailRecord();
  // 16383 bytes, a space, then a two-byte character that would end at byte 16386.
  detail.cmdline = cmdlineOf({std::string(16383, 'a'), "\xC3\xA9"});
  EXPECT_EQ(makeProcessSample(statRead(), detail, kWallSeconds).command, std::string(16383, 'a') + " ");
  detail.cmdline = cmdlineOf({std::string(20000, 'b')});
  EXPECT_EQ(makeProcessSample(statRead(), detail, kWallSeconds).command.size(), kMaxCommandBytes);
  ProcessStat stat = statRead();
  stat.name = std::string(20000, 'c');
  detail.cmdline.clear();
  const ProcessSample sample = makeProcessSample(stat, detail, kWallSeconds);
  EXPECT_EQ(sample.name.size(), kMaxNameBytes);
  EXPECT_EQ(sample.command.size(), kMaxCommandBytes) << "the fallback name is cut to the command's limit";
}

TEST(MakeProcessSample, SaturatesTimesAndGivesZeroForNoParentOrAStartAfterTheWallClock) {
  ProcessStat stat = statRead();
  stat.ppid = 0;
  stat.startTimeSeconds = kMax / 1000 + 1;
  const ProcessSample sample = makeProcessSample(stat, detailRecord(), kMax);
  EXPECT_EQ(sample.ppid, 0U);
  EXPECT_EQ(sample.startTimeMs, kMax);
  EXPECT_EQ(sample.runTimeMs, kMax);
  stat.startTimeSeconds = kWallSeconds + 5;
  EXPECT_EQ(makeProcessSample(stat, detailRecord(), kWallSeconds).runTimeMs, 0U);
}

}  // namespace
}  // namespace treemon
