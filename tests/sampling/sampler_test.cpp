/*
 * Runs a Sampler against scripted processes and a hand-driven clock and checks the snapshots it
 * returns. A test edits the fake machine through the fixture, calls prime or collect, and compares
 * pids, counts, times and CPU figures; an edit shows up at the next pass, which refreshes the
 * table and then reads the selected processes. The fixture's sampler lives for the whole test, so
 * earlier passes matter: they leave behind the bound root, the spacing, the sequence number and
 * the CPU baseline. ReusingSource wraps the fake to swap a process in the gap between the refresh
 * and the reads.
 */
#include "sampling/sampler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "support/fake_process_source.h"
#include "support/manual_clock.h"

namespace treemon {
namespace {

using namespace std::chrono_literals;

constexpr uint32_t kOwnPid = 500;
// In seconds, while snapshots report milliseconds, hence the kStart * 1000 in the expectations.
constexpr uint64_t kStart = 1'700'000'100;

// Every snapshot keeps these, whatever the machine looked like.
void expectInvariants(const Snapshot& snapshot, uint64_t selectedCount) {
  EXPECT_EQ(snapshot.retainedProcessCount, snapshot.processes.size());
  // A selected process ends up either as a sample or in the inaccessible count, so callers pass
  // the size of the selection, not of the report. For the tree 10, 11, 12, 30 with 11 unreadable
  // that is 3 + 1 = 4.
  EXPECT_EQ(snapshot.retainedProcessCount + snapshot.inaccessibleProcessCount, selectedCount);
  EXPECT_LE(snapshot.retainedProcessCount, snapshot.scannedProcessCount);
  std::vector<uint32_t> pids;
  for (const ProcessSample& sample : snapshot.processes) pids.push_back(sample.pid);
  EXPECT_TRUE(std::is_sorted(pids.begin(), pids.end()));
  // In a sorted list duplicates are neighbours, so finding no equal pair means that no pid is
  // reported twice.
  EXPECT_EQ(std::adjacent_find(pids.begin(), pids.end()), pids.end());
}

std::vector<uint32_t> pidsOf(const Snapshot& snapshot) {
  std::vector<uint32_t> pids;
  for (const ProcessSample& sample : snapshot.processes) pids.push_back(sample.pid);
  return pids;
}

// Treemon (500) under init (1); a watched tree 10 -> {30, 11}, 11 -> 12; an unrelated 20 -> 21.
class SamplerTest : public ::testing::Test {
 protected:
  // Eight processes in all, which is the scanned count the tests expect whatever root they choose.
  SamplerTest() {
    addProcess(1, 0);
    addProcess(kOwnPid, 1);
    addProcess(10, 1);
    addProcess(30, 10);
    addProcess(11, 10);
    addProcess(12, 11);
    addProcess(20, 1);
    addProcess(21, 20);
  }

  // The returned reference is to the stored process, so a test can go on editing it before the
  // next pass. Adding a pid that exists already replaces its process with a new one instead of
  // editing it.
  FakeProcess& addProcess(uint32_t pid, uint32_t ppid, uint64_t startTimeSeconds = kStart) {
    FakeProcess process;
    process.ppid = ppid;
    process.name = "p" + std::to_string(pid);
    process.startTimeSeconds = startTimeSeconds;
    return source.addProcess(pid, process);
  }

  Snapshot collect(uint32_t rootPid, const ExternalProcessSet& externals = {}) {
    return sampler.collect(rootPid, externals);
  }

