/*
 * Drives HistoryStore through series of pushes and compares what it retains with sequences worked
 * out by hand. A Push describes one snapshot, makeSnapshot builds it, and its position in the
 * series becomes its sequence, so an expected result is simply a list of positions. The tests
 * cover the size estimate, the bounds on age, count, records and bytes, a clock set back, the
 * sharing of equal texts, and the ring under growth and wrap-around. After a series, the running
 * totals are compared with sums over the retained copies.
 */
#include "history/history_store.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace treemon {
namespace {

constexpr uint64_t kHourMs = 3'600'000;

// One push of a scenario: its time and how much it holds. The sequence is the push's position, from 1.
struct Push {
  uint64_t atMs = 0;
  size_t processes = 0;
  size_t commandBytes = 0;  // per process
  // Each external process counts as one record, just as each process does.
  size_t externals = 0;
};

// Pids run from 1 in every snapshot, so process i has the same pid from one push to the next.
// Names and statuses stay empty and add nothing to the size estimate.
Snapshot makeSnapshot(uint64_t sequence, const Push& push) {
  Snapshot snapshot;
  snapshot.sequence = sequence;
  snapshot.sampledAtUnixMs = push.atMs;
  snapshot.processes.resize(push.processes);
  for (size_t i = 0; i < push.processes; ++i) {
    snapshot.processes[i].pid = static_cast<uint32_t>(i + 1);
    snapshot.processes[i].command = std::string(push.commandBytes, 'c');
  }
  for (size_t i = 0; i < push.externals; ++i) {
    snapshot.externalProcesses.push_back(ExternalProcess{static_cast<uint32_t>(i + 1), 1'000});
  }
  return snapshot;
}

std::vector<Push> repeated(size_t count, Push push) { return std::vector<Push>(count, push); }

// Takes the first list by value and appends to that copy, so a scenario such as steadyFour can be
// extended and still be used unchanged.
std::vector<Push> concat(std::vector<Push> first, const std::vector<Push>& second) {
  first.insert(first.end(), second.begin(), second.end());
  return first;
}

// Both ends are included: 8 and 11 give 8, 9, 10, 11.
std::vector<uint64_t> sequenceRange(uint64_t first, uint64_t last) {
  std::vector<uint64_t> sequences;
  for (uint64_t s = first; s <= last; ++s) sequences.push_back(s);
  return sequences;
}

// Index 0 is the oldest snapshot, so the result is in order of arrival.
std::vector<uint64_t> retainedSequences(const HistoryStore& store) {
  std::vector<uint64_t> sequences;
  for (size_t i = 0; i < store.size(); ++i) sequences.push_back(store.at(i).sequence);
  return sequences;
}

// The totals are kept incrementally; they must always equal what the retained copies add up to.
void expectTotalsMatchContents(const HistoryStore& store) {
  uint64_t records = 0;
  uint64_t bytes = 0;
  for (size_t i = 0; i < store.size(); ++i) {
    records += recordCount(store.at(i));
    bytes += sizeEstimate(store.at(i));
  }
  EXPECT_EQ(store.recordTotal(), records);
  EXPECT_EQ(store.byteTotal(), bytes);
}

TEST(SizeEstimate, ChargesFixedCostsPlusTextBytes) {
  Snapshot example;
  example.processes.resize(1);
  example.processes[0].name = "ten bytes!";
  example.processes[0].command = std::string(30, 'x');
  example.processes[0].status = "Sleep";
  // The estimate for this snapshot is 144 for itself, 144 for the process, 10 + 30 + 5 text bytes
  // and 48 for the two externals, 381 in all. Its records are one process plus two externals.
  example.externalProcesses = {{1, 1'000}, {2, std::nullopt}};
  Snapshot multibyte;
  multibyte.processes.resize(2);
  multibyte.processes[0].name = "\xC3\xA9";  // one character, two bytes

  const struct {
    std::string_view name;
    // A reference avoids copying the snapshots. The temporary in the first row lives as long as
    // the array, because brace initialization of an aggregate extends its lifetime.
    const Snapshot& snapshot;
    uint64_t bytes, records;
  } cases[] = {
      {"empty snapshot", Snapshot{}, 144, 0},
      {"one process and two externals", example, 381, 3},
      {"texts count in bytes, the request id not at all", multibyte, 144 + 2 * 144 + 2, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sizeEstimate(c.snapshot), c.bytes);
    EXPECT_EQ(recordCount(c.snapshot), c.records);
    HistoryStore store;
    store.push(c.snapshot);
    EXPECT_EQ(store.byteTotal(), c.bytes);
    EXPECT_EQ(store.recordTotal(), c.records);
  }
}

TEST(HistoryStore, EnforcesItsBoundsAfterEveryPush) {
  // Two snapshots whose estimates add up to exactly 64 MiB: each is 144 + 144 + command bytes.
  constexpr size_t kHalfBoundCommand = 67'108'864 / 2 - 288;
  // Each bound is tried at its exact value and one step beyond: 9,999 + 1 + 10,000 records stay,
  // one more evicts the oldest. A snapshot that breaks a bound by itself is evicted as well, after
  // all the older ones. In the floor row, subtracting an hour from a time below one hour would
  // wrap around in unsigned arithmetic and make everything look too old.
  const struct {
    std::string_view name;
    std::vector<Push> pushes;
    // Positions of the pushes that must remain, counted from 1. After times 1,000 to 4,000, a push
    // at 2,500 removes the third and fourth and leaves 1, 2 and 5.
    std::vector<uint64_t> retained;
  } cases[] = {
      {"3600 snapshots of one hour are all kept", repeated(3600, {.atMs = 1'000}), sequenceRange(1, 3600)},
      {"the 3601st evicts exactly the oldest", repeated(3601, {.atMs = 1'000}), sequenceRange(2, 3601)},
      {"exactly one hour older than the newest stays", {{.atMs = 5'000}, {.atMs = 5'000 + kHourMs}}, {1, 2}},
      {"one ms more than an hour leaves", {{.atMs = 5'000}, {.atMs = 5'001}, {.atMs = 5'001 + kHourMs}}, {2, 3}},
      {"a snapshot more than an hour after the newest makes all older ones leave",
       {{.atMs = 5'000}, {.atMs = 6'000}, {.atMs = 7'000}, {.atMs = 7'001 + kHourMs}},
       {4}},
      {"the age threshold is floored at 0", {{.atMs = 0}, {.atMs = kHourMs - 1}}, {1, 2}},
      {"exactly 20,000 records stay",
       {{.atMs = 1, .processes = 9'999, .externals = 1}, {.atMs = 2, .processes = 10'000}},
       {1, 2}},
      {"20,001 records evict the oldest",
       {{.atMs = 1, .processes = 10'000}, {.atMs = 2, .processes = 10'000, .externals = 1}},
       {2}},
      {"one snapshot over the record bound leaves the store empty",
       {{.atMs = 1, .processes = 3}, {.atMs = 2, .processes = 20'001}},
       {}},
      {"exactly 64 MiB stays",
       {{.atMs = 1, .processes = 1, .commandBytes = kHalfBoundCommand},
        {.atMs = 2, .processes = 1, .commandBytes = kHalfBoundCommand}},
       {1, 2}},
      {"one byte over 64 MiB evicts the oldest",
       {{.atMs = 1, .processes = 1, .commandBytes = kHalfBoundCommand},
        {.atMs = 2, .processes = 1, .commandBytes = kHalfBoundCommand + 1}},
       {2}},
      {"one snapshot over the byte bound leaves the store empty",
       {{.atMs = 1}, {.atMs = 2, .processes = 1, .commandBytes = 67'108'864}},
       {}},
      {"two snapshots with the same time are both kept", {{.atMs = 7'000}, {.atMs = 7'000}}, {1, 2}},
      {"clock set back removes every snapshot stamped later",
       {{.atMs = 1'000},
        {.atMs = 2'000},
        {.atMs = 3'000, .processes = 2},
        {.atMs = 4'000, .externals = 1},
        {.atMs = 2'500}},
       {1, 2, 5}},
      {"clock set back to an equal time keeps the equal one",
       {{.atMs = 1'000}, {.atMs = 2'000}, {.atMs = 3'000}, {.atMs = 2'000}},
       {1, 2, 4}},
      {"clock set back before everything leaves only the new snapshot",
       {{.atMs = 5 * kHourMs}, {.atMs = 6 * kHourMs}, {.atMs = 10}},
       {3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HistoryStore store;
    uint64_t sequence = 0;
    for (const Push& push : c.pushes) {
      store.push(makeSnapshot(++sequence, push));
      // The bounds must hold after each push and not just at the end of the series.
      ASSERT_LE(store.size(), kMaxHistorySnapshots);
      ASSERT_LE(store.recordTotal(), kMaxHistoryRecords);
      ASSERT_LE(store.byteTotal(), kMaxHistoryBytes);
    }
    EXPECT_EQ(retainedSequences(store), c.retained);
    expectTotalsMatchContents(store);
  }
}

TEST(HistoryStore, KeepsACompleteCopy) {
  Snapshot original = makeSnapshot(9, {.atMs = 1'234, .processes = 2, .commandBytes = 40, .externals = 1});
  original.processes[1].name = "worker";
  original.processes[1].status = "Run";
  original.processes[1].cpuPercent = 12.5F;
  original.processes[1].ioSemantics = IoSemantics::AllIo;
  original.collectionDurationMicros = 321;
  original.scannedProcessCount = 400;
  original.retainedProcessCount = 2;
  original.inaccessibleProcessCount = 1;

  HistoryStore store;
  store.push(original);
  // Altering the source after the push shows that the store does not share this text with its
  // caller.
  original.processes[0].command = "changed after the push";

  // Built anew because the original has been altered since. Its second process was not touched
  // after the push, so it can be taken over.
  Snapshot expected = makeSnapshot(9, {.atMs = 1'234, .processes = 2, .commandBytes = 40, .externals = 1});
  expected.processes[1] = original.processes[1];
  expected.collectionDurationMicros = 321;
  expected.scannedProcessCount = 400;
  expected.retainedProcessCount = 2;
  expected.inaccessibleProcessCount = 1;
  ASSERT_EQ(store.size(), 1U);
  EXPECT_EQ(store.at(0), expected);
}

// Every pass makes fresh texts; the store keeps one buffer per unchanged text and lets the fresh copies go, while
// a changed text, or the same text under another pid, is kept as it came.
TEST(HistoryStore, KeepsEachUnchangedTextOnce) {
  const std::string command(200, 'c');
  // The three pids are the same in each pass; only the second process gets a text chosen by the
  // caller, and the third differs from the first in its ending.
  auto pass = [&](uint64_t sequence, std::string_view secondCommand) {
    Snapshot snapshot = makeSnapshot(sequence, {.atMs = sequence * 1'000, .processes = 3});
    snapshot.processes[0].command = command;
    snapshot.processes[1].command = secondCommand;
    snapshot.processes[2].command = command + "/other";
    return snapshot;
  };
  HistoryStore store;
  store.push(pass(1, command + "/one"));
  store.push(pass(2, command + "/two"));
  store.push(pass(3, command + "/two"));

  // These references point into the store, and the push further down evicts the snapshot behind
  // the first one, so it must not be used after that.
  const auto& first = store.at(0).processes;
  const auto& second = store.at(1).processes;
  const auto& third = store.at(2).processes;
  EXPECT_TRUE(first[0].command.sharesBufferWith(third[0].command));
  // One holder for each of the three retained snapshots; the temporaries that were pushed no
  // longer hold it.
  EXPECT_EQ(first[0].command.holderCount(), 3U);
  EXPECT_FALSE(first[1].command.sharesBufferWith(second[1].command));
  EXPECT_TRUE(second[1].command.sharesBufferWith(third[1].command));
  EXPECT_FALSE(first[0].command.sharesBufferWith(first[2].command));
  EXPECT_EQ(third[1].command, command + "/two");
  expectTotalsMatchContents(store);  // the estimate still counts every text in full

  // Evicting the snapshot that first held a text leaves it readable in the later ones.
  store.push(pass(3'602, command + "/two"));
  // The last push is stamped 3,602,000 ms, which puts the age threshold at 2,000: the snapshot at
  // 1,000 leaves and the one at exactly 2,000 stays.
  ASSERT_EQ(store.at(0).sequence, 2U);
  EXPECT_EQ(store.at(store.size() - 1).processes[0].command, command);
  // Three again: snapshot 1 gave up its hold and the newest one joined.
  EXPECT_EQ(store.at(0).processes[0].command.holderCount(), 3U);
}

// The ring starts at four slots and doubles; these scenarios evict at the front while the newest are written
// past the end of the slots, and grow while the oldest does not sit in the first slot.
TEST(HistoryStore, KeepsOrderAcrossGrowthAndWrapAround) {
  constexpr uint64_t kTwentyMinutesMs = kHourMs / 3;
  std::vector<Push> steadyFour;  // every push evicts one once four are held: the window slides round the ring
  // Four pushes 20 minutes apart span exactly one hour, which is still allowed, so the fifth is
  // the first to evict.
  for (uint64_t i = 0; i < 11; ++i) steadyFour.push_back({.atMs = kHourMs + i * kTwentyMinutesMs});
  // The third push, at 80 minutes, evicts the one at 0, so the oldest now sits in the second slot
  // when the pushes below fill the ring and make it grow.
  std::vector<Push> growWhileWrapped = {{.atMs = 0}, {.atMs = 2 * kTwentyMinutesMs}, {.atMs = 4 * kTwentyMinutesMs}};
  for (uint64_t i = 1; i <= 20; ++i) growWhileWrapped.push_back({.atMs = 4 * kTwentyMinutesMs + i});
  // Puts the threshold at 80 minutes plus 10 ms. Push 13 is stamped exactly that and stays, while
  // 2 to 12 leave together.
  const std::vector<Push> thenEvictMany = concat(growWhileWrapped, {{.atMs = 7 * kTwentyMinutesMs + 10}});
  std::vector<Push> slideInEight = repeated(5, {.atMs = 0});  // grows to eight slots, then the window slides
  // The first of these pushes evicts all five at time 0; the rest keep a window of four moving
  // round the eight slots.
  for (uint64_t k = 4; k <= 13; ++k) slideInEight.push_back({.atMs = k * kTwentyMinutesMs});

  // In the last row, push 12 has the same time as push 10, so 10 stays and only 11, stamped later,
  // is removed.
  const struct {
    std::string_view name;
    std::vector<Push> pushes;
    std::vector<uint64_t> retained;
  } cases[] = {
      {"sliding window of four", steadyFour, sequenceRange(8, 11)},
      {"growth with the oldest in the middle of the ring", growWhileWrapped, sequenceRange(2, 23)},
      {"many evicted at once after growth", thenEvictMany, sequenceRange(13, 24)},
      {"sliding window round a ring of eight", slideInEight, sequenceRange(12, 15)},
      {"set back after wrapping", concat(steadyFour, {{.atMs = kHourMs + 9 * kTwentyMinutesMs}}), {8, 9, 10, 12}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HistoryStore store;
    uint64_t sequence = 0;
    for (const Push& push : c.pushes) {
      store.push(makeSnapshot(++sequence, push));
      // No scenario here breaks a bound with a single snapshot, so the one just pushed must always
      // be present and last.
      ASSERT_GT(store.size(), 0U);
      EXPECT_EQ(store.at(store.size() - 1).sequence, sequence);
      for (size_t i = 1; i < store.size(); ++i) {
        // Times may repeat but never fall from one index to the next, also where the ring wraps.
        ASSERT_LE(store.at(i - 1).sampledAtUnixMs, store.at(i).sampledAtUnixMs);
      }
    }
    EXPECT_EQ(retainedSequences(store), c.retained);
    expectTotalsMatchContents(store);
  }
}

}  // namespace
}  // namespace treemon
