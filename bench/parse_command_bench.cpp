// parseCommand on the lines a host sends: a typical configure, and 1 MB lines (a configure listing tens of
// thousands of external processes, a sampleNow with a 1 MB request id). Throughput is in bytes of line per second;
// the floor is one pass of memchr and a copy over the same bytes, measured in the same run.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>

#include "protocol/protocol.h"

namespace treemon {
namespace {

constexpr size_t kLongLineBytes = 1 << 20;

std::string typicalConfigure() {
  return R"({"type":"configure","version":3,"rootPid":4711,"sampleIntervalMs":1000,"externalProcesses":[)"
         R"({"pid":80,"startTimeMs":1700000000000},{"pid":81},[82,1700000000250],{"pid":83,"startTimeMs":null}]})";
}

std::string configureWithHugeList(size_t lineBytes) {
  std::string line = R"({"type":"configure","version":3,"rootPid":4711,"sampleIntervalMs":1000,"externalProcesses":[)";
  for (uint32_t pid = 1000; line.size() < lineBytes; ++pid) {
    line += R"({"pid":)" + std::to_string(pid) + R"(,"startTimeMs":17000000)" + std::to_string(pid) + "},";
  }
  line.back() = ']';
  return line + "}";
}

std::string sampleNowWithHugeId() {
  return R"({"type":"sampleNow","version":3,"requestId":")" + std::string(kLongLineBytes, 'r') + "\"}";
}

void parseFresh(benchmark::State& state, const std::string& line) {
  for (auto _ : state) {
    ParsedCommand parsed = parseCommand(line);
    benchmark::DoNotOptimize(parsed);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * line.size()));
}

// The same list at 256 KB, 1 MB and 4 MB: time per byte stays flat when parsing is linear in the line's size.
void parseProcessListOfSize(benchmark::State& state) {
  const std::string line = configureWithHugeList(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    ParsedCommand parsed = parseCommand(line);
    benchmark::DoNotOptimize(parsed);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * line.size()));
}

void scanAndCopyFloor(benchmark::State& state, const std::string& line) {
  std::string copy(line.size(), '\0');
  for (auto _ : state) {
    benchmark::DoNotOptimize(std::memchr(line.data(), '\n', line.size()));
    std::memcpy(copy.data(), line.data(), line.size());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * line.size()));
}

BENCHMARK_CAPTURE(parseFresh, typical_configure, typicalConfigure());
BENCHMARK_CAPTURE(parseFresh, configure_1MB_process_list, configureWithHugeList(kLongLineBytes))
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(parseProcessListOfSize)->Arg(256 << 10)->Arg(1 << 20)->Arg(4 << 20)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(parseFresh, sample_now_1MB_request_id, sampleNowWithHugeId())->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(scanAndCopyFloor, 1MB_line, sampleNowWithHugeId())->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace treemon

BENCHMARK_MAIN();
