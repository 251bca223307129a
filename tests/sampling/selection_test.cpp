#include "sampling/selection.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <string_view>
#include <vector>

namespace treemon {
namespace {

constexpr uint64_t kMaxU64 = std::numeric_limits<uint64_t>::max();

ViewRecord record(uint32_t pid, std::optional<uint32_t> parent, uint64_t startTime) {
  ViewRecord result;
  result.pid = pid;
  result.parent = parent;
  result.startTime = startTime;
  return result;
}

std::vector<uint32_t> sorted(std::vector<uint32_t> pids) {
  std::sort(pids.begin(), pids.end());
  return pids;
}

// A machine whose processes all started in second 100 unless said otherwise:
//   1 -> 10 -> 11, 1 -> 20; 60 names the absent 61 as parent, 62 is 60's child.
const std::vector<ViewRecord> kMachine = {
    record(1, std::nullopt, 100), record(10, 1, 100),  record(11, 10, 100),
    record(20, 1, 100),           record(60, 61, 100), record(62, 60, 100),
};

TEST(BuildProcessList, KeepsOrderMapsNoParentToZeroAndSaturatesTheStartTime) {
  const std::vector<ViewRecord> records = {record(7, 3, 5), record(3, std::nullopt, 0), record(9, 0, kMaxU64 / 1000),
                                           record(8, 9, kMaxU64 / 1000 + 1)};
  const std::vector<ProcessEntry> expected = {{7, 3, 5000}, {3, 0, 0}, {9, 0, kMaxU64 / 1000 * 1000}, {8, 9, kMaxU64}};
  EXPECT_EQ(buildProcessList(records), expected);
}

TEST(SelectProcesses, MatchesExternalsAndWalksTheTrees) {
  const struct {
    std::string_view name;
    std::vector<ViewRecord> records;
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
    const SelectionResult result = selectProcesses(c.records, c.rootPid, c.externals);
    EXPECT_EQ(result.matched, c.matched);
    // Sorting would hide a pid listed twice, so the count is checked against the unsorted list.
    EXPECT_EQ(sorted(result.selected), c.selected);
    EXPECT_EQ(result.selected.size(), c.selected.size());
  }
}

TEST(SelectProcesses, WalksBreadthFirstFromTheMatchedExternalsThenTheRoot) {
  const std::vector<ViewRecord> records = {record(1, std::nullopt, 100),
                                           record(3, 1, 100),
                                           record(2, 1, 100),
                                           record(4, 3, 100),
                                           record(9, 8, 100),
                                           record(7, 9, 100)};
  const SelectionResult result = selectProcesses(records, 1, {{9, std::nullopt}});
  EXPECT_EQ(result.selected, (std::vector<uint32_t>{9, 1, 7, 3, 2, 4}));
}

TEST(StartTimeOffset, IsTheExactSignedDifferenceOfTheOwnRecords) {
  const ViewRecord zero = record(1, std::nullopt, 0);
  const ViewRecord one = record(1, std::nullopt, 1);
  const ViewRecord maximum = record(1, std::nullopt, kMaxU64);
  EXPECT_EQ(startTimeOffset(&zero, &one), __int128{1});
  EXPECT_EQ(startTimeOffset(&one, &zero), __int128{-1});
  EXPECT_EQ(startTimeOffset(&zero, &maximum), static_cast<__int128>(kMaxU64));
  EXPECT_EQ(startTimeOffset(&maximum, &zero), -static_cast<__int128>(kMaxU64));
  EXPECT_EQ(startTimeOffset(nullptr, &one), std::nullopt);
  EXPECT_EQ(startTimeOffset(&one, nullptr), std::nullopt);
}

TEST(IsSameProcess, AcceptsOnlyTheSameStartAfterTheOffset) {
  const struct {
    std::string_view name;
    std::optional<uint64_t> persistentStart;  // absent: no record in that view
    std::optional<uint64_t> detailStart;
    std::optional<uint64_t> ownPersistentStart;
    std::optional<uint64_t> ownDetailStart;
    bool same;
  } cases[] = {
      {"same start, views agree", 500, 500, 50, 50, true},
      {"pid reused between the views", 500, 501, 50, 50, false},
      {"pid reused with an older start", 500, 499, 50, 50, false},
      {"gone from the detail view", 500, std::nullopt, 50, 50, false},
      {"no persistent record", std::nullopt, 500, 50, 50, false},
      {"own process missing from the detail view", 500, 500, 50, std::nullopt, false},
      {"own process missing from the persistent view", 500, 500, std::nullopt, 50, false},
      {"detail view reads one second later", 500, 501, 50, 51, true},
      {"detail view reads one second later, process unchanged there", 500, 500, 50, 51, false},
      {"detail view reads one second earlier", 500, 499, 51, 50, true},
      {"extreme offset compares without wrap-around", 0, kMaxU64, 0, kMaxU64, true},
      // With 64-bit arithmetic the offset -1 would turn max into max + 1 == 0 and accept this pair.
      {"a difference that would wrap to a match", 0, kMaxU64, 1, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ViewRecord persistent = record(42, 1, c.persistentStart.value_or(0));
    const ViewRecord detail = record(42, 1, c.detailStart.value_or(0));
    const ViewRecord ownPersistent = record(7, 1, c.ownPersistentStart.value_or(0));
    const ViewRecord ownDetail = record(7, 1, c.ownDetailStart.value_or(0));
    const std::optional<__int128> offset =
        startTimeOffset(c.ownPersistentStart ? &ownPersistent : nullptr, c.ownDetailStart ? &ownDetail : nullptr);
    EXPECT_EQ(isSameProcess(c.persistentStart ? &persistent : nullptr, c.detailStart ? &detail : nullptr, offset),
              c.same);
  }
}

}  // namespace
}  // namespace treemon
