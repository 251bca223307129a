// What one collection pass costs next to the bare refresh of every process that it cannot avoid, and how fast a
// snapshot is encoded. The Sampler's 200 ms spacing is kept out of the measurement by a clock that skips its
// sleeps instead of waiting them out.
//
//   build/release/sampler_bench --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true
//       --benchmark_report_aggregates_only=true   (one command line)
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "protocol/message_writer.h"
#include "sampling/linux_process_source.h"
#include "sampling/process_view.h"
#include "sampling/sampler.h"

namespace treemon {
namespace {

// The real clocks, except that sleeping only moves the monotonic reading forward.
class SkippingClock final : public Clock {
 public:
  MonotonicTime monotonicNow() override { return std::chrono::steady_clock::now() + skipped_; }
  WallTime wallNow() override { return std::chrono::system_clock::now(); }
  void sleepFor(std::chrono::nanoseconds duration) override { skipped_ += duration; }

 private:
  std::chrono::nanoseconds skipped_{0};
};

// A root with 49 sleeping children, in a process group of its own that is killed with the benchmark.
class ProcessTree {
 public:
  ProcessTree() {
    root_ = fork();
    if (root_ == 0) {
      setpgid(0, 0);
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      for (int i = 0; i < 49; ++i) {
        if (fork() == 0) {
          prctl(PR_SET_PDEATHSIG, SIGKILL);
          for (;;) pause();
        }
      }
      for (;;) pause();
    }
    setpgid(root_, root_);
    usleep(200'000);  // let the children start
  }
  ~ProcessTree() {
    kill(-root_, SIGKILL);
    waitpid(root_, nullptr, 0);
  }
  ProcessTree(const ProcessTree&) = delete;
  ProcessTree& operator=(const ProcessTree&) = delete;
  uint32_t root() const { return static_cast<uint32_t>(root_); }

 private:
  pid_t root_ = -1;
};

void BM_RefreshAllCpu(benchmark::State& state) {
  const ProcessTree tree;
  LinuxProcessSource source;
  SkippingClock clock;
  ProcessView view(source, clock);
  view.refreshAll({.cpu = true});
  for (auto _ : state) {
    view.refreshAll({.cpu = true});
    benchmark::DoNotOptimize(view.processCount());
  }
  state.counters["processes"] = static_cast<double>(view.processCount());
}

void collectBelow(benchmark::State& state, bool wholeMachine) {
  const ProcessTree tree;
  LinuxProcessSource source;
  SkippingClock clock;
  Sampler sampler(source, clock, static_cast<uint32_t>(getpid()));
  sampler.prime();
  const uint32_t root = wholeMachine ? 1 : tree.root();
  uint64_t retained = 0;
  for (auto _ : state) {
    const Snapshot snapshot = sampler.collect(root, {}, std::nullopt);
    retained = snapshot.retainedProcessCount;
    benchmark::DoNotOptimize(snapshot.processes.data());
  }
  state.counters["retained"] = static_cast<double>(retained);
}

void BM_CollectFiftyProcessTree(benchmark::State& state) { collectBelow(state, false); }
void BM_CollectWholeMachine(benchmark::State& state) { collectBelow(state, true); }

// 1000 processes with the name, command and figures a desktop application's helpers typically have.
Snapshot thousandProcessSnapshot() {
  Snapshot snapshot;
  snapshot.sequence = 123456;
  snapshot.sampledAtUnixMs = 1'718'000'125'123;
  snapshot.collectionDurationMicros = 20511;
  snapshot.scannedProcessCount = 1400;
  snapshot.retainedProcessCount = 1000;
  for (uint32_t i = 0; i < 1000; ++i) {
    ProcessSample sample;
    sample.pid = 1000 + i;
    sample.ppid = 999 + i / 10;
    sample.startTimeMs = 1'718'000'000'000;
    sample.runTimeMs = 125'000;
    sample.name = "renderer-helper";
    sample.command = "/opt/app/bin/renderer-helper --type=renderer --lang=en-US --enable-features=A,B \"--title=x\" "
                     "--field-trial-handle=" + std::to_string(i);
    sample.status = i % 7 == 0 ? "Run" : "Sleep";
    sample.cpuPercent = static_cast<float>(i % 100) / 3.0F;
    sample.cpuTimeMs = 3140 + i;
    sample.residentBytes = 52'428'800 + i * 4096ULL;
    sample.virtualBytes = 1'073'741'824;
    sample.ioReadBytes = 4096ULL * i;
    sample.ioWriteBytes = 8192ULL * i;
    snapshot.processes.push_back(std::move(sample));
  }
  return snapshot;
}

void BM_EncodeThousandProcessSnapshot(benchmark::State& state) {
  const Snapshot snapshot = thousandProcessSnapshot();
  const int devNull = open("/dev/null", O_WRONLY | O_CLOEXEC);
  MessageWriter writer(devNull);
  // The size of one line, measured once in a memory file.
  const int sizing = memfd_create("snapshot-size", MFD_CLOEXEC);
  MessageWriter sizingWriter(sizing);
  sizingWriter.sendSnapshot(snapshot);
  const auto lineBytes = static_cast<int64_t>(lseek(sizing, 0, SEEK_END));
  close(sizing);
  for (auto _ : state) {
    const IoStatus status = writer.sendSnapshot(snapshot);
    benchmark::DoNotOptimize(status);
  }
  state.SetBytesProcessed(state.iterations() * lineBytes);
  state.counters["lineBytes"] = static_cast<double>(lineBytes);
  close(devNull);
}

BENCHMARK(BM_RefreshAllCpu)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CollectFiftyProcessTree)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CollectWholeMachine)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EncodeThousandProcessSnapshot)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace treemon

BENCHMARK_MAIN();
