#include "procfs/proc_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string_view>
#include <vector>

#include "procfs/scripted_kernel.h"
#include "support/manual_clock.h"

namespace treemon {
namespace {

constexpr uint32_t kOwnPid = ScriptedKernel::kOwnPid;

struct Row {
  uint32_t pid = 0;
  uint32_t ppid = 0;
  uint64_t startTicks = 0;
  bool operator==(const Row&) const = default;
};

std::vector<Row> rowsOf(std::span<const TableEntry> table) {
  std::vector<Row> rows;
  for (const TableEntry& entry : table) rows.push_back(Row{entry.pid, entry.ppid, entry.startTicks});
  return rows;
}

void PrintTo(const Row& row, std::ostream* out) { *out << row.pid << "<-" << row.ppid << "@" << row.startTicks; }

class ProcReaderTest : public ::testing::Test {
 protected:
  TableRefresh refresh() {
    clock.advanceMs(250);
    return reader.refreshTable();
  }
  // The table is what a read of every process's stat would give now.
  void expectExact() { EXPECT_EQ(rowsOf(reader.table()), rowsOf(kernel.visibleTable())); }
  size_t statReadsSince(size_t before) const {
    size_t total = 0;
    for (const auto& [pid, reads] : kernel.statReads) total += reads;
    return total - before;
  }
  size_t statReads() const { return statReadsSince(0); }
  ProcessStat statOf(uint32_t pid) {
    std::vector<ProcessStat> stats;
    const uint32_t pids[] = {pid};
    reader.readStats(pids, stats);
    return stats.at(0);
  }
  // Processes on pids first..last-1, children of init, each with its pid as its argument.
  std::vector<uint32_t> spawnAll(uint32_t first, uint32_t last) {
    std::vector<uint32_t> pids;
    for (uint32_t pid = first; pid < last; ++pid) {
      kernel.spawn(pid, 1).arguments = {"p" + std::to_string(pid)};
      pids.push_back(pid);
    }
    return pids;
  }
  // Has the processes hold their stats (in place of their pid descriptors), then leaves room for `room` more
  // descriptors from the next refresh on, which it makes.
  void holdStatsAndLeaveRoom(std::span<const uint32_t> pids, size_t room) {
    refresh();
    refresh();
    std::vector<ProcessStat> stats;
    reader.readStats(pids, stats);
    for (const ProcessStat& stat : stats) ASSERT_EQ(stat.status, ReadStatus::Proved) << stat.pid;
    kernel.descriptorLimitValue = ProcReader::kDescriptorReserve + kernel.openDescriptorCount() + room;
    refresh();
  }
  ProcessDetail detailOf(uint32_t pid) {
    std::vector<ProcessDetail> details;
    const uint32_t pids[] = {pid};
    reader.readDetails(pids, details);
    return details.at(0);
  }

