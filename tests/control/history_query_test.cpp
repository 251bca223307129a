/*
 * Tests how a readHistory request is answered: which stored snapshots fall inside the window and
 * how they are split into chunk lines. The table test fills a store, lets answerReadHistory write
 * to a temporary file, then parses that file back into chunks and compares them with the expected
 * ones. The second test swaps the file for a pipe whose reader leaves early, to see that the send
 * error comes back to the caller. Snapshots are recognised by their sequence alone, so the
 * expected values are lists of sequences.
 */
#include "control/history_query.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace treemon {
namespace {

using nlohmann::json;

constexpr uint64_t kHourMs = 3'600'000;

// One chunk as the host reads it.
struct Chunk {
  // In the order of the line's snapshots array. Comparison is exact, so a reordered or repeated
  // snapshot fails the test.
  std::vector<uint64_t> sequences;
  bool done = false;
  bool operator==(const Chunk&) const = default;
};

// Numbers the snapshots from 1 in push order, so an expected sequence is the 1-based position of a
// time in timesMs: for {999, 1000, 1500, 2000}, sequence 2 is the snapshot at 1000.
void fill(HistoryStore& store, const std::vector<uint64_t>& timesMs) {
  uint64_t sequence = 0;
  for (uint64_t atMs : timesMs) {
    Snapshot snapshot;
    snapshot.sequence = ++sequence;
    snapshot.sampledAtUnixMs = atMs;
    store.push(snapshot);
  }
}

// Reads with pread from offset 0, because the writer shares this descriptor and has left its file
// position at the end; a plain read would find nothing.
std::string readAll(int fd) {
  std::string bytes;
  char buffer[4096];
  for (off_t offset = 0;;) {
    const ssize_t count = ::pread(fd, buffer, sizeof buffer, offset);
    if (count <= 0) break;
    bytes.append(buffer, static_cast<size_t>(count));
    offset += count;
  }
  return bytes;
}

// Checks the frame of every line and returns the chunks.
std::vector<Chunk> parseChunks(const std::string& output, std::string_view requestId) {
  std::vector<Chunk> chunks;
  size_t start = 0;
  while (start < output.size()) {
    const size_t end = output.find('\n', start);
    EXPECT_NE(end, std::string::npos) << "unterminated line";
    // EXPECT_NE does not stop the function. Without this break, end + 1 would wrap to 0 and the
    // loop would parse from the start again.
    if (end == std::string::npos) break;
    const json line = json::parse(output.substr(start, end - start));
    start = end + 1;
    EXPECT_EQ(line.at("version"), 3);
    EXPECT_EQ(line.at("type"), "historyChunk");
    EXPECT_EQ(line.at("requestId"), requestId);
    Chunk chunk;
    chunk.done = line.at("done").get<bool>();
    for (const json& element : line.at("snapshots")) {
      // The request id belongs to the frame of the line and must not be repeated inside each
      // snapshot.
      EXPECT_FALSE(element.contains("requestId"));
      chunk.sequences.push_back(element.at("sequence").get<uint64_t>());
    }
    chunks.push_back(chunk);
  }
  return chunks;
}

std::vector<uint64_t> repeatedTime(size_t count, uint64_t atMs) { return std::vector<uint64_t>(count, atMs); }

// Both ends are included: sequenceRange(6, 37) holds 32 values.
std::vector<uint64_t> sequenceRange(uint64_t first, uint64_t last) {
  std::vector<uint64_t> sequences;
  for (uint64_t s = first; s <= last; ++s) sequences.push_back(s);
  return sequences;
}

TEST(AnswerReadHistory, SendsTheWindowInChunksOfThirtyTwo) {
  constexpr uint64_t kMaxU64 = std::numeric_limits<uint64_t>::max();
  const struct {
    std::string_view name;
    std::vector<uint64_t> timesMs;
    uint64_t windowMs, nowMs;
    std::vector<Chunk> chunks;
  } cases[] = {
      {"empty store", {}, 60'000, 5'000'000, {{{}, true}}},
      {"nothing in the window", {1'000, 2'000}, 500, 5'000, {{{}, true}}},
      {"window 0 selects only the current ms", {4'999, 5'000, 5'000}, 0, 5'000, {{{2, 3}, true}}},
      {"window 0 a ms later selects nothing", {4'999, 5'000}, 0, 5'001, {{{}, true}}},
      {"window above an hour is one hour",
       {1'000'000, 1'000'001, 2'000'000},
       kMaxU64,
       1'000'001 + kHourMs,
       {{{2, 3}, true}}},
      {"window longer than the time since the epoch starts at 0", {0, 400, 500}, 1'000, 500, {{{1, 2, 3}, true}}},
      {"both ends included", {999, 1'000, 1'500, 2'000}, 1'000, 2'000, {{{2, 3, 4}, true}}},
      {"stamped after now is left out", {1'000, 2'000, 2'001, 3'000}, kHourMs, 2'000, {{{1, 2}, true}}},
      {"32 make one done chunk", repeatedTime(32, 1'000), 10, 1'000, {{sequenceRange(1, 32), true}}},
      {"33 make 32 and 1", repeatedTime(33, 1'000), 10, 1'000, {{sequenceRange(1, 32), false}, {{33}, true}}},
      {"64 make two of 32",
       repeatedTime(64, 1'000),
       10,
       1'000,
       {{sequenceRange(1, 32), false}, {sequenceRange(33, 64), true}}},
      {"chunks count only the selected snapshots",
       [] {
         // With now at 2500 and a window of 1000, times from 1500 to 2500 count. The five at 100
         // and the one at 9000 fall outside, leaving sequences 6 to 45: 32 in the first chunk and
         // 8 in the second.
         std::vector<uint64_t> times = repeatedTime(5, 100);
         for (uint64_t t : repeatedTime(40, 2'000)) times.push_back(t);
         times.push_back(9'000);
         return times;
       }(),
       1'000,
       2'500,
       {{sequenceRange(6, 37), false}, {sequenceRange(38, 45), true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HistoryStore store;
    fill(store, c.timesMs);
    // A file takes output of any length without a reader, so this test needs no second thread. The
    // deleter closes it at the end of each case.
    std::unique_ptr<FILE, int (*)(FILE*)> file(std::tmpfile(), &std::fclose);
    ASSERT_NE(file, nullptr);
    MessageWriter writer(fileno(file.get()));
    const IoStatus status = answerReadHistory(store, writer, "history-1", c.windowMs, c.nowMs);
    EXPECT_TRUE(status.ok());
    EXPECT_EQ(parseChunks(readAll(fileno(file.get())), "history-1"), c.chunks);
  }
}

TEST(AnswerReadHistory, StopsAtTheFirstFailedSendAndReturnsItsError) {
  HistoryStore store;
  fill(store, repeatedTime(96, 1'000));
  // The 33rd snapshot, the first of the second chunk, cannot fit any pipe.
  Snapshot large;
  large.sequence = 97;
  large.sampledAtUnixMs = 1'000;
  large.processes.resize(1);
  large.processes[0].command = std::string(8 << 20, 'x');
  HistoryStore withLarge;
  // The push order is 1 to 32, then 97, then 33 to 96, so the first chunk is small and the second
  // starts with the 8 MiB command.
  for (size_t i = 0; i < 32; ++i) withLarge.push(store.at(i));
  withLarge.push(large);
  for (size_t i = 32; i < 96; ++i) withLarge.push(store.at(i));

  // The host reads until the first line ends and then goes away, so the second chunk fails part way.
  ::signal(SIGPIPE, SIG_IGN);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::string received;
  // The descriptor is captured by value and closed by this thread. That close removes the only
  // read end, which is what turns the blocked write into EPIPE.
  std::thread host([&received, fd = fds[0]] {
    char buffer[65536];
    for (ssize_t count; received.find('\n') == std::string::npos && (count = ::read(fd, buffer, sizeof buffer)) > 0;) {
      received.append(buffer, static_cast<size_t>(count));
    }
    ::close(fd);
  });
  MessageWriter writer(fds[1]);
  const IoStatus status = answerReadHistory(withLarge, writer, "history-2", kHourMs, 1'000);
  // Received is filled by the other thread without a lock, so it may be read only after this join.
  host.join();
  EXPECT_FALSE(status.ok());
  EXPECT_EQ(status.errorNumber, EPIPE);

  // The first chunk arrived whole, followed only by the part of the second that was read before the host left.
  const size_t firstEnd = received.find('\n');
  ASSERT_NE(firstEnd, std::string::npos);
  // A second line feed would mean that the oversized chunk had been completed.
  EXPECT_EQ(received.find('\n', firstEnd + 1), std::string::npos);
  EXPECT_EQ(parseChunks(received.substr(0, firstEnd + 1), "history-2"),
            (std::vector<Chunk>{{sequenceRange(1, 32), false}}));
  ::close(fds[1]);
}

}  // namespace
}  // namespace treemon
