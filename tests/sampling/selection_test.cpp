/*
 * Checks selectProcesses on hand-written process tables, without a sampler or a source. Each call
 * gets the table, the root and the externals, and fills a result with the externals that matched
 * and the pids selected, which are those seeds and their descendants. The scratch carries state
 * from one call to the next, including which process an external was matched to. Tests of a single
 * pass therefore go through selectFrom with a new scratch, and tests of several passes hold on to
 * one.
 */
#include "sampling/selection.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <string_view>
#include <vector>

namespace treemon {
namespace {

// Stands for a start time at the top of its range. Two records built with it have equal starts, so
// the child is not older than its parent.
constexpr uint64_t kMaxU64 = std::numeric_limits<uint64_t>::max();

// Uses 100 ticks to the second: start 100 with 5 ticks gives startTicks 10005 and startTimeSeconds
// 100. Records can thus differ in ticks while sharing a second, which the binding tests rely on. A
// missing parent is stored as 0.
TableEntry record(uint32_t pid, std::optional<uint32_t> parent, uint64_t startTime, uint64_t ticksIntoSecond = 0) {
  return TableEntry{.pid = pid,
                    .ppid = parent.value_or(0),
                    .startTicks = startTime * 100 + ticksIntoSecond,
                    .startTimeSeconds = startTime};
}

// A machine whose processes all started in second 100 unless said otherwise:
//   1 -> 10 -> 11, 1 -> 20; 60 names the absent 61 as parent, 62 is 60's child.
const std::vector<TableEntry> kMachine = {
    record(1, std::nullopt, 100), record(10, 1, 100),  record(11, 10, 100),
    record(20, 1, 100),           record(60, 61, 100), record(62, 60, 100),
};

// Starts with an empty scratch, so no earlier match can influence the answer.
SelectionResult selectFrom(const std::vector<TableEntry>& records, RootProcess root,
                           const ExternalProcessSet& externals = {}) {
  SelectionScratch scratch;
  SelectionResult result;
  selectProcesses(records, root, externals, scratch, result);
  return result;
}

TEST(SelectProcesses, MatchesExternalsAndWalksTheTrees) {
  // Host start times are in milliseconds and records hold whole seconds, so a process of second
  // 100 matches 100'000 to 100'999 and is listed as 100'000. The loop cases also check that the
  // walk ends: with 5 -> 6 -> 7 -> 5 each pid must be taken once and not visited again.
  const struct {
    std::string_view name;
    std::vector<TableEntry> records;
    uint32_t rootPid;
    ExternalProcessSet externals;
    std::vector<ExternalProcess> matched;
    std::vector<uint32_t> selected;  // ascending
  } cases[] = {
      {"root tree", kMachine, 1, {}, {}, {1, 10, 11, 20}},
      {"subtree root", kMachine, 10, {}, {}, {10, 11}},
      {"dead root and no externals select nothing", kMachine, 999, {}, {}, {}},
      {"dead root selects the matched externals and their descendants",
       kMachine,
       999,
       {{10, std::nullopt}},
       {{10, 100'000}},
       {10, 11}},
      {"external without start time is listed with the observed start",
       kMachine,
       999,
       {{20, std::nullopt}},
       {{20, 100'000}},
       {20}},
      {"start at the first ms of the second matches", kMachine, 999, {{20, 100'000}}, {{20, 100'000}}, {20}},
      {"start at the last ms of the second matches, listed as observed",
       kMachine,
       999,
       {{20, 100'999}},
       {{20, 100'000}},
       {20}},
      {"one second late matches nothing", kMachine, 999, {{20, 101'000}}, {}, {}},
      {"one ms early matches nothing", kMachine, 999, {{20, 99'999}}, {}, {}},
      {"unmatched external in the root's tree is still selected through it",
       kMachine,
       1,
       {{10, 101'000}},
       {},
       {1, 10, 11, 20}},
      {"external in the root's tree is listed and selected once",
       kMachine,
       1,
       {{10, std::nullopt}},
       {{10, 100'000}},
       {1, 10, 11, 20}},
      {"external that is the root is listed and selected once",
       kMachine,
       1,
       {{1, 100'000}},
       {{1, 100'000}},
       {1, 10, 11, 20}},
      {"external without a live process is not listed",
       kMachine,
       1,
       {{500, std::nullopt}, {501, 7'000}},
       {},
       {1, 10, 11, 20}},
      {"several externals are listed in pid order",
       kMachine,
       999,
       {{20, std::nullopt}, {10, 100'500}},
       {{10, 100'000}, {20, 100'000}},
       {10, 11, 20}},
      {"process whose parent has no record is not reached from the root", kMachine, 1, {}, {}, {1, 10, 11, 20}},
      {"process whose parent has no record is reached as a seed, with its children",
       kMachine,
       1,
       {{60, std::nullopt}},
       {{60, 100'000}},
       {1, 10, 11, 20, 60, 62}},
      {"root 0 is not a process even though parentless entries file under 0", kMachine, 0, {}, {}, {}},
      {"a process that is its own parent", {record(5, 5, 100), record(6, 5, 100)}, 5, {}, {}, {5, 6}},
      {"a loop of parent links", {record(5, 7, 100), record(6, 5, 100), record(7, 6, 100)}, 6, {}, {}, {5, 6, 7}},
      {"a loop entered from two seeds",
       {record(5, 6, 100), record(6, 5, 100)},
       5,
       {{6, std::nullopt}},
       {{6, 100'000}},
       {5, 6}},
      {"a child older than its parent is not followed, nor anything below it",
       {record(1, std::nullopt, 200), record(2, 1, 199), record(3, 2, 300), record(4, 1, 200)},
       1,
       {},
       {},
       {1, 4}},
      {"a child older than its parent is still selected as a seed",
       {record(1, std::nullopt, 200), record(2, 1, 199), record(3, 2, 300)},
       1,
       {{2, std::nullopt}},
       {{2, 199'000}},
       {1, 2, 3}},
      {"a child of the same second is followed", {record(1, std::nullopt, 200), record(2, 1, 200)}, 1, {}, {}, {1, 2}},
      {"saturated start times still follow",
       {record(1, std::nullopt, kMaxU64), record(2, 1, kMaxU64)},
       1,
       {},
       {},
       {1, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The root is given by pid alone and left unbound, so any process holding that pid counts as
    // the root.
    const SelectionResult result = selectFrom(c.records, RootProcess{.pid = c.rootPid}, c.externals);
    EXPECT_EQ(result.matched, c.matched);
    EXPECT_EQ(result.selected, c.selected) << "ascending, each pid once";
  }
}

TEST(SelectProcesses, ABoundRootCountsOnlyWhileTheSameProcessHoldsItsPid) {
  // The start of pid 10 in kMachine: second 100 at 100 ticks each, 10000 ticks. The cases one tick
  // off show that the binding compares ticks, since 9999 and 10001 must both fail.
  constexpr uint64_t kRootTicks = 100 * 100;
  const struct {
    std::string_view name;
    RootProcess root;
    std::vector<uint32_t> selected;
  } cases[] = {
      {"not bound yet", {.pid = 10}, {10, 11}},
      {"bound to the live process", {.pid = 10, .isBound = true, .startTicks = kRootTicks}, {10, 11}},
      {"bound to an earlier process of the same second",
       {.pid = 10, .isBound = true, .startTicks = kRootTicks - 1},
       {}},
      {"bound to a later process", {.pid = 10, .isBound = true, .startTicks = kRootTicks + 1}, {}},
      {"no process held the pid when it was bound", {.pid = 10, .isBound = true}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(selectFrom(kMachine, c.root).selected, c.selected);
  }
  // Start tick 1 belongs to no record, so the root is bound but absent and only the external can
  // select anything.
  const SelectionResult external =
      selectFrom(kMachine, RootProcess{.pid = 10, .isBound = true, .startTicks = 1}, {{20, std::nullopt}});
  EXPECT_EQ(external.selected, (std::vector<uint32_t>{20})) << "externals are selected whatever the root";
}

// The tables go from six records to two and back to six, so children remembered from an earlier
// table would show up as extra pids or as missing ones.
TEST(SelectProcesses, ReusedScratchGivesTheSameAnswerForAnotherMachine) {
  SelectionScratch scratch;
  SelectionResult result;
  selectProcesses(kMachine, RootProcess{.pid = 1}, {}, scratch, result);
  const std::vector<TableEntry> smaller = {record(3, std::nullopt, 100), record(4, 3, 100)};
  selectProcesses(smaller, RootProcess{.pid = 3}, {}, scratch, result);
  EXPECT_EQ(result.selected, (std::vector<uint32_t>{3, 4}));
  selectProcesses(kMachine, RootProcess{.pid = 10}, {}, scratch, result);
  EXPECT_EQ(result.selected, (std::vector<uint32_t>{10, 11}));
  // As many records as before, one of them with a new parent: the children by parent must follow.
  std::vector<TableEntry> moved = kMachine;
  // Index 2 is pid 11, which moves from parent 10 to parent 20. The number of records stays at
  // six, so it cannot serve as the sign that the table changed.
  moved[2].ppid = 20;
  selectProcesses(moved, RootProcess{.pid = 20}, {}, scratch, result);
  EXPECT_EQ(result.selected, (std::vector<uint32_t>{11, 20}));
  // The old parent must have lost the child as well as the new one gained it.
  selectProcesses(moved, RootProcess{.pid = 10}, {}, scratch, result);
  EXPECT_EQ(result.selected, (std::vector<uint32_t>{10}));
}

// A host names an external by the start time a snapshot showed it, which is whole seconds: a process that takes the
// pid within the same second must not be taken for it, once the first one has been matched.
TEST(SelectProcesses, AMatchedExternalStaysBoundToTheProcessItMatched) {
  // The two holders of pid 20 start at ticks 10005 and 10060, both in second 100, so only the
  // ticks tell them apart. Their child 21 starts at tick 10000, before either of them, and is
  // still expected below them: for parent and child the whole second decides.
  const std::vector<TableEntry> original = {record(1, std::nullopt, 100), record(20, 1, 100, 5), record(21, 20, 100)};
  const std::vector<TableEntry> intruder = {record(1, std::nullopt, 100), record(20, 1, 100, 60), record(21, 20, 100)};
  const struct {
    std::string_view name;
    // The start named at the first pass. The binding holds while the host goes on naming the same
    // second, so 100'000 followed by 100'999 is the same request, but 100'000 followed by no start
    // at all is a new one.
    std::optional<uint64_t> wantedMs;
    bool isMatchedFirst;       // the original held the pid at the first pass
    ExternalProcessSet later;  // what the host names at the second pass, when the intruder holds the pid
    std::vector<uint32_t> selected;
  } cases[] = {
      {"named with its start: the intruder of the same second is not it", 100'000, true, {{20, 100'000}}, {}},
      {"named by pid alone: the intruder is not it either", std::nullopt, true, {{20, std::nullopt}}, {}},
      {"named again within the same second: still bound", 100'000, true, {{20, 100'999}}, {}},
      {"never matched before: the intruder matches by its second", 100'000, false, {{20, 100'000}}, {20, 21}},
      {"named anew with another start: bound afresh", 100'000, true, {{20, std::nullopt}}, {20, 21}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Shared by the two passes below and new for each case, because the match made in the first
    // pass is remembered here.
    SelectionScratch scratch;
    SelectionResult result;
    // Without a process at pid 20 the first pass matches nothing, so there is no binding to hold
    // against the intruder later.
    const std::vector<TableEntry> firstMachine =
        c.isMatchedFirst ? original : std::vector<TableEntry>{record(1, std::nullopt, 100)};
    // Pid 999 is in neither table, which leaves the external as the only possible seed.
    selectProcesses(firstMachine, RootProcess{.pid = 999}, {{20, c.wantedMs}}, scratch, result);
    selectProcesses(intruder, RootProcess{.pid = 999}, c.later, scratch, result);
    EXPECT_EQ(result.selected, c.selected);
    // With no root, pids can be selected only through a matched external, so both lists are empty
    // or neither is.
    EXPECT_EQ(result.matched.empty(), c.selected.empty());
  }

  // The original, still alive, stays matched pass after pass.
  SelectionScratch scratch;
  SelectionResult result;
  // Repeats the pass with the same scratch, so that a binding which turned away its own process on
  // a later pass would show in the last result.
  for (int pass = 0; pass < 3; ++pass)
    selectProcesses(original, RootProcess{.pid = 999}, {{20, 100'000}}, scratch, result);
  EXPECT_EQ(result.selected, (std::vector<uint32_t>{20, 21}));
}

}  // namespace
}  // namespace treemon
