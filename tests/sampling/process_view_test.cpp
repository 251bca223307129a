/*
 * Checks ProcessView, a table of per-process records refreshed from a process source and a clock,
 * against a scripted machine and a hand-moved clock. The tests change the fake process, move the
 * clock, refresh and then look at the records, so the order of those steps sets the interval that
 * a CPU percentage covers. The first fixture drives a view that reads identities itself. The
 * second adds a detail view that borrows identities from the first one, which therefore has to be
 * refreshed before it.
 */
#include "sampling/process_view.h"

#include <gtest/gtest.h>

#include <vector>

#include "support/fake_process_source.h"
#include "support/manual_clock.h"

namespace treemon {
namespace {

constexpr MeasurementSet kNothing{};
constexpr MeasurementSet kCpu{.cpu = true};
constexpr MeasurementSet kEverything{.cpu = true, .memory = true, .storageIo = true, .arguments = true};
constexpr uint64_t kBoot = FakeProcessSource::kBootTimeSeconds;

class ProcessViewTest : public ::testing::Test {
 protected:
  // The reference points at the process the source holds, so fields set through it after the call
  // show up in later reads.
  FakeProcess& addProcess(uint32_t pid, uint32_t ppid = 1) {
    FakeProcess process;
    process.ppid = ppid;
    process.name = "proc" + std::to_string(pid);
    return source.addProcess(pid, process);
  }
  std::vector<uint32_t> pids() const {
    std::vector<uint32_t> pids;
    for (const ViewRecord& record : view.records()) pids.push_back(record.pid);
    return pids;
  }
  const ViewRecord& record(uint32_t pid) const {
    const ViewRecord* found = view.lookup(pid);
    EXPECT_NE(found, nullptr) << "no record for pid " << pid;
    // EXPECT_NE records a failure but lets the test go on, so a reference to something that
    // outlives the call is needed here; the member missing_ serves for that.
    return found ? *found : missing_;
  }
  void refreshListed(std::vector<uint32_t> listed, MeasurementSet measurements = kCpu) {
    view.refreshListed(listed, measurements);
  }

