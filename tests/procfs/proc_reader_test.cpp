#include "sampling/proc_read_policy.h"

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <string_view>
#include <vector>

#include "sampling/scripted_kernel.h"
#include "support/manual_clock.h"

namespace treemon {
namespace {

using Pids = std::vector<uint32_t>;

// The policy over a scripted kernel, driven as a view drives it: a pass lists the pids and reads each one's stat.
struct PolicyHarness {
  ScriptedKernel kernel;
  ManualClock clock;
  ProcReadPolicy policy{kernel, clock};
  bool didReadDirectory = false;

  Pids list() {
    clock.advanceMs(250);
    const size_t before = kernel.directoryReads;
    Pids pids;
    EXPECT_TRUE(policy.listPids(pids));
    didReadDirectory = kernel.directoryReads != before;
    return pids;
  }
  bool readsStat(uint32_t pid) {
    std::array<char, 512> buffer{};
    return policy.readFile(pid, ProcessFile::Stat, buffer).has_value();
  }
  // The pids whose stat a pass read.
  Pids pass() { return readAll(list()); }
  Pids readAll(const Pids& listed) {
    Pids read;
    for (const uint32_t pid : listed) {
      if (readsStat(pid)) read.push_back(pid);
    }
    return read;
  }
  void passes(int count) {
    for (int i = 0; i < count; ++i) pass();
  }
  void spawn(std::initializer_list<uint32_t> pids) {
    for (const uint32_t pid : pids) kernel.spawn(pid);
  }
};

// Each script ends with the pass under test; the row says what it must read and whether it must have read /proc.
// Three passes on a quiet machine are what it takes before a listing is reused: the first after a task, and the one
// after it, always read /proc.
TEST(ProcReadPolicy, ListsExactlyWhatTheKernelShows) {
  const struct {
    std::string_view name;
    std::function<Pids(PolicyHarness&)> script;
    Pids expected;
    bool readsDirectory;
  } cases[] = {
      {"a quiet machine: the listing is reused",
       [](PolicyHarness& h) {
         h.spawn({1, 2, 3});
         h.passes(3);
         return h.pass();
       },
       {1, 2, 3}, false},
      {"a process exited since the latest listing: reused without it",
       [](PolicyHarness& h) {
         h.spawn({1, 2, 3});
         h.passes(3);
         h.kernel.exit(2);
         h.pass();
         return h.pass();
       },
       {1, 3}, false},
      {"a process gone between its listing and its read: dropped then, and from the reused listing after",
       [](PolicyHarness& h) {
         h.spawn({1, 2, 3});
         h.passes(3);
         const Pids listed = h.list();
         h.kernel.exit(2);
         EXPECT_EQ(h.readAll(listed), (Pids{1, 3}));
         return h.pass();
       },
       {1, 3}, false},
      {"a fresh listing asked for reads /proc on a quiet machine too",
       [](PolicyHarness& h) {
         h.spawn({1, 2});
         h.passes(3);
         h.policy.requireFreshListing();
         return h.pass();
       },
       {1, 2}, true},
      {"a new task: the next two listings read /proc",
       [](PolicyHarness& h) {
         h.spawn({1, 2, 3});
         h.passes(3);
         h.spawn({4});
         EXPECT_EQ(h.pass(), (Pids{1, 2, 3, 4}));
         EXPECT_TRUE(h.didReadDirectory);
         return h.pass();
       },
       {1, 2, 3, 4}, true},
      {"a stat read failing for want of memory says nothing: kept, and /proc read next",
       [](PolicyHarness& h) {
         h.spawn({1, 2, 3});
         h.passes(3);
         h.kernel.failNextStatRead(2, ENOMEM);
         h.kernel.failNextStatOpen(2, ENOMEM);
         EXPECT_EQ(h.pass(), (Pids{1, 3}));
         return h.pass();
       },
       {1, 2, 3}, true},
      {"a count seen before its task: the listing after a moved count reads /proc again",
       [](PolicyHarness& h) {
         h.spawn({1, 2, 3});
         h.passes(3);
         h.kernel.spawnSeenLate(9);
         EXPECT_EQ(h.pass(), (Pids{1, 2, 3}));
         return h.pass();
       },
       {1, 2, 3, 9}, true},
      {"a count that never moves is not trusted",
       [](PolicyHarness& h) {
         h.kernel.forkCountMode = ScriptedKernel::ForkCount::Static;
         h.spawn({1, 2, 3});
         h.passes(3);
         h.spawn({4});
         return h.pass();
       },
       {1, 2, 3, 4}, true},
      {"a count of 0 is not trusted",
       [](PolicyHarness& h) {
         h.kernel.forkCountMode = ScriptedKernel::ForkCount::Zero;
         h.spawn({1, 2});
         h.passes(3);
         h.spawn({4});
         return h.pass();
       },
       {1, 2, 4}, true},
      {"no processes line",
       [](PolicyHarness& h) {
         h.kernel.forkCountMode = ScriptedKernel::ForkCount::Missing;
         h.spawn({1});
         h.passes(3);
         h.spawn({4});
         return h.pass();
       },
       {1, 4}, true},
      {"an unreadable /proc/stat",
       [](PolicyHarness& h) {
         h.kernel.forkCountMode = ScriptedKernel::ForkCount::Unreadable;
         h.spawn({1});
         h.passes(3);
         h.spawn({4});
         return h.pass();
       },
       {1, 4}, true},
      {"a count that stops moving: a listing at most two seconds old finds the task, and reuse ends",
       [](PolicyHarness& h) {
         h.spawn({1, 2});
         h.passes(3);
         h.kernel.forkCountMode = ScriptedKernel::ForkCount::Static;
         h.spawn({4});
         EXPECT_EQ(h.pass(), (Pids{1, 2})) << "the count proves nothing new yet";
         h.clock.advanceMs(2000);
         EXPECT_EQ(h.pass(), (Pids{1, 2, 4}));
         h.spawn({5});
         return h.pass();
       },
       {1, 2, 4, 5}, true},
      {"/proc remounted with hidepid: read at once, and a process coming into view is listed",
       [](PolicyHarness& h) {
         h.spawn({1, 2, 7});
         h.kernel.hideFromListing(7);
         h.passes(3);
         h.kernel.remount(ScriptedKernel::kHidingProcMount);
         EXPECT_EQ(h.pass(), (Pids{1, 2}));
         EXPECT_TRUE(h.didReadDirectory);
         h.kernel.showInListing(7);
         return h.pass();
       },
       {1, 2, 7}, true},
      {"/proc mounted without hidepid again: reused once the count has stood still",
       [](PolicyHarness& h) {
         h.kernel.mountTable = ScriptedKernel::kHidingProcMount;
         h.spawn({1, 2});
         h.passes(3);
         h.kernel.remount(ScriptedKernel::kPlainProcMount);
         h.passes(2);
         return h.pass();
       },
       {1, 2}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PolicyHarness harness;
    EXPECT_EQ(c.script(harness), c.expected);
    EXPECT_EQ(harness.didReadDirectory, c.readsDirectory);
  }
}

TEST(ProcReadPolicy, ProbesTheCountOnceWithATaskOfItsOwn) {
  PolicyHarness harness;
  harness.spawn({1});
  harness.passes(5);
  EXPECT_EQ(harness.kernel.tasksMade, 1U);
}

TEST(ProcReadPolicy, StopsReadingTheCountOnABusyMachineForAWhile) {
  PolicyHarness harness;
  harness.spawn({1});
  uint32_t next = 100;
  const auto busyPass = [&] {
    harness.kernel.spawn(next++);
    harness.pass();
  };
  for (size_t i = 0; i < ListingReuse::kBusyStreak + 1; ++i) busyPass();
  const size_t readsAfterStreak = harness.kernel.kernelStatReads;
  for (size_t i = 1; i < ListingReuse::kFirstPauseListings; ++i) busyPass();
  EXPECT_EQ(harness.kernel.kernelStatReads, readsAfterStreak) << "paused";
  for (size_t i = 0; i < 2; ++i) busyPass();
  EXPECT_GT(harness.kernel.kernelStatReads, readsAfterStreak) << "read again after the pause";

  // A quiet machine after the pause is reused again.
  harness.passes(3);
  const Pids listed = harness.pass();
  EXPECT_EQ(listed.size(), 1 + next - 100);
  EXPECT_EQ(listed.back(), next - 1);
  EXPECT_FALSE(harness.didReadDirectory);
}

TEST(ProcReadPolicy, OutOfDescriptorsGivesTheHeldOnesUpAndHoldsHalfAsMany) {
  PolicyHarness harness;
  Pids all;
  for (uint32_t pid = 1; pid <= 20; ++pid) {
    harness.kernel.spawn(pid);
    all.push_back(pid);
  }
  harness.kernel.openLimit = 10;
  EXPECT_EQ(harness.pass(), all) << "a failed open costs no read";
  EXPECT_LE(harness.kernel.openDescriptorCount(), 5U);
  harness.passes(3);
  EXPECT_EQ(harness.pass(), all);
  EXPECT_LE(harness.kernel.openDescriptorCount(), 5U);
}

// Detail files opened afresh, with their witness: the detail descriptor is closed before the witness stat is opened.
TEST(ProcReadPolicy, ReadsEveryFileWithOneDescriptorToSpare) {
  PolicyHarness harness;
  harness.spawn({1, 2});
  harness.kernel.descriptorLimitValue = ProcReadPolicy::kDescriptorReserve;  // holds nothing
  harness.kernel.openLimit = 1;
  for (int pass = 0; pass < 2; ++pass) {
    EXPECT_EQ(harness.pass(), (Pids{1, 2}));
    std::array<char, 512> buffer{};
    for (const ProcessFile file : {ProcessFile::Statm, ProcessFile::Io, ProcessFile::Cmdline}) {
      EXPECT_TRUE(harness.policy.readFile(2, file, buffer).has_value()) << static_cast<int>(file);
    }
  }
  EXPECT_EQ(harness.kernel.openDescriptorCount(), 0U);
}

// Detail files opened afresh need a witness read after the open. Deferred, they are proved at the end: all at once
// by a fork count that stood still, else once per process however many of its files were opened.
TEST(ProcReadPolicy, ProvesDeferredDetailReadsAtTheEnd) {
  using Change = std::function<void(ScriptedKernel&, uint32_t pid)>;
  const Change nothing = [](ScriptedKernel&, uint32_t) {};
  const Change taskBeforeTwo = [](ScriptedKernel& kernel, uint32_t pid) {
    if (pid == 2) kernel.spawn(9);
  };
  const Change twoTakenOver = [](ScriptedKernel& kernel, uint32_t pid) {
    if (pid != 2) return;
    kernel.exit(2);
    kernel.spawn(2);  // the detail files of pid 2 now open for the newer process
  };
  const struct {
    std::string_view name;
    bool defers;
    bool holdsStat;  // else descriptors ran out before the count or any stat could be held
    ScriptedKernel::ForkCount forkCount;
    Change beforeDetailOf;
    size_t witnessReads;
    Pids refuted;
  } cases[] = {
      {"a still count proves every read at once", true, true, ScriptedKernel::ForkCount::Live, nothing, 0, {}},
      {"a task made amid the reads: one witness per process", true, true, ScriptedKernel::ForkCount::Live,
       taskBeforeTwo, 3, {}},
      {"a pid taken over amid the reads is refuted", true, true, ScriptedKernel::ForkCount::Live, twoTakenOver, 3,
       {2}},
      {"a count never seen to move proves nothing", true, true, ScriptedKernel::ForkCount::Static, nothing, 3, {}},
      {"nothing held: the start ticks witness each process once", true, false, ScriptedKernel::ForkCount::Live,
       twoTakenOver, 3, {2}},
      {"not deferred: a witness after every file", false, true, ScriptedKernel::ForkCount::Live, nothing, 9, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PolicyHarness harness;
    harness.kernel.forkCountMode = c.forkCount;
    // Room for /proc/stat, the mount table and the three stats, so every detail file is opened afresh.
    harness.kernel.descriptorLimitValue = ProcReadPolicy::kDescriptorReserve + (c.holdsStat ? 5 : 0);
    harness.spawn({1, 2, 3});
    harness.passes(3);
    ASSERT_EQ(harness.pass(), (Pids{1, 2, 3}));
    const size_t statReadsBefore = harness.kernel.processStatReads;
    if (c.defers) harness.policy.startDeferredReads();
    std::array<char, 512> buffer{};
    for (const uint32_t pid : {1U, 2U, 3U}) {
      c.beforeDetailOf(harness.kernel, pid);
      for (const ProcessFile file : {ProcessFile::Statm, ProcessFile::Io, ProcessFile::Cmdline}) {
        const bool isRead = harness.policy.readFile(pid, file, buffer).has_value();
        EXPECT_EQ(isRead, c.defers || c.refuted.empty()) << pid << " " << static_cast<int>(file);
      }
    }
    Pids refuted{99};
    if (c.defers) harness.policy.finishDeferredReads(refuted);
    EXPECT_EQ(refuted, c.defers ? c.refuted : Pids{99});
    EXPECT_EQ(harness.kernel.processStatReads - statReadsBefore, c.witnessReads);
  }
}

TEST(ProcReadPolicy, AReadWithoutADescriptorSaysNothingOfTheProcess) {
  PolicyHarness harness;
  harness.spawn({1});
  harness.kernel.descriptorLimitValue = ProcReadPolicy::kDescriptorReserve;
  harness.kernel.openLimit = 0;
  EXPECT_EQ(harness.pass(), Pids{});
  EXPECT_FALSE(harness.policy.isLatestFailureFinal());
  harness.kernel.openLimit = 1;
  harness.kernel.exit(1);
  harness.kernel.spawn(2);
  harness.list();
  EXPECT_FALSE(harness.readsStat(1));
  EXPECT_TRUE(harness.policy.isLatestFailureFinal()) << "an exit is final";
}

TEST(ProcReadPolicy, ABoundPidAnswersForItsProcessUntilTheNextListing) {
  PolicyHarness harness;
  harness.spawn({1, 2});
  harness.passes(3);
  const Pids listed = harness.list();
  ASSERT_TRUE(harness.readsStat(2));
  harness.kernel.exit(2);
  harness.kernel.spawn(2);  // a newer process takes the pid
  EXPECT_FALSE(harness.readsStat(2)) << "the bound process is gone";
  EXPECT_EQ(harness.pass(), (Pids{1, 2})) << "the new listing binds the newer process";
}

TEST(ProcReadPolicy, GivesBackTheDetailFilesOfGoneAndNoLongerWatchedProcesses) {
  PolicyHarness harness;
  harness.spawn({1, 2});
  std::array<char, 512> buffer{};
  const auto readDetail = [&](uint32_t pid) {
    for (const ProcessFile file : {ProcessFile::Stat, ProcessFile::Statm, ProcessFile::Io, ProcessFile::Cmdline}) {
      EXPECT_TRUE(harness.policy.readFile(pid, file, buffer).has_value());
    }
  };
  harness.list();
  readDetail(1);
  readDetail(2);
  ASSERT_EQ(harness.policy.heldDescriptorCount(), 8U) << "stat, statm, io and cmdline of each";

  harness.kernel.exit(2);
  harness.list();
  EXPECT_FALSE(harness.readsStat(2));
  EXPECT_EQ(harness.policy.heldDescriptorCount(), 4U) << "the exited process's four are closed, the watched one's kept";
  harness.policy.releaseUnreadDetailFiles();
  EXPECT_EQ(harness.policy.heldDescriptorCount(), 4U) << "read since the previous release";
  harness.list();
  harness.list();
  EXPECT_EQ(harness.policy.heldDescriptorCount(), 4U) << "a listing alone (a process table query) gives nothing back";
  harness.policy.releaseUnreadDetailFiles();
  EXPECT_EQ(harness.policy.heldDescriptorCount(), 1U) << "no detail read since the release before: only stat stays";
  readDetail(1);
  EXPECT_EQ(harness.policy.heldDescriptorCount(), 4U);
}

}  // namespace
}  // namespace treemon