  ScriptedKernel kernel;
  ManualClock clock;
  ProcReader reader{kernel, clock};
};

TEST_F(ProcReaderTest, AQuietMachineIsReadOnceAndThenOnlyWhereSomethingChanged) {
  for (uint32_t pid = 600; pid < 700; ++pid) kernel.spawn(pid, 1);
  refresh();
  expectExact();
  EXPECT_TRUE(reader.isListingPartial());
  refresh();  // the margin listing after the first
  const size_t entries = kernel.listedEntries;
  const size_t reads = statReads();
  for (int pass = 0; pass < 5; ++pass) refresh();
  expectExact();
  EXPECT_EQ(statReadsSince(reads), 0U) << "nothing made, nothing ended: no process read";
  EXPECT_EQ(kernel.listedEntries - entries, 0U) << "nothing made: no entry of /proc listed";

  kernel.startThreads(40);
  refresh();
  EXPECT_EQ(statReadsSince(reads), 0U) << "threads are never listed";
  kernel.spawn(800, 650);
  refresh();
  expectExact();
  EXPECT_EQ(statReadsSince(reads), 1U) << "the new process alone";
}

// Premise 2 of the reader.
TEST_F(ProcReaderTest, ChildrenOfAnEndedProcessAreReadAgain) {
  kernel.spawn(600, 1);
  kernel.spawn(601, 600);
  kernel.spawn(602, 601);
  kernel.spawn(610, 1);
  kernel.setSubreaper(610);
  kernel.spawn(611, 610);
  kernel.spawn(612, 611);
  refresh();
  const struct {
    std::string_view name;
    uint32_t ending;
    bool isReapedAtOnce;
  } cases[] = {
      {"a parent reaped at once: its child goes to init", 601, true},
      {"a parent that lingers as a zombie: its child goes at once, the zombie stays listed", 611, false},
      {"the zombie is reaped", 611, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (kernel.has(c.ending) && kernel.process(c.ending).state == 'Z') {
      kernel.reap(c.ending);
    } else {
      kernel.exit(c.ending, c.isReapedAtOnce);
    }
    const TableRefresh changes = refresh();
    expectExact();
    EXPECT_GE(changes.reparentedCount + changes.removedCount, 1U);
  }
  EXPECT_EQ(kernel.process(602).ppid, 1U);
  EXPECT_EQ(kernel.process(612).ppid, 610U) << "to the subreaper";
}

TEST_F(ProcReaderTest, APidHandedOutAgainWithinOneIntervalIsANewProcess) {
  kernel.spawn(600, 1);
  kernel.spawn(601, 600);
  refresh();
  EXPECT_EQ(statOf(601).status, ReadStatus::Proved);
  const uint64_t firstStart = reader.table()[3].startTicks;
  kernel.exit(601);
  kernel.spawnBelowCursor(601, 1);  // the pid again, below the cursor, as after a wrap
  refresh();
  expectExact();
  EXPECT_NE(rowsOf(reader.table())[3].startTicks, firstStart);
  EXPECT_EQ(statOf(601).cpuPercent, 0.0F) << "a new process: no CPU history carried over";
}

// Within one clock tick a pid can be handed out again with the very start ticks of its last holder: the reader tells
// the newcomer by what it knows of the old process's end.
TEST_F(ProcReaderTest, APidHandedOutAgainWithinOneClockTickIsANewProcess) {
  const struct {
    std::string_view name;
    bool isWatched;      // its stat held by the reads of a pass
    bool isZombieFirst;  // it lingered as a zombie for a refresh before it was reaped
  } cases[] = {
      {"a watched process, its held stat fails", true, false},
      {"an unwatched one, its pid descriptor readable", false, false},
      {"a zombie reaped", false, true},
  };
  uint32_t pid = 700;  // above the pids the reader's probe and earlier cases took
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pid += 10;
    ScriptedKernel::Process& old = kernel.spawn(pid, 1);
    old.name = "old";
    old.arguments = {"old"};
    refresh();
    if (c.isWatched) {
      statOf(pid);
      detailOf(pid);
    }
    clock.advanceMs(750);
    kernel.process(pid).cpuTicks = 100;
    refresh();
    if (c.isWatched) statOf(pid);
    const uint64_t startTicks = kernel.process(pid).startTicks;
    kernel.exit(pid, !c.isZombieFirst);
    if (c.isZombieFirst) {
      refresh();
      kernel.reap(pid);
    }
    ScriptedKernel::Process& newcomer = kernel.spawnBelowCursor(pid, 1);
    newcomer.startTicks = startTicks;
    newcomer.name = "new";
    newcomer.arguments = {"new"};
    newcomer.cpuTicks = 300;
    refresh();
    expectExact();
    const ProcessStat stat = statOf(pid);
    EXPECT_EQ(stat.name, "new");
    EXPECT_EQ(stat.cpuPercent, 0.0F) << "no CPU history of the old process";
    const ProcessDetail detail = detailOf(pid);
    EXPECT_EQ(detail.status, ReadStatus::Proved);
    EXPECT_EQ(detail.cmdline, std::string("new") + '\0');
  }
}

// Premise 1 of the reader.
TEST_F(ProcReaderTest, APidHandedOutBetweenItsDescriptorAndItsStatIsReadAgain) {
  refresh();
  kernel.spawn(600, 1);
  bool hasReused = false;
  kernel.afterPidDescriptorOpen = [&](uint32_t pid) {
    if (pid != 600 || hasReused) return;
    hasReused = true;
    kernel.exit(600);
    kernel.spawnBelowCursor(600, kOwnPid);
  };
  refresh();
  ASSERT_TRUE(hasReused);
  expectExact();
  refresh();
  expectExact();
  kernel.exit(600);
  refresh();
  expectExact();
}

TEST_F(ProcReaderTest, ReadsOfAReportedProcessAreProvedOrSayItIsGone) {
  ScriptedKernel::Process& process = kernel.spawn(600, 1);
  process.arguments = {"worker", "--fast"};
  process.residentPages = 3;
  refresh();
  const ProcessDetail detail = detailOf(600);
  EXPECT_EQ(detail.status, ReadStatus::Proved);
  EXPECT_EQ(detail.residentBytes, 3U * 4096);
  EXPECT_EQ(detail.storageWriteBytes, 9U);
  EXPECT_EQ(detail.cmdline, std::string("worker\0--fast\0", 14));

  // Handed out again right after a detail file was opened afresh: the proof refutes what was read.
  kernel.spawn(601, 1);
  refresh();
  kernel.afterFileOpen = [&](uint32_t pid, ProcessFile file) {
    if (pid == 601 && file == ProcessFile::Statm) {
      kernel.exit(601);
      kernel.spawnBelowCursor(601, 1);
    }
  };
  EXPECT_EQ(detailOf(601).status, ReadStatus::Gone);
  kernel.afterFileOpen = nullptr;
  EXPECT_EQ(statOf(4242).status, ReadStatus::Gone) << "a pid the table lacks";
  const uint64_t replacedStart = reader.table().back().startTicks;
  refresh();
  expectExact();
  EXPECT_EQ(statOf(601).status, ReadStatus::Proved);
  EXPECT_NE(statOf(601).startTicks, replacedStart);
  EXPECT_EQ(detailOf(601).status, ReadStatus::Proved);
}

// Where descriptors are short, some detail files are opened afresh at every read; the held ones, read after those
// opens, prove them without another read of the process.
TEST_F(ProcReaderTest, AHeldFileReadAfterTheOpensProvesThem) {
  kernel.spawn(600, 1).arguments = {"worker"};
  const uint32_t pids[] = {600};
  holdStatsAndLeaveRoom(pids, 3);  // room for statm and io, not for cmdline
  ASSERT_EQ(detailOf(600).status, ReadStatus::Proved);
  ASSERT_EQ(reader.heldFileCount(600), 3U) << "stat, statm and io";

  const size_t reads = statReads();
  const ProcessDetail detail = detailOf(600);
  EXPECT_EQ(detail.status, ReadStatus::Proved);
  EXPECT_EQ(detail.cmdline, std::string("worker\0", 7));
  EXPECT_EQ(statReadsSince(reads), 0U) << "the held statm and io proved the cmdline opened afresh";

  // The pid handed out again right after the cmdline was opened: the held files, read after it, fail.
  kernel.afterFileOpen = [&](uint32_t pid, ProcessFile file) {
    if (pid != 600 || file != ProcessFile::Cmdline) return;
    kernel.exit(600);
    kernel.spawnBelowCursor(600, 1).arguments = {"intruder"};
  };
  EXPECT_EQ(detailOf(600).status, ReadStatus::Gone);
  kernel.afterFileOpen = nullptr;
  refresh();
  expectExact();
  EXPECT_EQ(statOf(600).status, ReadStatus::Proved);
  EXPECT_EQ(detailOf(600).cmdline, std::string("intruder\0", 9));
}

// Short of descriptors, every reported process holds its statm before any holds more, so that every one has a
// held file to prove the rest: otherwise the processes late in the batch would each need their stat read again.
TEST_F(ProcReaderTest, ShortOfDescriptorsEveryReportedProcessHoldsOneDetailFileFirst) {
  const std::vector<uint32_t> pids = spawnAll(600, 620);
  holdStatsAndLeaveRoom(pids, pids.size() + 10);
  std::vector<ProcessStat> stats;
  std::vector<ProcessDetail> details;
  reader.readDetails(pids, details);
  for (const uint32_t pid : pids) EXPECT_GE(reader.heldFileCount(pid), 2U) << pid;

  refresh();
  reader.readStats(pids, stats);
  const size_t reads = statReads();
  reader.readDetails(pids, details);
  for (const ProcessDetail& detail : details) EXPECT_EQ(detail.status, ReadStatus::Proved) << detail.pid;
  EXPECT_EQ(statReadsSince(reads), 0U) << "a held statm proved what each opened afresh";
}

// io or cmdline that cannot be opened as if the process had been reaped: unreadable (0) while it lives, gone
// once it has.
TEST_F(ProcReaderTest, ADetailFileMissingCountsOnlyWhileItsProcessIsThere) {
  const struct {
    std::string_view row;
    bool isReapedAfterStatm;
    ReadStatus expected;
  } cases[] = {
      {"a kernel without io accounting", false, ReadStatus::Proved},
      {"reaped between statm and io", true, ReadStatus::Gone},
  };
  uint32_t pid = 600;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.row);
    ++pid;
    kernel.spawn(pid, 1).arguments = {"worker"};
    refresh();
    ASSERT_EQ(statOf(pid).status, ReadStatus::Proved);
    kernel.absentFiles = {ProcessFile::Io};
    kernel.afterFileOpen = [&](uint32_t opened, ProcessFile file) {
      if (c.isReapedAfterStatm && opened == pid && file == ProcessFile::Statm) kernel.exit(pid);
    };
    const ProcessDetail detail = detailOf(pid);
    kernel.afterFileOpen = nullptr;
    kernel.absentFiles.clear();
    EXPECT_EQ(detail.status, c.expected);
    EXPECT_EQ(detail.storageWriteBytes, 0U);
  }
}

