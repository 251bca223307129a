// How much heap a full HistoryStore really holds next to its own estimate (byteTotal), for the shapes of history
// that reach each bound. Every pass makes its texts afresh, as the sampler does, so the store must find the unchanged
// ones itself. Targets: real heap at most 1.25 times the estimate when every command line is new in every snapshot,
// and far below it when the texts repeat, as they do in a real run.
#include <malloc.h>

#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "history/history_store.h"

namespace treemon {
namespace {

// Everything malloc hands out right now, from the heap and from separate mappings.
uint64_t heapInUseBytes() {
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

constexpr std::array<std::string_view, 5> kNames = {"electron", "node", "rust-analyzer", "python3",
                                                    "typescript-language-server"};
constexpr std::array<std::string_view, 5> kCommands = {
    "/opt/app/electron /opt/app/resources/app.asar --no-sandbox",
    "/usr/bin/node /opt/app/resources/server/out/main.js --port=38211 --log-level=info",
    "/home/user/.local/bin/rust-analyzer",
    "python3 -m http.server 8000 --bind 127.0.0.1 --directory /home/user/projects/site/public",
    "/usr/bin/node /usr/lib/node_modules/typescript-language-server/lib/cli.mjs --stdio",
};
constexpr std::array<std::string_view, 2> kStatuses = {"Sleep", "Run"};

// Texts are built the way the sampler builds them, by appending pieces, so the originals carry spare capacity that
// a copy must not keep.
std::string grownText(std::string_view text) {
  std::string result;
  for (char c : text) result.push_back(c);
  return result;
}

// How the command lines of one pass relate to the last pass's.
enum class Commands { Repeating, NewEveryPass };

Snapshot makeSnapshot(size_t processCount, size_t commandBytes, size_t externalCount, Commands commands,
                      uint64_t pass) {
  Snapshot snapshot;
  for (size_t i = 0; i < processCount; ++i) {
    ProcessSample sample;
    sample.pid = static_cast<uint32_t>(1000 + i);
    sample.ppid = i == 0 ? 1 : 1000;
    sample.name = grownText(kNames[i % kNames.size()]);
    std::string command = commandBytes == 0 ? std::string(kCommands[i % kCommands.size()])
                                            : std::string(commandBytes, static_cast<char>('a' + i % 26));
    if (commands == Commands::NewEveryPass) command += " --pass=" + std::to_string(pass);
    sample.command = grownText(command);
    sample.status = grownText(kStatuses[i % kStatuses.size()]);
    sample.startTimeMs = 1'700'000'000'000;
    sample.residentBytes = 200U << 20;
    snapshot.processes.push_back(std::move(sample));
  }
  for (size_t i = 0; i < externalCount; ++i) {
    snapshot.externalProcesses.push_back(ExternalProcess{static_cast<uint32_t>(5000 + i), 1'700'000'000'000});
  }
  snapshot.scannedProcessCount = 412;
  snapshot.retainedProcessCount = processCount;
  return snapshot;
}

// Pushes `pushes` fresh snapshots one second apart and reports the store's real heap next to its estimate.
void fillStore(benchmark::State& state, size_t processCount, size_t commandBytes, size_t externalCount, size_t pushes,
               Commands commands = Commands::Repeating) {
  uint64_t heapBytes = 0;
  uint64_t estimateBytes = 0;
  size_t retained = 0;
  uint64_t records = 0;
  for (auto _ : state) {
    const uint64_t before = heapInUseBytes();
    {
      HistoryStore store;
      for (size_t i = 0; i < pushes; ++i) {
        Snapshot snapshot = makeSnapshot(processCount, commandBytes, externalCount, commands, i);
        snapshot.sequence = i + 1;
        snapshot.sampledAtUnixMs = 1'700'000'000'000 + i * 1'000;
        store.push(snapshot);
      }
      heapBytes = heapInUseBytes() - before;
      estimateBytes = store.byteTotal();
      retained = store.size();
      records = store.recordTotal();
      benchmark::DoNotOptimize(store);
    }
  }
  state.counters["heapBytes"] = static_cast<double>(heapBytes);
  state.counters["estimateBytes"] = static_cast<double>(estimateBytes);
  state.counters["heapPerEstimate"] = static_cast<double>(heapBytes) / static_cast<double>(estimateBytes);
  state.counters["snapshots"] = static_cast<double>(retained);
  state.counters["records"] = static_cast<double>(records);
  // What one retained process costs before its texts, which the history shares from snapshot to snapshot.
  state.counters["sampleBytes"] = static_cast<double>(sizeof(ProcessSample));
}

// One hour of one-second samples of a five-process tree: the snapshot count and age bounds (3600 of them).
void BM_HourOfFiveProcesses(benchmark::State& state) { fillStore(state, 5, 0, 0, 3600); }
BENCHMARK(BM_HourOfFiveProcesses)->Iterations(3)->Unit(benchmark::kMillisecond);

// Five processes with the longest command lines kept (16384 bytes): the 64 MiB bound, reached well before an hour.
void BM_LongCommandLines(benchmark::State& state) { fillStore(state, 5, 16384, 0, 1200); }
BENCHMARK(BM_LongCommandLines)->Iterations(3)->Unit(benchmark::kMillisecond);

// A large tree of 60 processes and one external process: the 20,000 record bound.
void BM_LargeTree(benchmark::State& state) { fillStore(state, 60, 0, 1, 600); }
BENCHMARK(BM_LargeTree)->Iterations(3)->Unit(benchmark::kMillisecond);

// A realistic large run: 1,000 processes with long command lines (1 KiB), full to the record bound.
void BM_ThousandLongCommandsRepeating(benchmark::State& state) { fillStore(state, 1000, 1024, 0, 40); }
BENCHMARK(BM_ThousandLongCommandsRepeating)->Iterations(3)->Unit(benchmark::kMillisecond);

// The worst case for sharing: the same run with every command line new in every snapshot.
void BM_ThousandLongCommandsNewEveryPass(benchmark::State& state) {
  fillStore(state, 1000, 1024, 0, 40, Commands::NewEveryPass);
}
BENCHMARK(BM_ThousandLongCommandsNewEveryPass)->Iterations(3)->Unit(benchmark::kMillisecond);

// Short command lines that all fit inside the text object: nothing to share, nothing on the heap for them.
void BM_ThousandShortCommandsNewEveryPass(benchmark::State& state) {
  fillStore(state, 1000, 8, 0, 40, Commands::NewEveryPass);
}
BENCHMARK(BM_ThousandShortCommandsNewEveryPass)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace treemon

BENCHMARK_MAIN();
