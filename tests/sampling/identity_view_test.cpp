/*
 * Checks how IdentityView turns per-process stat data into records, using an in-memory process
 * source and a clock that moves only when told. The fixture's source, clock and view are shared by
 * the steps of a test: a step edits processes, moves the clock, calls refreshAll() and then reads
 * the records. Nothing reaches a record until that refresh. CPU percent needs two refreshes of the
 * same process with monotonic time between them, so the order of edit, clock move and refresh
 * matters. The expected figures rest on 100 ticks per second, which makes one tick 10 ms.
 */
#include "sampling/identity_view.h"

#include <gtest/gtest.h>

#include <vector>

#include "support/fake_process_source.h"
#include "support/manual_clock.h"

namespace treemon {
namespace {

constexpr uint64_t kBoot = FakeProcessSource::kBootTimeSeconds;

class IdentityViewTest : public ::testing::Test {
 protected:
  // Hands back the source's own entry, so a test can still change the process after adding it, and
  // the next refresh sees the change.
  FakeProcess& addProcess(uint32_t pid, uint32_t ppid = 1) {
    FakeProcess process;
    process.ppid = ppid;
    process.name = "proc" + std::to_string(pid);
    return source.addProcess(pid, process);
  }
  std::vector<uint32_t> pids() const {
    std::vector<uint32_t> pids;
    for (const IdentityRecord& record : view.records()) pids.push_back(record.pid);
    return pids;
  }
  // A missing pid fails the test but still yields an empty record, so the caller's later checks
  // run without dereferencing null. ASSERT_NE can't be used here, because it needs a function
  // returning void.
  const IdentityRecord& record(uint32_t pid) const {
    const IdentityRecord* found = view.lookup(pid);
    EXPECT_NE(found, nullptr) << "no record for pid " << pid;
    return found ? *found : missing_;
  }