  FakeProcessSource source;
  ManualClock clock;
  // Built from source and clock, so it must stay declared after both: members are initialised in
  // declaration order.
  ProcessView view{source, clock};
  const ViewRecord missing_{};
};

TEST_F(ProcessViewTest, KeepsOneRecordPerPidInAscendingOrder) {
  for (const uint32_t pid : {30U, 7U, 1000U, 2U}) addProcess(pid);
  EXPECT_EQ(view.processCount(), 0U);
  EXPECT_EQ(source.readCount(7, ProcessFile::Stat), 0) << "creating a view reads nothing";
  view.refreshAll(kCpu);
  view.refreshAll(kCpu);
  EXPECT_EQ(pids(), (std::vector<uint32_t>{2, 7, 30, 1000}));
  EXPECT_EQ(view.processCount(), 4U);
  EXPECT_EQ(record(30).name, "proc30");
  EXPECT_EQ(view.lookup(8), nullptr);
  EXPECT_EQ(view.lookup(1001), nullptr);
}

TEST_F(ProcessViewTest, FillsIdentityTimesAndStateAlwaysAndTheRestOnlyWhenAsked) {
  FakeProcess& process = addProcess(42, 0);
  process.name = "server";
  process.state = 'D';
  process.startTimeSeconds = kBoot + 600;
  process.userTicks = 250;
  process.systemTicks = 120;
  process.virtualBytes = 1 << 30;
  process.residentPages = 1000;
  process.readBytes = 8192;
  process.writeBytes = 1 << 20;
  process.arguments = {"/usr/sbin/server", "--port", "80 81"};
  addProcess(43, 42);

  view.refreshAll(kNothing);
  const ViewRecord& bare = record(42);
  EXPECT_EQ(bare.pid, 42U);
  EXPECT_EQ(bare.parent, std::nullopt);
  EXPECT_EQ(record(43).parent, 42U);
  EXPECT_EQ(bare.name, "server");
  EXPECT_EQ(bare.startTimeSeconds, kBoot + 600);
  EXPECT_EQ(bare.runTimeSeconds, ManualClock::kStartUnixSeconds - (kBoot + 600));
  EXPECT_EQ(bare.state, ProcessState{ProcessStateKind::UninterruptibleDiskSleep});
  // The fake process has used 370 ticks, but without cpu in the request the field stays zero
  // instead of showing a value nobody asked for.
  EXPECT_EQ(bare.cpuTimeMs, 0U);
  EXPECT_EQ(bare.residentBytes, 0U);
  EXPECT_EQ(bare.virtualBytes, 0U);
  EXPECT_EQ(bare.storageReadBytes, 0U);
  EXPECT_EQ(bare.storageWriteBytes, 0U);
  EXPECT_TRUE(bare.arguments.empty());
  EXPECT_EQ(source.readCount(42, ProcessFile::Io), 0);

  view.refreshAll(kEverything);
  const ViewRecord& full = record(42);
  // 250 user and 120 system ticks make 370, and at 100 ticks per second that is 3700 ms.
  EXPECT_EQ(full.cpuTimeMs, 3700U);
  EXPECT_EQ(full.residentBytes, 1000U * 4096);
  EXPECT_EQ(full.virtualBytes, 1U << 30);
  EXPECT_EQ(full.storageReadBytes, 8192U);
  EXPECT_EQ(full.storageWriteBytes, 1U << 20);
  EXPECT_EQ(full.arguments, (std::vector<std::string>{"/usr/sbin/server", "--port", "80 81"}));

  // Values asked for at one refresh and not at the next do not linger.
  view.refreshAll(kNothing);
  EXPECT_EQ(record(42).residentBytes, 0U);
  EXPECT_TRUE(record(42).arguments.empty());
}

TEST_F(ProcessViewTest, ReadsArgumentsAndStateAnewAtEveryRefresh) {
  FakeProcess& process = addProcess(50);
  process.arguments = {"sh", "-c", "long command line"};
  view.refreshAll(kEverything);
  source.process(50).arguments = {"sh"};
  source.process(50).state = 'Z';
  view.refreshAll(kEverything);
  EXPECT_EQ(record(50).arguments, (std::vector<std::string>{"sh"}));
  EXPECT_EQ(record(50).state, ProcessState{ProcessStateKind::Zombie});
}

TEST_F(ProcessViewTest, MeasuresCpuPercentBetweenTwoRefreshesOfTheView) {
  FakeProcess& process = addProcess(10);
  process.userTicks = 1000;
  view.refreshAll(kCpu);
  EXPECT_EQ(record(10).cpuPercent, 0.0F) << "the refresh that creates a record";
  EXPECT_EQ(record(10).cpuTimeMs, 10000U);

  source.process(10).userTicks += 30;
  source.process(10).systemTicks += 20;
  clock.advanceMs(1000);
  view.refreshAll(kCpu);
  // 30 + 20 ticks are 500 ms of CPU over 1000 ms of monotonic time.
  EXPECT_FLOAT_EQ(record(10).cpuPercent, 50.0F);

  clock.advanceMs(500);
  view.refreshAll(kCpu);
  EXPECT_EQ(record(10).cpuPercent, 0.0F) << "no growth";

  source.process(10).userTicks += 150;
  clock.advanceMs(500);
  view.refreshAll(kCpu);
  // 150 ticks are 1500 ms of CPU within 500 ms, so the figure is relative to a single CPU and is
  // not capped at 100.
  EXPECT_FLOAT_EQ(record(10).cpuPercent, 300.0F) << "three CPUs kept busy";
  EXPECT_EQ(record(10).cpuTimeMs, 12000U);

  // A refresh without cpu still marks the start of the next interval.
  source.process(10).userTicks += 100;
  clock.advanceMs(1000);
  view.refreshAll(kNothing);
  EXPECT_EQ(record(10).cpuPercent, 0.0F);
  source.process(10).userTicks += 10;
  clock.advanceMs(1000);
  view.refreshAll(kCpu);
  // 10 ticks over the last 1000 ms. Had the interval begun at the last refresh that asked for cpu,
  // 110 ticks over 2000 ms would give 55.
  EXPECT_FLOAT_EQ(record(10).cpuPercent, 10.0F);
}

TEST_F(ProcessViewTest, GivesZeroCpuPercentWhenTheClockStandsStillOrRunsBack) {
  addProcess(10);
  view.refreshAll(kCpu);
  source.process(10).userTicks += 50;
  // No time has passed since the previous refresh, so there is no interval to divide by, and the
  // growth of 50 ticks yields zero. The step back below covers a negative interval.
  view.refreshAll(kCpu);
  EXPECT_EQ(record(10).cpuPercent, 0.0F);
  source.process(10).userTicks += 50;
  clock.moveMonotonicMs(-1000);
  view.refreshAll(kCpu);
  EXPECT_EQ(record(10).cpuPercent, 0.0F);
}

TEST_F(ProcessViewTest, StartsAFreshRecordWhenThePidIsReused) {
  FakeProcess& old = addProcess(77);
  old.name = "old";
  old.userTicks = 100;
  view.refreshAll(kCpu);
  source.reusePid(77, kBoot + 3000).name = "new";
  source.process(77).userTicks = 500;
  clock.advanceMs(1000);
  view.refreshAll(kCpu);
  // The tick count goes from 100 to 500, which would read as 400 percent if the old holder's count
  // were the baseline. The changed start time marks the pid as a different process.
  EXPECT_EQ(record(77).cpuPercent, 0.0F) << "CPU history starts over";
  EXPECT_EQ(record(77).cpuTimeMs, 5000U);
  EXPECT_EQ(record(77).startTimeSeconds, kBoot + 3000);
  EXPECT_EQ(record(77).name, "new");

  source.process(77).userTicks += 25;
  clock.advanceMs(1000);
  view.refreshAll(kCpu);
  EXPECT_FLOAT_EQ(record(77).cpuPercent, 25.0F);
}

TEST_F(ProcessViewTest, RefreshAllDropsVanishedProcesses) {
  for (const uint32_t pid : {1U, 2U, 3U, 4U}) addProcess(pid);
  view.refreshAll(kCpu);
  source.removeProcess(2);
  source.vanishAfterListing(4);  // listed, gone before its stat is read
  view.refreshAll(kCpu);
  EXPECT_EQ(pids(), (std::vector<uint32_t>{1, 3}));

  // The same pids as the records held, one of them gone when read: the records after it close the gap and keep
  // their CPU history.
  addProcess(5);
  view.refreshAll(kCpu);
  clock.advanceMs(1000);
  source.process(5).userTicks += 25;
  source.vanishAfterListing(3);
  view.refreshAll(kCpu);
  EXPECT_EQ(pids(), (std::vector<uint32_t>{1, 5}));
  EXPECT_NEAR(record(5).cpuPercent, 25.0F, 0.01F);
  EXPECT_EQ(record(5).name, "proc5");
}

TEST_F(ProcessViewTest, RefreshListedTouchesOnlyTheListedPids) {
  for (const uint32_t pid : {1U, 2U, 3U, 4U}) addProcess(pid);
  view.refreshAll(kCpu);
  source.removeProcess(2);  // listed: loses its record
  source.removeProcess(3);  // not listed: keeps its record
  source.process(4).state = 'R';
  source.process(4).userTicks = 100;
  addProcess(9);
  // Unsorted, with 9 twice, one vanished pid and one that was not added at all: the result must
  // still be ascending with a single record for 9, and the two missing pids add nothing.
  refreshListed({9, 2, 1, 9, 12345});
  EXPECT_EQ(pids(), (std::vector<uint32_t>{1, 3, 4, 9}));
  EXPECT_EQ(record(4).state, ProcessState{ProcessStateKind::Sleep}) << "unlisted records are left as they are";
  EXPECT_EQ(record(4).cpuTimeMs, 0U);

  // An unlisted record keeps its CPU history for the next refresh that reaches it.
  clock.advanceMs(1000);
  refreshListed({4});
  // The 100 ticks were already there during the refresh that skipped pid 4. Its baseline is still
  // the 0 ticks seen by refreshAll, so they show up in full now, over one second.
  EXPECT_FLOAT_EQ(record(4).cpuPercent, 100.0F);
}

TEST_F(ProcessViewTest, RefreshListedOnAnEmptyViewReadsOnlyThoseProcesses) {
  for (const uint32_t pid : {1U, 2U, 3U}) addProcess(pid);
  refreshListed({3, 1}, kEverything);
  EXPECT_EQ(pids(), (std::vector<uint32_t>{1, 3}));
  EXPECT_EQ(source.readCount(2, ProcessFile::Stat), 0);
}

TEST_F(ProcessViewTest, UnreadableValuesAreZeroOrEmptyAndTheRecordStays) {
  for (const uint32_t pid : {1U, 2U, 3U, 4U}) {
    FakeProcess& process = addProcess(pid);
    process.readBytes = 100;
    process.writeBytes = 200;
    process.arguments = {"prog", "arg"};
  }
  source.refuse(1, ProcessFile::Io);
  source.refuse(2, ProcessFile::Cmdline);
  source.refuse(3, ProcessFile::Stat);
  source.setFileText(4, ProcessFile::Stat, "4 (cut short) S 1 4 4 0");
  view.refreshAll(kEverything);
  // Pids 3 and 4 are missing because stat is the file a record rests on: refused, or with too few
  // fields, it yields no record. A refused io or cmdline costs just the values taken from it.
  EXPECT_EQ(pids(), (std::vector<uint32_t>{1, 2}));
  EXPECT_EQ(record(1).storageReadBytes, 0U);
  EXPECT_EQ(record(1).storageWriteBytes, 0U);
  EXPECT_EQ(record(1).arguments.size(), 2U);
  EXPECT_EQ(record(2).storageWriteBytes, 200U);
  EXPECT_TRUE(record(2).arguments.empty());
}

TEST_F(ProcessViewTest, TakesTheResidentSizeFromStatmAndFallsBackToStat) {
  for (const uint32_t pid : {1U, 2U, 3U}) addProcess(pid).residentPages = 500;
  source.setFileText(1, ProcessFile::Statm, "3000 569 365 193 0 225 0\n");
  source.refuse(2, ProcessFile::Statm);
  source.setFileText(3, ProcessFile::Statm, "garbage");
  view.refreshAll(kEverything);
  // The second statm field is the resident page count, and it wins over the 500 pages in stat. The
  // other two pids show the fallback for a refused file and for one that does not parse.
  EXPECT_EQ(record(1).residentBytes, 569U * 4096);
  EXPECT_EQ(record(2).residentBytes, 500U * 4096);
  EXPECT_EQ(record(3).residentBytes, 500U * 4096);
}

TEST_F(ProcessViewTest, AMachineThatCannotBeListedLeavesTheViewEmpty) {
  addProcess(5).userTicks = 10;
  view.refreshAll(kCpu);
  source.failListing(true);
  view.refreshAll(kCpu);
  // A failed listing drops the records instead of keeping stale ones, and the CPU baseline goes
  // with them; otherwise the last check would see 80 ticks in one second.
  EXPECT_EQ(view.processCount(), 0U);
  source.failListing(false);
  source.process(5).userTicks = 90;
  clock.advanceMs(1000);
  view.refreshAll(kCpu);
  EXPECT_EQ(record(5).cpuPercent, 0.0F) << "a record made again starts its history again";
}

TEST_F(ProcessViewTest, RunTimeIsZeroForAStartAfterTheWallClock) {
  addProcess(5).startTimeSeconds = ManualClock::kStartUnixSeconds + 10;
  view.refreshAll(kNothing);
  // The start lies 10 seconds ahead of the wall clock, and an unsigned subtraction would wrap to a
  // huge run time. After the 15 second step the difference is 5.
  EXPECT_EQ(record(5).runTimeSeconds, 0U);
  clock.moveWallMs(15'000);
  view.refreshAll(kNothing);
  EXPECT_EQ(record(5).runTimeSeconds, 5U);
  EXPECT_EQ(record(5).startTimeSeconds, ManualClock::kStartUnixSeconds + 10) << "start time ignores the wall clock";
}

TEST_F(ProcessViewTest, CompletesANameTheKernelCutTo15Bytes) {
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
    // A new view per row, because a view keeps a completed name for the process it belongs to and
    // pid 100 is used in each row.
    ProcessView fresh(source, clock);
    fresh.refreshAll(kNothing);
    ASSERT_NE(fresh.lookup(100), nullptr);
    EXPECT_EQ(fresh.lookup(100)->name, c.name);
  }
}

TEST_F(ProcessViewTest, LooksUpALongNameOncePerProcessAndAgainAfterAnExec) {
  FakeProcess& process = addProcess(100);
  process.name = "averyveryverylo";
  process.arguments = {"/x/averyveryverylongname"};
  for (int i = 0; i < 3; ++i) view.refreshAll(kCpu);
  // cpu alone does not ask for arguments, so this one read came from completing the 15-byte name;
  // the two later refreshes reuse the result.
  EXPECT_EQ(source.readCount(100, ProcessFile::Cmdline), 1);

  // An exec keeps the pid and start time but changes the kernel's name.
  source.process(100).name = "anotherlongname";
  source.process(100).arguments = {"anotherlongnamed"};
  view.refreshAll(kCpu);
  EXPECT_EQ(record(100).name, "anotherlongnamed");

  source.reusePid(100, kBoot + 99).name = "averyveryverylo";
  view.refreshAll(kCpu);
  EXPECT_EQ(record(100).name, "averyveryverylo");
  // One read each for the first process, the program it changed to and the new holder of the pid.
  // The newcomer shares the first one's kernel name, yet its name stays cut: the remembered
  // completion belongs to the earlier start time.
  EXPECT_EQ(source.readCount(100, ProcessFile::Cmdline), 3);
}

}  // namespace
}  // namespace treemon