TEST_F(ProcReaderTest, MeasuresCpuBetweenReadsAndCompletesCutNamesOnce) {
  ScriptedKernel::Process& process = kernel.spawn(600, 1);
  process.name = "WebKitWebProces";  // cut by the kernel to 15 bytes; the exe link names the whole file
  refresh();
  EXPECT_EQ(statOf(600).cpuPercent, 0.0F) << "the refresh that made the entry";
  EXPECT_EQ(statOf(600).name, "WebKitWebProces");
  kernel.process(600).name = "WebKitWebProces";
  clock.advanceMs(750);
  kernel.process(600).cpuTicks += 50;  // half a second of CPU in one second, at 100 ticks per second
  refresh();
  const ProcessStat stat = statOf(600);
  EXPECT_NEAR(stat.cpuPercent, 50.0F, 0.01F);
  EXPECT_EQ(stat.cpuTimeMs, 500U);

  // A process adopted into a watched tree was last read when it was new: its share covers the time since.
  kernel.spawn(700, 1);
  refresh();
  clock.advanceMs(9750);
  kernel.process(700).cpuTicks += 100;
  refresh();
  EXPECT_NEAR(statOf(700).cpuPercent, 10.0F, 0.01F);
}

// Premise 3 of the reader, on a machine that starts tasks all the time: another process's task that takes the pid
// after the probe's own makes the cursor look untrustworthy, so the probe is made again before partial listings are
// given up.
TEST_F(ProcReaderTest, TheCursorProbeIsMadeAgainWhenAnotherTaskCameBetween) {
  const struct {
    size_t intruders;
    bool isPartial;
  } cases[] = {{0, true}, {2, true}, {3, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.intruders);
    ScriptedKernel machine;
    machine.tasksOfOthersBesideOurs = c.intruders;
    ManualClock passClock;
    ProcReader probed(machine, passClock);
    probed.refreshTable();
    EXPECT_EQ(probed.isListingPartial(), c.isPartial);
    EXPECT_EQ(machine.tasksMade, std::min<size_t>(c.intruders + 1, 3));
  }
}