  FakeProcessSource source;
  ManualClock clock;
  // Must stay below source and clock: members are built in the order of their declaration, and the
  // sampler is built from those two.
  Sampler sampler{source, clock};
};

TEST_F(SamplerTest, ReportsTheTreeBelowTheRootSortedWithCountsAndTimes) {
  const Snapshot snapshot = collect(10);
  EXPECT_EQ(pidsOf(snapshot), (std::vector<uint32_t>{10, 11, 12, 30}));
  // Samples come in pid order, so index 1 is pid 11.
  EXPECT_EQ(snapshot.processes[1].ppid, 10U);
  EXPECT_EQ(snapshot.processes[1].name, "p11");
  EXPECT_EQ(snapshot.processes[1].startTimeMs, kStart * 1000);
  EXPECT_EQ(snapshot.sequence, 1U);
  EXPECT_EQ(snapshot.scannedProcessCount, 8U);
  EXPECT_EQ(snapshot.inaccessibleProcessCount, 0U);
  EXPECT_EQ(snapshot.sampledAtUnixMs, ManualClock::kStartUnixSeconds * 1000);
  EXPECT_TRUE(snapshot.externalProcesses.empty());
  expectInvariants(snapshot, 4);
}

TEST_F(SamplerTest, RootWithoutProcessSelectsOnlyMatchedExternalsAndTheirDescendants) {
  // Nothing holds 4242 or 77, so 20 is the only seed and brings its child 21 along. Without a
  // start time an external is matched by pid alone, and it is listed with the start that was
  // observed.
  const Snapshot snapshot = collect(4242, {{20, std::nullopt}, {77, std::nullopt}});
  EXPECT_EQ(pidsOf(snapshot), (std::vector<uint32_t>{20, 21}));
  ASSERT_EQ(snapshot.externalProcesses.size(), 1U);
  EXPECT_EQ(snapshot.externalProcesses[0], (ExternalProcess{20, kStart * 1000}));
  expectInvariants(snapshot, 2);

  // With neither a root nor externals the pass still scans the whole machine; it just selects
  // nothing.
  const Snapshot nothing = collect(4242);
  EXPECT_TRUE(nothing.processes.empty());
  EXPECT_EQ(nothing.inaccessibleProcessCount, 0U);
  EXPECT_EQ(nothing.scannedProcessCount, 8U);
}

TEST_F(SamplerTest, TreemonItselfIsReportedOnlyWhenSelected) {
  const Snapshot fromInit = collect(1);
  EXPECT_EQ(pidsOf(fromInit), (std::vector<uint32_t>{1, 10, 11, 12, 20, 21, 30, kOwnPid}));
  expectInvariants(fromInit, 8);
  const std::vector<uint32_t> tree = pidsOf(collect(10));
  EXPECT_EQ(std::count(tree.begin(), tree.end(), kOwnPid), 0);
}

TEST_F(SamplerTest, RefreshesAreSpacedTwoHundredMillisecondsAndThePauseIsNotCounted) {
  const struct {
    std::string_view name;
    int64_t advanceMs;  // before the next collect; negative sets the monotonic clock back
    std::chrono::milliseconds expectedPause;
  } cases[] = {
      {"right after the previous pass", 0, 200ms}, {"150 ms after", 150, 50ms},
      {"exactly 200 ms after", 200, 0ms},          {"long after", 5000, 0ms},
      {"monotonic clock set back", -1000, 200ms},
  };
  // Gives the first case a pass to be measured from. Each later case is measured from the pass of
  // the case before it, so 150 ms after that one leaves 200 - 150 = 50 ms to wait.
  collect(10);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.advanceMs >= 0) {
      clock.advanceMs(c.advanceMs);
    } else {
      // The previous pass now lies in the future. The expected pause is the full 200 ms, not the
      // 1200 ms that plain subtraction would give.
      clock.moveMonotonicMs(c.advanceMs);
    }
    // slept() is a running total, so the pause of one pass is the difference around it.
    const auto sleptBefore = clock.slept();
    const Snapshot snapshot = collect(10);
    EXPECT_EQ(clock.slept() - sleptBefore, c.expectedPause);
    // The manual clock stands still while the pass works, so the whole reported duration would be the pause.
    EXPECT_EQ(snapshot.collectionDurationMicros, 0U);
  }
}

TEST_F(SamplerTest, PrimeStartsTheSpacingAndSequenceNumbersCountEveryPass) {
  // Priming counts as a pass for the spacing but takes no sequence number: 120 ms later there are
  // 80 ms left to wait, and the first collect is still number 1.
  sampler.prime(10);
  clock.advanceMs(120);
  const auto sleptBefore = clock.slept();
  EXPECT_EQ(collect(10).sequence, 1U);
  EXPECT_EQ(clock.slept() - sleptBefore, 80ms);
  EXPECT_EQ(collect(10).sequence, 2U);
  // Priming for another root does not restart the numbering.
  sampler.prime(4242);
  EXPECT_EQ(collect(4242).sequence, 3U);
}