namespace treemon {
namespace {

// A detail view over the persistent view of ProcessViewTest: what a pass reads for the processes it reports.
class DetailViewTest : public ProcessViewTest {
 protected:
  DetailViewTest() {
    FakeProcess& watched = addProcess(42);
    watched.virtualBytes = 40 * 4096;
    watched.residentPages = 7;
    watched.readBytes = 300;
    watched.arguments = {"watched", "--flag"};
    addProcess(43);
  }
  void refreshBoth(std::vector<uint32_t> listed) {
    // The persistent view goes first: detail looks identities up in it and would otherwise find no
    // record, or an outdated one.
    view.refreshAll(kCpu);
    detail.refreshOnly(listed, kDetail);
  }

  static constexpr MeasurementSet kDetail{.memory = true, .storageIo = true, .arguments = true};
  // Relies on the base fixture's view, which is constructed before this member and destroyed after
  // it.
  ProcessView detail{source, clock, view};
};

TEST_F(DetailViewTest, TakesIdentityFromTheOtherViewAndReadsOnlyTheDetailFiles) {
  refreshBoth({42});
  ASSERT_NE(detail.lookup(42), nullptr);
  const ViewRecord& record = *detail.lookup(42);
  EXPECT_EQ(record.name, "proc42");
  EXPECT_EQ(record.startTimeSeconds, view.lookup(42)->startTimeSeconds);
  EXPECT_EQ(record.virtualBytes, 40U * 4096) << "statm's total, the figure stat gives in bytes";
  EXPECT_EQ(record.residentBytes, 7U * 4096);
  EXPECT_EQ(record.storageReadBytes, 300U);
  EXPECT_EQ(record.arguments, (std::vector<std::string>{"watched", "--flag"}));
  EXPECT_EQ(source.readCount(42, ProcessFile::Stat), 1) << "one stat read per pass, by the persistent view";

  refreshBoth({43});
  EXPECT_EQ(detail.lookup(42), nullptr) << "a pid no longer listed loses its record";
  EXPECT_NE(detail.lookup(43), nullptr);
}

TEST_F(DetailViewTest, APidThatChangedHandsAfterTheListingGetsNoRecord) {
  const struct {
    std::string_view name;
    bool isReused;  // else the process is just gone
  } cases[] = {{"reused by a new process", true}, {"gone", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    view.refreshAll(kCpu);
    if (c.isReused) {
      // At this point view still holds the old process's record, so the detail view has to notice
      // the new start time itself and must not attach these arguments to the old identity.
      source.reusePid(42, kBoot + 9000).arguments = {"impostor"};
    } else {
      source.removeProcess(42);
    }
    detail.refreshOnly(std::vector<uint32_t>{42, 43}, kDetail);
    EXPECT_EQ(detail.lookup(42), nullptr);
    EXPECT_NE(detail.lookup(43), nullptr);
    // Puts 42 back for the next row, whose refreshAll then picks it up again.
    addProcess(42);
  }
}

TEST_F(DetailViewTest, APidWithoutARecordInTheIdentitiesGetsNone) {
  source.refuse(42, ProcessFile::Stat);
  refreshBoth({42, 43});
  EXPECT_EQ(detail.lookup(42), nullptr);
  // Without an identity to check against, the pid is skipped before its statm is opened.
  EXPECT_EQ(source.readCount(42, ProcessFile::Statm), 0);
}

}  // namespace
}  // namespace treemon