// Premise 3 of the reader.
TEST_F(ProcReaderTest, ListsWholeWhereAPremiseFails) {
  const struct {
    std::string_view name;
    void (*breakIt)(ScriptedKernel&);
  } cases[] = {
      {"a cursor that never moves", [](ScriptedKernel& k) { k.cursorMode = ScriptedKernel::Cursor::Frozen; }},
      {"no cursor", [](ScriptedKernel& k) { k.cursorMode = ScriptedKernel::Cursor::Missing; }},
      {"no pid descriptors", [](ScriptedKernel& k) { k.arePidDescriptorsSupported = false; }},
      {"a /proc of another namespace", [](ScriptedKernel& k) { k.isOwnNamespace = false; }},
      {"seeks that do not land", [](ScriptedKernel& k) { k.doesSeekLand = false; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedKernel machine;
    c.breakIt(machine);
    ManualClock passClock;
    ProcReader fallback(machine, passClock);
    machine.spawn(600, 1);
    fallback.refreshTable();
    EXPECT_FALSE(fallback.isListingPartial());
    const size_t listings = machine.directoryListings;
    machine.spawnBelowCursor(601, 600);
    machine.exit(600);
    passClock.advanceMs(250);
    fallback.refreshTable();
    EXPECT_EQ(machine.directoryListings - listings, 1U) << "a whole listing at every refresh";
    EXPECT_EQ(rowsOf(fallback.table()), rowsOf(machine.visibleTable()));
  }
}

// Premise 3 of the reader: a cursor trusted at first that then stands still while processes are made.
TEST_F(ProcReaderTest, ACursorThatStopsMovingIsCaughtByTheProcessAboveIt) {
  refresh();
  ASSERT_TRUE(reader.isListingPartial());
  kernel.cursorMode = ScriptedKernel::Cursor::Frozen;
  refresh();
  refresh();
  kernel.spawn(700, 1);  // above the frozen cursor, where the cursor would never send a listing
  refresh();
  expectExact();
  EXPECT_FALSE(reader.isListingPartial());
  kernel.spawn(710, 700);
  refresh();
  expectExact();

  // A process made between the cursor's reading and the listing is above the cursor too, but the cursor has moved
  // to it when read again: that is no lie.
  ScriptedKernel honest;
  ManualClock passClock;
  ProcReader live(honest, passClock);
  live.refreshTable();
  live.refreshTable();
  honest.afterPidDescriptorOpen = nullptr;
  honest.spawn(800, 1);
  live.refreshTable();
  EXPECT_TRUE(live.isListingPartial());
  EXPECT_EQ(rowsOf(live.table()), rowsOf(honest.visibleTable()));
}

// Premise 4 of the reader.
TEST_F(ProcReaderTest, ReadsEveryProcessWhereProcHides) {
  kernel.remount(ScriptedKernel::kHidingProcMount);
  kernel.spawn(600, 1);
  refresh();
  EXPECT_FALSE(reader.isListingPartial());
  const size_t reads = statReads();
  refresh();
  EXPECT_EQ(statReadsSince(reads), reader.table().size()) << "every process, every time";
  kernel.hideFromListing(600);  // a set-uid exec under hidepid: no process ended
  refresh();
  expectExact();

  kernel.remount(ScriptedKernel::kPlainProcMount);
  kernel.showInListing(600);
  refresh();
  EXPECT_TRUE(reader.isListingPartial()) << "the mount changed back";
  expectExact();
  const size_t quiet = statReads();
  refresh();
  refresh();
  EXPECT_EQ(statReadsSince(quiet), 0U);
}

// Premise 5 of the reader.
TEST_F(ProcReaderTest, AFailureThatSaysNothingKeepsTheEntry) {
  kernel.spawn(600, 1);
  kernel.spawn(601, 1);
  refresh();
  kernel.exit(601);                      // read again at the next refresh...
  kernel.failNextStatOpen(601, ENOMEM);  // ...which fails for want of memory
  kernel.failNextStatOpen(kOwnPid, ENOMEM);
  refresh();
  EXPECT_EQ(reader.table().size(), kernel.visibleTable().size() + 1) << "601 kept, as it was";
  const size_t listings = kernel.directoryListings;
  refresh();
  EXPECT_EQ(kernel.directoryListings - listings, 1U);
  expectExact();
}

TEST_F(ProcReaderTest, ListsAndReadsWithOneDescriptorToSpare) {
  for (uint32_t pid = 600; pid < 610; ++pid) kernel.spawn(pid, 1).arguments = {"p" + std::to_string(pid)};
  kernel.descriptorLimitValue = 4;  // the standard streams and one to spare
  kernel.openLimit = 1;
  refresh();
  expectExact();
  EXPECT_EQ(kernel.openDescriptorCount(), 0U) << "nothing held";
  std::vector<uint32_t> pids;
  for (const TableEntry& entry : reader.table()) pids.push_back(entry.pid);
  std::vector<ProcessStat> stats;
  std::vector<ProcessDetail> details;
  reader.readStats(pids, stats);
  reader.readDetails(pids, details);
  for (size_t at = 0; at < pids.size(); ++at) {
    SCOPED_TRACE(pids[at]);
    EXPECT_EQ(stats[at].status, ReadStatus::Proved);
    EXPECT_EQ(details[at].status, ReadStatus::Proved);
  }
  EXPECT_EQ(details.back().cmdline, std::string("p609") + '\0');
  std::vector<ListedProcess> listed;
  EXPECT_TRUE(reader.listProcesses(listed));
  EXPECT_EQ(listed.size(), pids.size());
}

// With the budget spent on pid descriptors, a watched tree's stats would otherwise be opened afresh at every pass.
TEST_F(ProcReaderTest, AReportedProcessHoldsItsStatInPlaceOfItsPidDescriptor) {
  const std::vector<uint32_t> pids = spawnAll(600, 620);
  refresh();
  kernel.descriptorLimitValue = ProcReader::kDescriptorReserve + kernel.openDescriptorCount();  // no room left
  refresh();
  const size_t held = reader.heldDescriptorCount();
  std::vector<ProcessStat> stats;
  reader.readStats(pids, stats);
  EXPECT_EQ(reader.heldDescriptorCount(), held);
  for (const uint32_t pid : pids) EXPECT_EQ(reader.heldFileCount(pid), 1U) << pid;

  // Held from then on: the refresh reads each once to learn whether it ended, and a pass reads nothing more.
  kernel.process(605).cpuTicks += 3;
  kernel.exit(611);
  refresh();
  const size_t reads = statReads();
  reader.readStats(pids, stats);
  EXPECT_EQ(statReadsSince(reads), 0U);
  EXPECT_EQ(stats[5].cpuTimeMs, 30U);
  EXPECT_EQ(stats[11].status, ReadStatus::Gone);
  expectExact();
}

// Short of descriptors, a pass opens detail files for one read by the thousand; each close is a system call.
TEST_F(ProcReaderTest, FilesOpenedForOneReadAreClosedTogether) {
  const std::vector<uint32_t> pids = spawnAll(600, 700);
  holdStatsAndLeaveRoom(pids, pids.size());  // room for a statm of each: io and cmdline are opened at every pass
  std::vector<ProcessDetail> details;
  reader.readDetails(pids, details);
  const size_t held = kernel.openDescriptorCount();
  const size_t batches = kernel.closeAllCalls;
  reader.readDetails(pids, details);
  for (const ProcessDetail& detail : details) EXPECT_EQ(detail.status, ReadStatus::Proved) << detail.pid;
  EXPECT_EQ(details.back().cmdline, std::string("p699") + '\0');
  EXPECT_EQ(kernel.openDescriptorCount(), held) << "every file opened for the read is closed before it returns";
  const size_t expectedBatches = (2 * pids.size() + ProcReader::kTransientBatch - 1) / ProcReader::kTransientBatch;
  EXPECT_EQ(kernel.closeAllCalls - batches, expectedBatches) << "200 files, closed 32 at a time";
}

TEST_F(ProcReaderTest, OutOfDescriptorsGivesTheHeldOnesUpAndHoldsHalfAsMany) {
  for (uint32_t pid = 600; pid < 700; ++pid) kernel.spawn(pid, 1);
  refresh();
  const size_t held = reader.heldDescriptorCount();
  EXPECT_GE(held, 100U) << "a pid descriptor per process";
  kernel.openLimit = kernel.openDescriptorCount();  // the rest of treemon took every other descriptor
  kernel.spawn(700, 1);
  refresh();
  EXPECT_LE(reader.heldDescriptorCount(), held / 2 + 1);
  expectExact();
  kernel.exit(650);
  refresh();
  expectExact();
}

TEST_F(ProcReaderTest, AMachineThatCannotBeListedHasAnEmptyTable) {
  kernel.isListingRefused = true;
  EXPECT_FALSE(refresh().isListed);
  EXPECT_TRUE(reader.table().empty());
  kernel.isListingRefused = false;
  EXPECT_TRUE(refresh().isListed);
  expectExact();
  kernel.isListingRefused = true;
  clock.advanceMs(31'000);  // a whole listing is due
  EXPECT_FALSE(refresh().isListed);
  EXPECT_TRUE(reader.table().empty());
  EXPECT_EQ(kernel.openDescriptorCount(), 4U) << "/proc, the cursor, the mount table and the exit watch: no entry's";
  kernel.isListingRefused = false;
  refresh();
  expectExact();
}

// The incremental table against a read of every process, through thousands of random events: spawns and exits,
// zombies, re-parenting to a subreaper and to init, pid reuse within one interval, pid wrap, exec, thread churn, a
// cursor written back, pid descriptors refused and descriptors running out. After every refresh the table must be
// what reading every process would give, and a reported process's reads must agree with the kernel.
TEST_F(ProcReaderTest, StaysExactThroughThousandsOfEvents) {
  std::mt19937 random(20270101);
  const auto roll = [&](uint32_t below) { return std::uniform_int_distribution<uint32_t>(0, below - 1)(random); };
  kernel.setSubreaper(kOwnPid);
  const uint32_t pidMax = 2000;
  // As the kernel hands pids out: after the cursor, skipping those in use, back to 300 past pid_max.
  const auto newPid = [&]() -> std::optional<uint32_t> {
    uint32_t pid = kernel.cursor();
    for (int tries = 0; tries < 100; ++tries) {
      if (++pid >= pidMax) {
        pid = 300;
        kernel.wrapCursorTo(300);
      }
      if (!kernel.has(pid)) return pid;
    }
    return std::nullopt;
  };
  const auto anyProcess = [&]() -> uint32_t {
    const auto& processes = kernel.processes();
    auto at = processes.begin();
    std::advance(at, roll(static_cast<uint32_t>(processes.size())));
    return at->first;
  };
  size_t provedCount = 0;
  for (int step = 0; step < 3000; ++step) {
    const int events = static_cast<int>(roll(6));
    for (int event = 0; event < events; ++event) {
      const uint32_t kind = roll(100);
      const uint32_t pid = anyProcess();
      if (kind < 30) {
        if (const std::optional<uint32_t> child = newPid()) kernel.spawn(*child, pid);
      } else if (kind < 50) {
        if (pid != 1 && pid != kOwnPid && kernel.process(pid).state != 'Z') kernel.exit(pid, roll(3) != 0);
      } else if (kind < 55) {
        if (kernel.process(pid).state == 'Z') kernel.reap(pid);
      } else if (kind < 60) {
        // The pid handed out again at once, below the cursor.
        if (pid != 1 && pid != kOwnPid) {
          const uint32_t parent = kernel.process(pid).ppid;
          kernel.exit(pid);
          kernel.spawnBelowCursor(pid, kernel.has(parent) ? parent : 1);
        }
      } else if (kind < 70) {
        kernel.process(pid).name = "exec" + std::to_string(step);
      } else if (kind < 80) {
        kernel.startThreads(roll(20));
      } else if (kind < 82) {
        kernel.wrapCursorTo(kernel.cursor() > 400 ? kernel.cursor() - 100 : 300);  // written back
      } else if (kind < 84) {
        kernel.arePidDescriptorsSupported = !kernel.arePidDescriptorsSupported;
      } else if (kind < 86) {
        // Short of descriptors, with one to spare at least.
        kernel.openLimit = kernel.openLimit == 4096 ? kernel.openDescriptorCount() + 1 + roll(10) : 4096;
      } else {
        kernel.process(pid).cpuTicks += roll(30);
      }
    }
    if (roll(50) == 0) clock.advanceMs(31'000);  // past the full listing's interval now and then
    const TableRefresh changes = refresh();
    ASSERT_TRUE(changes.isListed);
    ASSERT_EQ(rowsOf(reader.table()), rowsOf(kernel.visibleTable())) << "step " << step;

    // A tree of a few processes reported at this step: each read is of the process the kernel has on the pid.
    std::vector<uint32_t> watched;
    for (const TableEntry& entry : reader.table()) {
      if (entry.pid % 7 == 0 || entry.pid == kOwnPid) watched.push_back(entry.pid);
    }
    std::vector<ProcessStat> stats;
    std::vector<ProcessDetail> details;
    reader.readStats(watched, stats);
    reader.readDetails(watched, details);
    for (size_t at = 0; at < watched.size(); ++at) {
      if (stats[at].status != ReadStatus::Proved) continue;
      const ScriptedKernel::Process& process = kernel.process(watched[at]);
      ASSERT_EQ(stats[at].startTicks, process.startTicks) << "step " << step << " pid " << watched[at];
      ASSERT_EQ(stats[at].ppid, process.ppid);
      ASSERT_EQ(stats[at].cpuTimeMs, process.cpuTicks * 10);
      ASSERT_EQ(stats[at].name, process.name);
      ++provedCount;
    }
  }
  EXPECT_GT(provedCount, 10'000U) << "the reads of reported processes were proved, not refused wholesale";
}

}  // namespace
}  // namespace treemon