TEST_F(SamplerTest, CpuPercentCoversTheTimeSinceThePreviousPass) {
  sampler.prime(10);
  clock.advanceMs(1000);
  // The fake takes one refresh as one second, so the figure is 500 ms / 10 / 1 = 50 percent. The
  // 1000 ms on the clock keep the scenario consistent but do not enter that division.
  source.process(11).cpuTimeMs += 500;  // half a second of CPU
  const Snapshot snapshot = collect(10);
  ASSERT_EQ(pidsOf(snapshot)[1], 11U);
  EXPECT_NEAR(snapshot.processes[1].cpuPercent, 50.0F, 0.01F);
  EXPECT_EQ(snapshot.processes[1].cpuTimeMs, 500U);
  EXPECT_EQ(snapshot.processes[0].cpuPercent, 0.0F);
}

// Hands the pid to a new process right after the table's refresh, before the pass reads the process.
class ReusingSource final : public ProcessSource {
 public:
  ReusingSource(FakeProcessSource& inner, uint32_t pid) : inner_(inner), pid_(pid) {}
  KernelConstants constants() const override { return inner_.constants(); }
  TableRefresh refreshTable() override {
    const TableRefresh changes = inner_.refreshTable();
    // The inner table already lists the old process, so its reads no longer find that one behind
    // the pid. The parent is set again because reusePid starts from a default process.
    inner_.reusePid(pid_, kStart + 30).ppid = 10;
    return changes;
  }
  std::span<const TableEntry> table() const override { return inner_.table(); }
  void readStats(std::span<const uint32_t> pids, std::vector<ProcessStat>& stats) override {
    inner_.readStats(pids, stats);
  }
  void readDetails(std::span<const uint32_t> pids, std::vector<ProcessDetail>& details) override {
    inner_.readDetails(pids, details);
  }
  bool listProcesses(std::vector<ListedProcess>& processes) override { return inner_.listProcesses(processes); }

 private:
  FakeProcessSource& inner_;
  uint32_t pid_;
};

TEST_F(SamplerTest, AProcessUnreadableForWantOfDescriptorsIsInaccessibleNotGone) {
  // This pass must come first: the fake keeps a starved process in its table only if an earlier
  // refresh put it there.
  collect(10);
  source.failForWantOfDescriptors(11, true);
  const Snapshot snapshot = collect(10);
  EXPECT_EQ(pidsOf(snapshot), (std::vector<uint32_t>{10, 12, 30})) << "its child is still reached through it";
  EXPECT_EQ(snapshot.inaccessibleProcessCount, 1U);
  EXPECT_EQ(snapshot.scannedProcessCount, 8U) << "still counted among the machine's processes";
  expectInvariants(snapshot, 4);
  source.failForWantOfDescriptors(11, false);
  EXPECT_EQ(pidsOf(collect(10)), (std::vector<uint32_t>{10, 11, 12, 30}));
}

TEST_F(SamplerTest, ReusesTheTextsOfAnUnchangedProcessAndRebuildsWhatChanged) {
  const std::string tail(40, 'x');
  // Returns a copy, because the snapshots passed in are temporaries that end with the calling
  // statement.
  const auto sampleOf = [](const Snapshot& snapshot, uint32_t pid) {
    for (const ProcessSample& sample : snapshot.processes) {
      if (sample.pid == pid) return sample;
    }
    ADD_FAILURE() << "no sample of " << pid;
    return ProcessSample{};
  };
  source.process(11).arguments = {"worker", tail};
  const ProcessSample first = sampleOf(collect(10), 11);
  const ProcessSample same = sampleOf(collect(10), 11);
  EXPECT_TRUE(same.command.sharesBufferWith(first.command)) << "the same bytes: the same text";

  // Rewritten in place: the same length, one byte changed.
  source.process(11).arguments = {"worker", tail.substr(1) + "y"};
  const ProcessSample rewritten = sampleOf(collect(10), 11);
  EXPECT_EQ(rewritten.command, "worker " + tail.substr(1) + "y");

  // Only the state changes here, so a sampler that reused the whole sample because the command
  // line is the same would still report the old status.
  source.process(11).state = ProcessState{ProcessStateKind::Run};
  EXPECT_EQ(sampleOf(collect(10), 11).status, "Run");

  // A new process with the same pid, name and command line: its texts are its own.
  FakeProcess& reused = source.reusePid(11, kStart + 1);
  reused.ppid = 10;
  reused.name = "p11";
  reused.arguments = {"worker", tail.substr(1) + "y"};
  const ProcessSample newcomer = sampleOf(collect(10), 11);
  EXPECT_EQ(newcomer.command, rewritten.command);
  EXPECT_FALSE(newcomer.command.sharesBufferWith(rewritten.command));
  // The fresh process has the default state; the "Run" of its predecessor must not stick to the
  // pid.
  EXPECT_EQ(newcomer.status, "Sleep");
}

