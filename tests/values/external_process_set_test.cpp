/*
 * Checks that a set of external processes holds one entry per pid, in ascending pid order, with
 * the last entry given for a pid winning. The first test compares sets made from literal lists
 * against hand-written results. The second feeds longer sequences through the builder at several
 * room sizes and compares each result with a plain map filled from the same sequence.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "values/values.h"

namespace treemon {
namespace {

// Copied out in iteration order, so one vector comparison covers order, count and values.
std::vector<ExternalProcess> entriesOf(const ExternalProcessSet& set) { return {set.begin(), set.end()}; }

// Later means later in the input, not a larger start time: pid 7 given 1000 and then none ends
// with none, while pid 8 given none and then 5 ends with 5.
TEST(ExternalProcessSet, OneEntryPerPidInPidOrderTheLaterWinning) {
  const struct {
    std::string_view name;
    ExternalProcessSet set;
    std::vector<ExternalProcess> entries;
  } cases[] = {
      {"empty", {}, {}},
      {"a start time replaced by none",
       {{7, 1000}, {8, std::nullopt}, {7, std::nullopt}, {8, 5}},
       {{7, std::nullopt}, {8, 5}}},
      {"pid order whatever the input order",
       {{30, 3}, {4294967295u, 0}, {0, std::nullopt}, {12, 1}},
       {{0, std::nullopt}, {12, 1}, {30, 3}, {4294967295u, 0}}},
      {"the largest start time", {{5, 18446744073709551615u}}, {{5, 18446744073709551615u}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(entriesOf(c.set), c.entries);
    EXPECT_EQ(c.set.size(), c.entries.size());
  }
}

// The builder folds whenever its room is full, whatever room it was given; the set must always be the one a map
// of pid to the latest start time gives, however many folds, and growth past the room, it took to get there.
TEST(ExternalProcessSetBuilder, FoldsToTheLatestEntryOfEachPidWhateverItsRoom) {
  // The fixed seed repeats the same entries on every run; both random inputs draw from this one
  // generator, so reordering them changes their entries.
  std::mt19937 random(20);
  const auto randomEntries = [&random](size_t count, uint32_t pids) {
    std::vector<ExternalProcess> entries;
    for (size_t index = 0; index < count; ++index) {
      const uint32_t pid = static_cast<uint32_t>(random() % pids);
      entries.push_back({pid, random() % 3 == 0 ? std::nullopt : std::optional<uint64_t>(random() % 1000)});
    }
    return entries;
  };
  // No pid repeats: for a count of 500, pids run 0 to 499 upwards or 500 to 1 downwards, so
  // folding can drop nothing.
  const auto counting = [](size_t count, bool down) {
    std::vector<ExternalProcess> entries;
    for (size_t index = 0; index < count; ++index) {
      entries.push_back({static_cast<uint32_t>(down ? count - index : index), index});
    }
    return entries;
  };
  // Every seventh entry has no start time, the first included. Of 1000 entries the last has index
  // 999, so the expected set is pid 9 with 999.
  const auto oneChangingPid = [](size_t count) {
    std::vector<ExternalProcess> entries;
    for (uint64_t index = 0; index < count; ++index) {
      entries.push_back({9, index % 7 == 0 ? std::nullopt : std::optional<uint64_t>(index)});
    }
    return entries;
  };
  const struct {
    std::string name;
    std::vector<ExternalProcess> entries;
  } inputs[] = {
      {"one pid a thousand times", std::vector<ExternalProcess>(1000, ExternalProcess{1, 2})},
      {"one pid, its start time changing", oneChangingPid(1000)},
      {"ascending pids", counting(500, false)},
      {"descending pids", counting(500, true)},
      {"few pids in random order", randomEntries(2000, 12)},
      {"many pids in random order", randomEntries(2000, 900)},
  };
  for (const auto& input : inputs) {
    // Assignment overwrites, which keeps the last start time per pid, and the map's key order
    // gives the expected pid order.
    std::map<uint32_t, std::optional<uint64_t>> latest;
    for (const ExternalProcess& entry : input.entries) latest[entry.pid] = entry.startTimeMs;
    std::vector<ExternalProcess> expected;
    for (const auto& [pid, startTimeMs] : latest) expected.push_back({pid, startTimeMs});
    // The last two rooms exactly fit the distinct pids and the whole input.
    for (const size_t room : {size_t{0}, size_t{1}, size_t{3}, size_t{64}, latest.size(), input.entries.size()}) {
      SCOPED_TRACE(input.name + ", room for " + std::to_string(room));
      ExternalProcessSet::Builder builder(room);
      for (const ExternalProcess& entry : input.entries) builder.add(entry);
      // Finishing consumes the builder, hence a new one for each room.
      const ExternalProcessSet set = std::move(builder).finish();
      EXPECT_EQ(entriesOf(set), expected);
    }
  }
}

}  // namespace
}  // namespace treemon