  // Members are built in this order, and the view is constructed from the source and the clock, so
  // both must stay declared before it.
  FakeProcessSource source;
  ManualClock clock;
  IdentityView view{source, clock};
  const IdentityRecord missing_{};
};

TEST_F(IdentityViewTest, KeepsOneRecordPerPidInAscendingOrder) {
  for (const uint32_t pid : {30U, 7U, 1000U, 2U}) addProcess(pid);
  EXPECT_EQ(view.processCount(), 0U);
  EXPECT_EQ(source.readCount(7, ProcessFile::Stat), 0) << "creating a view reads nothing";
  view.refreshAll();
  // A second pass over unchanged processes must update the four records, not append four more.
  view.refreshAll();
  EXPECT_EQ(pids(), (std::vector<uint32_t>{2, 7, 30, 1000}));
  EXPECT_EQ(view.processCount(), 4U);
  EXPECT_EQ(record(30).name, "proc30");
  // Pid 8 falls in the gap between 7 and 30, and 1001 lies past the last record: a lookup must not
  // settle for a neighbour.
  EXPECT_EQ(view.lookup(8), nullptr);
  EXPECT_EQ(view.lookup(1001), nullptr);
}

TEST_F(IdentityViewTest, FillsIdentityTimesStateAndCpuFromStatAlone) {
  FakeProcess& process = addProcess(42, 0);
  process.name = "server";
  process.state = 'D';
  process.startTimeSeconds = kBoot + 600;
  process.userTicks = 250;
  process.systemTicks = 120;
  process.arguments = {"/usr/sbin/server", "--port", "80 81"};
  addProcess(43, 42);

  view.refreshAll();
  const IdentityRecord& record42 = record(42);
  EXPECT_EQ(record42.pid, 42U);
  // A parent pid of 0 means no parent, so it becomes an empty optional and not the number 0.
  EXPECT_EQ(record42.parent, std::nullopt);
  EXPECT_EQ(record(43).parent, 42U);
  EXPECT_EQ(record42.name, "server");
  EXPECT_EQ(record42.startTimeSeconds, kBoot + 600);
  EXPECT_EQ(record42.startTicks, 600U * 100);
  EXPECT_EQ(record42.runTimeSeconds, ManualClock::kStartUnixSeconds - (kBoot + 600));
  EXPECT_EQ(record42.state, ProcessState{ProcessStateKind::UninterruptibleDiskSleep});
  // 250 user and 120 system ticks make 370 ticks, or 3700 ms.
  EXPECT_EQ(record42.cpuTimeMs, 3700U);
  // "server" is shorter than 15 bytes, so the name needs no completing and the command line stays
  // unread even though the process has one.
  for (const ProcessFile file : {ProcessFile::Statm, ProcessFile::Io, ProcessFile::Cmdline}) {
    EXPECT_EQ(source.readCount(42, file), 0) << "only stat: " << static_cast<int>(file);
  }
}

TEST_F(IdentityViewTest, MeasuresCpuPercentBetweenTwoRefreshesOfTheView) {
  FakeProcess& process = addProcess(10);
  process.userTicks = 1000;
  view.refreshAll();
  EXPECT_EQ(record(10).cpuPercent, 0.0F) << "the refresh that creates a record";
  EXPECT_EQ(record(10).cpuTimeMs, 10000U);

  // User and system ticks both count: 30 + 20 ticks are 500 ms of CPU over 1000 ms, which gives
  // 50%.
  source.process(10).userTicks += 30;
  source.process(10).systemTicks += 20;
  clock.advanceMs(1000);
  view.refreshAll();
  EXPECT_FLOAT_EQ(record(10).cpuPercent, 50.0F);

  clock.advanceMs(500);
  view.refreshAll();
  EXPECT_EQ(record(10).cpuPercent, 0.0F) << "no growth";

  // 150 ticks are 1500 ms over the 500 ms since the previous refresh, so 300%: the figure isn't
  // capped at one CPU. The total is then 1000 + 50 + 150 = 1200 ticks, or 12000 ms.
  source.process(10).userTicks += 150;
  clock.advanceMs(500);
  view.refreshAll();
  EXPECT_FLOAT_EQ(record(10).cpuPercent, 300.0F) << "three CPUs kept busy";
  EXPECT_EQ(record(10).cpuTimeMs, 12000U);
}

TEST_F(IdentityViewTest, GivesZeroCpuPercentWhenTheClockStandsStillOrRunsBack) {
  addProcess(10);
  view.refreshAll();
  // The ticks grow while no time passes, so a plain division would be by zero; the next step makes
  // the elapsed time negative.
  source.process(10).userTicks += 50;
  view.refreshAll();
  EXPECT_EQ(record(10).cpuPercent, 0.0F);
  source.process(10).userTicks += 50;
  clock.moveMonotonicMs(-1000);
  view.refreshAll();
  EXPECT_EQ(record(10).cpuPercent, 0.0F);
}

TEST_F(IdentityViewTest, StartsAFreshRecordWhenThePidIsReused) {
  FakeProcess& old = addProcess(77);
  old.name = "old";
  old.userTicks = 100;
  view.refreshAll();
  source.reusePid(77, kBoot + 3000).name = "new";
  // Compared with the old process's 100 ticks, these would read as 400 ticks in one second, or
  // 400%.
  source.process(77).userTicks = 500;
  clock.advanceMs(1000);
  view.refreshAll();
  EXPECT_EQ(record(77).cpuPercent, 0.0F) << "CPU history starts over";
  EXPECT_EQ(record(77).cpuTimeMs, 5000U);
  EXPECT_EQ(record(77).startTimeSeconds, kBoot + 3000);
  EXPECT_EQ(record(77).name, "new");

  source.process(77).userTicks += 25;
  clock.advanceMs(1000);
  view.refreshAll();
  EXPECT_FLOAT_EQ(record(77).cpuPercent, 25.0F);
}

TEST_F(IdentityViewTest, StartsAFreshRecordWhenThePidIsReusedWithinTheSameSecond) {
  addProcess(77).userTicks = 100;
  view.refreshAll();
  // Both processes start in the same second and differ only in the ticks within it, so comparing
  // start seconds alone would take the new one for the old.
  source.reusePid(77, source.process(77).startTimeSeconds).startTicksIntoSecond = 3;
  source.process(77).userTicks = 500;
  clock.advanceMs(1000);
  view.refreshAll();
  EXPECT_EQ(record(77).cpuPercent, 0.0F) << "CPU history starts over";
}

TEST_F(IdentityViewTest, RefreshAllDropsVanishedProcesses) {
  for (const uint32_t pid : {1U, 2U, 3U, 4U}) addProcess(pid);
  view.refreshAll();
  source.removeProcess(2);
  source.vanishAfterListing(4);  // listed, gone before its stat is read
  view.refreshAll();
  EXPECT_EQ(pids(), (std::vector<uint32_t>{1, 3}));

  // The same pids as the records held, one of them gone when read: the records after it close the gap and keep
  // their CPU history.
  addProcess(5);
  // Gives pid 5 its first CPU figure, so that the next refresh has something to measure against.
  view.refreshAll();
  clock.advanceMs(1000);
  source.process(5).userTicks += 25;
  // Pid 3 sits between 1 and 5, so dropping it moves the record of 5 down one place. Its 25 ticks
  // over one second must still give 25%, and its name must move with it.
  source.vanishAfterListing(3);
  view.refreshAll();
  EXPECT_EQ(pids(), (std::vector<uint32_t>{1, 5}));
  EXPECT_NEAR(record(5).cpuPercent, 25.0F, 0.01F);
  EXPECT_EQ(record(5).name, "proc5");
}

TEST_F(IdentityViewTest, AMachineThatCannotBeListedLeavesTheViewEmpty) {
  addProcess(5).userTicks = 10;
  view.refreshAll();
  source.failListing(true);
  view.refreshAll();
  EXPECT_EQ(view.processCount(), 0U);
  source.failListing(false);
  // Had the record outlived the failed listing, these 80 extra ticks over one second would show as
  // 80%.
  source.process(5).userTicks = 90;
  clock.advanceMs(1000);
  view.refreshAll();
  EXPECT_EQ(record(5).cpuPercent, 0.0F) << "a record made again starts its history again";
}

TEST_F(IdentityViewTest, RunTimeIsZeroForAStartAfterTheWallClock) {
  // The start lies 10 seconds ahead of the wall clock, where an unsigned subtraction would wrap to
  // a huge run time. After the wall clock moves 15 seconds, the run time is 15 - 10 = 5.
  addProcess(5).startTimeSeconds = ManualClock::kStartUnixSeconds + 10;
  view.refreshAll();
  EXPECT_EQ(record(5).runTimeSeconds, 0U);
  clock.moveWallMs(15'000);
  view.refreshAll();
  EXPECT_EQ(record(5).runTimeSeconds, 5U);
  EXPECT_EQ(record(5).startTimeSeconds, ManualClock::kStartUnixSeconds + 10) << "start time ignores the wall clock";
}

TEST_F(IdentityViewTest, CompletesANameTheKernelCutTo15Bytes) {
  // A longer name is accepted only if it begins with the 15 bytes the kernel kept; directories and
  // the " (deleted)" suffix are stripped first. An empty executable stands for a link that can't
  // be read.
  const struct {
    std::string_view row, kernelName, executable, argument0, name;
  } cases[] = {
      {"from the executable", "averyveryverylo", "/opt/bin/averyveryverylongname", "x", "averyveryverylongname"},
      {"from a removed executable", "averyveryverylo", "/opt/averyveryverylongname (deleted)", "",
       "averyveryverylongname"},
      {"from argv[0] when the link is refused", "averyveryverylo", "", "/x/averyveryverylongname",
       "averyveryverylongname"},
      {"argv[0] without a path", "averyveryverylo", "", "averyveryverylongname", "averyveryverylongname"},
      {"neither begins with the kernel name", "averyveryverylo", "/usr/bin/python3.11", "python3", "averyveryverylo"},
      {"no arguments: kernel thread or zombie", "averyveryverylo", "", "", "averyveryverylo"},
      {"a shorter name is whole already", "shortname", "/opt/shortname-and-more", "shortname-and-more", "shortname"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.row);
    FakeProcess process;
    process.name = c.kernelName;
    process.executable = c.executable;
    if (!c.argument0.empty()) process.arguments = {std::string(c.argument0), "--flag"};
    source.addProcess(100, process);
    // Each row reuses pid 100, so a new view keeps a name completed for an earlier row from being
    // carried over.
    IdentityView fresh(source, clock);
    fresh.refreshAll();
    ASSERT_NE(fresh.lookup(100), nullptr);
    EXPECT_EQ(fresh.lookup(100)->name, c.name);
  }
}

TEST_F(IdentityViewTest, LooksUpALongNameOncePerProcessAndAgainAfterAnExec) {
  FakeProcess& process = addProcess(100);
  process.name = "averyveryverylo";
  process.arguments = {"/x/averyveryverylongname"};
  // The completed name is kept with the record, so three refreshes cost one read of the command
  // line.
  for (int i = 0; i < 3; ++i) view.refreshAll();
  EXPECT_EQ(source.readCount(100, ProcessFile::Cmdline), 1);

  // An exec keeps the pid and start time but changes the kernel's name.
  source.process(100).name = "anotherlongname";
  source.process(100).arguments = {"anotherlongnamed"};
  view.refreshAll();
  EXPECT_EQ(record(100).name, "anotherlongnamed");

  // The reused pid gets the first process's kernel name again, yet that process's completed name
  // must not come back. The three reads are one each for the first program, the exec and the new
  // process.
  source.reusePid(100, kBoot + 99).name = "averyveryverylo";
  view.refreshAll();
  EXPECT_EQ(record(100).name, "averyveryverylo");
  EXPECT_EQ(source.readCount(100, ProcessFile::Cmdline), 3);
}

}  // namespace
}  // namespace treemon