TEST_F(SamplerTest, PidTakenOverBetweenTheRefreshAndTheReadsIsInaccessible) {
  // A sampler of its own, since the fixture's one reads the plain source. The table still shows
  // the old 11, so it is selected and 12 is reached through it, but reading 11 fails and it counts
  // as inaccessible.
  ReusingSource reusing(source, 11);
  Sampler reusingSampler(reusing, clock);
  const Snapshot snapshot = reusingSampler.collect(10, {});
  EXPECT_EQ(pidsOf(snapshot), (std::vector<uint32_t>{10, 12, 30}));
  EXPECT_EQ(snapshot.inaccessibleProcessCount, 1U);
  expectInvariants(snapshot, 4);
}

// In a pid namespace whose /proc is not its own, treemon cannot see itself; that must not hide anything else.
TEST_F(SamplerTest, ReportsTheTreeWhenTreemonItselfIsMissing) {
  source.removeProcess(kOwnPid);
  const Snapshot snapshot = collect(10);
  EXPECT_EQ(pidsOf(snapshot), (std::vector<uint32_t>{10, 11, 12, 30}));
  EXPECT_EQ(snapshot.inaccessibleProcessCount, 0U);
  expectInvariants(snapshot, 4);
}

TEST_F(SamplerTest, APidReusedBetweenPassesIsANewProcess) {
  source.process(11).cpuTimeMs = 5000;
  sampler.prime(10);
  clock.advanceMs(1000);
  // 11 exits and a new process takes its pid under the same parent: a fresh sample, no CPU carried over.
  FakeProcess& newcomer = source.reusePid(11, kStart + 40);
  newcomer.ppid = 10;
  newcomer.name = "newcomer";
  newcomer.cpuTimeMs = 200;
  const Snapshot snapshot = collect(10);
  // 12 is missing because it started at kStart, 40 seconds before the new 11, and a child older
  // than its parent is not followed.
  ASSERT_EQ(pidsOf(snapshot), (std::vector<uint32_t>{10, 11, 30}));
  EXPECT_EQ(snapshot.processes[1].name, "newcomer");
  EXPECT_EQ(snapshot.processes[1].startTimeMs, (kStart + 40) * 1000);
  EXPECT_EQ(snapshot.processes[1].cpuPercent, 0.0F);
  EXPECT_EQ(snapshot.processes[1].cpuTimeMs, 200U);
}

TEST_F(SamplerTest, TheRootKeepsTheIdentityItWasBoundTo) {
  const struct {
    std::string_view name;
    bool isRootAliveAtPrime;
    std::optional<uint64_t> reusedAfterSeconds;  // the pid taken by a process this much later
    std::vector<uint32_t> expected;              // after the change
  } cases[] = {
      {"root alive throughout", true, std::nullopt, {10, 11, 12, 30}},
      {"root exits, its pid is taken: the newcomer's tree is not the root's", true, 60, {}},
      {"root's pid taken within the same second", true, 0, {}},
      {"no process held the pid at configure: a later one is not the root", false, std::nullopt, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own machine, clock and sampler, so no binding carries over from the case
    // before.
    FakeProcessSource machine;
    ManualClock passClock;
    const auto add = [&](uint32_t pid, uint32_t ppid, uint64_t start) -> FakeProcess& {
      return machine.addProcess(pid, FakeProcess{.ppid = ppid, .startTimeSeconds = start});
    };
    add(1, 0, kStart);
    if (c.isRootAliveAtPrime) add(10, 1, kStart);
    Sampler rootSampler(machine, passClock);
    // Binds the root to whatever holds pid 10 now, or to no process at all if the pid is free.
    rootSampler.prime(10);
    if (!c.isRootAliveAtPrime) {
      EXPECT_TRUE(rootSampler.collect(10, {}).processes.empty());
      // The process arrives only after the binding was made, so it must not become the root
      // although it has the right pid.
      add(10, 1, kStart + 5);
    }
    // Started after either possible root, so the children are never left out for being older than
    // their parent.
    for (const uint32_t child : {11U, 30U}) add(child, 10, kStart + 10);
    add(12, 11, kStart + 10);
    if (c.reusedAfterSeconds) {
      // The same parent, the same children below it; only the start of the process holding 10 is new.
      const uint64_t start = (c.isRootAliveAtPrime ? kStart : kStart + 5) + *c.reusedAfterSeconds;
      // The one extra tick is what tells the two processes apart when the pid is taken within the
      // same second. The children are then moved to ten seconds after the new start, so that an
      // empty result can only come from the root's identity.
      add(10, 1, start).startTicksIntoSecond = 1;
      for (const uint32_t pid : {11U, 12U, 30U}) machine.process(pid).startTimeSeconds = start + 10;
    }
    const Snapshot snapshot = rootSampler.collect(10, {});
    EXPECT_EQ(pidsOf(snapshot), c.expected);
    EXPECT_EQ(snapshot.inaccessibleProcessCount, 0U);
  }
}

TEST_F(SamplerTest, ConfigureBindsTheRootAfresh) {
  sampler.prime(10);
  source.reusePid(10, kStart + 60).ppid = 1;
  clock.advanceMs(1000);
  EXPECT_TRUE(collect(10).processes.empty()) << "another process now holds the root's pid";
  // Priming again drops the old binding and takes the present holder of the pid.
  sampler.prime(10);
  // The old root's children started before the new root, so they are not its children.
  EXPECT_EQ(pidsOf(collect(10)), (std::vector<uint32_t>{10}))
      << "the host configured it again: whatever holds the pid now is the root";
}

TEST_F(SamplerTest, ExternalProcessesStillCountWhenTheRootIsNotTheBoundOne) {
  sampler.prime(10);
  // The bound root is gone and its pid belongs to another process, so 10 contributes nothing,
  // while 20 is a seed in its own right.
  source.reusePid(10, kStart + 60).ppid = 1;
  const Snapshot snapshot = collect(10, {{20, std::nullopt}});
  EXPECT_EQ(pidsOf(snapshot), (std::vector<uint32_t>{20, 21}));
}

TEST_F(SamplerTest, UnreadableOrVanishingSelectedProcessesAreCountedNotReported) {
  source.hide(12);
  source.vanishAfterRefresh(30);
  const Snapshot snapshot = collect(10);
  // 12 cannot be read at all, so it is not in the table and is never selected; 30 vanished before it was read.
  EXPECT_EQ(pidsOf(snapshot), (std::vector<uint32_t>{10, 11}));
  EXPECT_EQ(snapshot.inaccessibleProcessCount, 1U);
  // Three were selected: 10, 11 and 30. 12 is in neither count, because it was never in the table.
  expectInvariants(snapshot, 3);
}

TEST_F(SamplerTest, AMachineThatCannotBeListedGivesAnEmptyPass) {
  collect(10);
  source.failListing(true);
  const Snapshot snapshot = collect(10, {{20, std::nullopt}});
  EXPECT_EQ(snapshot.scannedProcessCount, 0U);
  EXPECT_TRUE(snapshot.processes.empty());
  EXPECT_TRUE(snapshot.externalProcesses.empty());
  EXPECT_EQ(snapshot.inaccessibleProcessCount, 0U);
  // A pass that could not list the machine still takes a sequence number.
  EXPECT_EQ(snapshot.sequence, 2U);
}

}  // namespace
}  // namespace treemon
