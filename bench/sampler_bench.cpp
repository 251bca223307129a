// What one collection pass costs next to the bare refresh of every process that it cannot avoid, next to the least
// the kernel allows for the files the pass reads, and what encoding and writing its snapshot add. The Sampler's
// 200 ms spacing is kept out of the measurement by a clock that skips its sleeps instead of waiting them out.
//
//   build/release/sampler_bench --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true
//       --benchmark_report_aggregates_only=true   (one command line)
//
// The baselines read, for the pids of a 50-process tree plus the benchmark's own (the detail pids of a pass), the
// statm, io and cmdline files a detail view reads: (a) opened, read once and closed, (b) held open and re-read
// with pread at offset 0. The floor of a whole pass adds to (b) the listing and one held pread of every process's
// stat file, which is refreshAll's least. A closing block puts collect beside refreshAll and beside that floor.
//
// A 1,000-process tree is collected with every heap allocation counted: a steady pass makes none beyond the blocks
// of the Snapshot it returns (its process list and the texts too long to live inside their strings). Its snapshot
// is then encoded to /dev/null and written through a pipe that another thread drains, the road of a streamed line.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <new>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/base.h"
#include "proc_lister.h"
#include "procfs/procfs.h"
#include "protocol/protocol.h"
#include "sampling/sampler.h"

// Every allocation of the benchmark process is counted. operator new is global by nature, so the counter is too;
// it is atomic only because the pipe's draining thread may allocate as well.
std::atomic<uint64_t> allocationCount{0};

void* countedAllocation(std::size_t bytes) {
  allocationCount.fetch_add(1, std::memory_order_relaxed);
  if (void* block = std::malloc(bytes == 0 ? 1 : bytes)) return block;
  throw std::bad_alloc();
}

void* operator new(std::size_t bytes) { return countedAllocation(bytes); }
void* operator new[](std::size_t bytes) { return countedAllocation(bytes); }
void operator delete(void* block) noexcept { std::free(block); }
void operator delete[](void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }
void operator delete[](void* block, std::size_t) noexcept { std::free(block); }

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

// A root with sleeping children (49 unless said otherwise), in a process group of its own that is killed with the
// benchmark. The children are reaped here too (the benchmark is their subreaper), so a repetition does not leave the
// next one a tree of zombies more to scan. With a name, every process of the tree takes it as its kernel name.
class ProcessTree {
 public:
  explicit ProcessTree(const char* name = nullptr, int processCount = 50) {
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0) return;
    root_ = fork();
    if (root_ == 0) {
      setpgid(0, 0);
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (name != nullptr) prctl(PR_SET_NAME, name);
      for (int i = 1; i < processCount; ++i) {
        if (fork() == 0) {
          prctl(PR_SET_PDEATHSIG, SIGKILL);
          for (;;) pause();
        }
      }
      // Every child exists now; on a loaded machine forking a thousand takes seconds.
      if (write(ready[1], "x", 1) != 1) _exit(1);
      for (;;) pause();
    }
    close(ready[1]);
    setpgid(root_, root_);
    char byte = 0;
    if (read(ready[0], &byte, 1) != 1) std::fprintf(stderr, "the process tree did not start\n");
    close(ready[0]);
    usleep(200'000);  // let the last children reach pause()
  }
  ~ProcessTree() {
    kill(-root_, SIGKILL);
    waitpid(root_, nullptr, 0);
    // The root's exit handed its children to us before it could be reaped.
    while (waitpid(-root_, nullptr, 0) > 0) {
    }
  }
  ProcessTree(const ProcessTree&) = delete;
  ProcessTree& operator=(const ProcessTree&) = delete;
  uint32_t root() const { return static_cast<uint32_t>(root_); }

 private:
  pid_t root_ = -1;
};

// A refresh of the machine's table, which reads only what can have changed since the refresh before.
void BM_RefreshAllCpu(benchmark::State& state) {
  const ProcessTree tree;
  LinuxProcessSource source;
  source.refreshTable();
  for (auto _ : state) {
    source.refreshTable();
    benchmark::DoNotOptimize(source.table().data());
  }
  state.counters["processes"] = static_cast<double>(source.table().size());
  state.counters["partial"] = source.isListingPartial() ? 1 : 0;
}

void collectBelow(benchmark::State& state, bool wholeMachine, const char* treeName = nullptr) {
  const ProcessTree tree(treeName);
  LinuxProcessSource source;
  SkippingClock clock;
  Sampler sampler(source, clock);
  const uint32_t root = wholeMachine ? 1 : tree.root();
  sampler.prime(root);
  uint64_t retained = 0;
  for (auto _ : state) {
    const Snapshot snapshot = sampler.collect(root, {});
    retained = snapshot.retainedProcessCount;
    benchmark::DoNotOptimize(snapshot.processes.data());
  }
  state.counters["retained"] = static_cast<double>(retained);
}

void BM_CollectFiftyProcessTree(benchmark::State& state) { collectBelow(state, false); }
void BM_CollectWholeMachine(benchmark::State& state) { collectBelow(state, true); }
// Desktop helpers often have names the kernel cuts to 15 bytes (a web engine's "WebKitWebProcess"); a view that
// completes such a name reads the exe link, and here argv[0] too, since neither starts with the cut name.
void BM_CollectFiftyProcessTreeOfCutNames(benchmark::State& state) { collectBelow(state, false, "fifteen-bytes-x"); }

// The heap blocks a Snapshot owns that operator new hands out: its two lists. Its long texts are SharedText blocks,
// which come from malloc and are not counted on either side.
uint64_t snapshotBlocks(const Snapshot& snapshot) {
  return (snapshot.processes.capacity() > 0 ? 1 : 0) + (snapshot.externalProcesses.capacity() > 0 ? 1 : 0);
}

// A steady pass over a 1,000-process tree, every allocation counted beyond the blocks of the returned Snapshot.
// In a pid namespace of its own, where nothing else starts processes, every pass makes none:
//   unshare --pid --fork --mount-proc build/release/sampler_bench --benchmark_filter=Thousand
void BM_CollectThousandProcessTree(benchmark::State& state) {
  const ProcessTree tree(nullptr, 1000);
  LinuxProcessSource source;
  SkippingClock clock;
  Sampler sampler(source, clock);
  sampler.prime(tree.root());
  // The first passes open the descriptors and size the buffers; steady passes follow.
  for (int pass = 0; pass < 3; ++pass) benchmark::DoNotOptimize(sampler.collect(tree.root(), {}));
  uint64_t beyondSnapshot = 0;
  uint64_t fewestBeyondSnapshot = UINT64_MAX;
  uint64_t retained = 0;
  for (auto _ : state) {
    const uint64_t before = allocationCount.load(std::memory_order_relaxed);
    Snapshot snapshot = sampler.collect(tree.root(), {});
    const uint64_t beyond = allocationCount.load(std::memory_order_relaxed) - before - snapshotBlocks(snapshot);
    beyondSnapshot += beyond;
    fewestBeyondSnapshot = std::min(fewestBeyondSnapshot, beyond);
    retained = snapshot.retainedProcessCount;
    state.PauseTiming();
    snapshot = Snapshot{};  // freed outside the measured time, as the history would free it much later
    state.ResumeTiming();
  }
  state.counters["retained"] = static_cast<double>(retained);
  // Processes that other programs start between two passes get records, names and descriptors: a machine in
  // use allocates now and then, so the fewest per pass is the steady figure, the mean the machine's churn.
  state.counters["allocations"] = static_cast<double>(beyondSnapshot) / static_cast<double>(state.iterations());
  state.counters["fewestAllocations"] = static_cast<double>(fewestBeyondSnapshot);
}

// The floor of the same pass: the listing, every stat, the tree's statm, io and cmdline, all held.
void BM_BaselineThousandProcessPassHeldPread(benchmark::State& state);

// The files a detail view reads for each pid, with the sizes of the buffers it reads them into.
struct DetailFile {
  std::string_view name;
  size_t bufferBytes;
};
constexpr std::array<DetailFile, 4> kDetailFiles = {
    {{"stat", 4096}, {"statm", 1024}, {"io", 1024}, {"cmdline", 64 * 1024}}};
constexpr size_t kStatFile = 0;
constexpr size_t kFirstDetailFile = 1;  // a pass reads stat once, for every process

// "PID/file", relative to the /proc descriptor.
const char* procPath(uint32_t pid, std::string_view file, std::array<char, 48>& path) {
  char* end = std::to_chars(path.data(), path.data() + 16, pid).ptr;
  *end++ = '/';
  *std::copy(file.begin(), file.end(), end) = '\0';
  return path.data();
}

// (a): every detail file of every detail pid opened, read once and closed.
size_t openReadCloseDetail(const ProcLister& lister, std::span<const uint32_t> pids, std::vector<char>& buffer) {
  std::array<char, 48> path;
  size_t read = 0;
  for (const uint32_t pid : pids) {
    for (const DetailFile& file : std::span(kDetailFiles).subspan(kFirstDetailFile)) {
      const int fd = openat(lister.procFd(), procPath(pid, file.name, path), O_RDONLY | O_CLOEXEC);
      if (fd < 0) continue;
      if (::read(fd, buffer.data(), file.bufferBytes) >= 0) ++read;
      close(fd);
    }
  }
  return read;
}

// (b): descriptors kept across passes and re-read at offset 0; reopened when a read fails. The trees outlive the
// measurements, so nothing held here ever has to be dropped.
class HeldFiles {
 public:
  explicit HeldFiles(const ProcLister& lister) : lister_(lister), buffer_(64 * 1024) {}
  ~HeldFiles() {
    for (const auto& [pid, fds] : held_) {
      for (const int fd : fds) {
        if (fd >= 0) close(fd);
      }
    }
  }
  HeldFiles(const HeldFiles&) = delete;
  HeldFiles& operator=(const HeldFiles&) = delete;

  bool read(uint32_t pid, size_t file) {
    int& fd = held_.try_emplace(pid, std::array<int, 4>{-1, -1, -1, -1}).first->second[file];
    if (fd >= 0 && pread(fd, buffer_.data(), kDetailFiles[file].bufferBytes, 0) >= 0) return true;
    if (fd >= 0) close(fd);
    std::array<char, 48> path;
    fd = openat(lister_.procFd(), procPath(pid, kDetailFiles[file].name, path), O_RDONLY | O_CLOEXEC);
    return fd >= 0 && pread(fd, buffer_.data(), kDetailFiles[file].bufferBytes, 0) >= 0;
  }

  size_t detail(std::span<const uint32_t> pids) {
    size_t read = 0;
    for (const uint32_t pid : pids) {
      for (size_t file = kFirstDetailFile; file < kDetailFiles.size(); ++file) read += this->read(pid, file) ? 1 : 0;
    }
    return read;
  }

 private:
  const ProcLister& lister_;
  std::vector<char> buffer_;
  std::map<uint32_t, std::array<int, 4>> held_;
};

// The pids a pass over the tree refreshes in its detail view: the tree's and the benchmark's own.
std::vector<uint32_t> detailPids(const ProcessTree& tree) {
  LinuxProcessSource source;
  SkippingClock clock;
  Sampler sampler(source, clock);
  const Snapshot snapshot = sampler.collect(tree.root(), {});
  std::vector<uint32_t> pids;
  for (const ProcessSample& sample : snapshot.processes) pids.push_back(sample.pid);
  return pids;
}

void setFilesRead(benchmark::State& state, size_t files) { state.counters["files"] = static_cast<double>(files); }

void BM_BaselineDetailOpenReadClose(benchmark::State& state) {
  const ProcessTree tree;
  const std::vector<uint32_t> pids = detailPids(tree);
  ProcLister lister;
  std::vector<char> buffer(64 * 1024);
  size_t files = 0;
  for (auto _ : state) files = openReadCloseDetail(lister, pids, buffer);
  setFilesRead(state, files);
}

void BM_BaselineDetailHeldPread(benchmark::State& state) {
  const ProcessTree tree;
  const std::vector<uint32_t> pids = detailPids(tree);
  ProcLister lister;
  HeldFiles held(lister);
  held.detail(pids);
  size_t files = 0;
  for (auto _ : state) files = held.detail(pids);
  setFilesRead(state, files);
}

// The least a pass over the tree can cost: the listing, every process's stat, then the detail files.
void baselinePass(benchmark::State& state, const ProcessTree& tree) {
  const std::vector<uint32_t> pids = detailPids(tree);
  ProcLister lister;
  HeldFiles held(lister);
  const auto pass = [&] {
    size_t read = 0;
    for (const uint32_t pid : lister.list()) read += held.read(pid, kStatFile) ? 1 : 0;
    return read + held.detail(pids);
  };
  pass();
  size_t files = 0;
  for (auto _ : state) files = pass();
  setFilesRead(state, files);
}

void BM_BaselinePassHeldPread(benchmark::State& state) { baselinePass(state, ProcessTree()); }
void BM_BaselineThousandProcessPassHeldPread(benchmark::State& state) {
  baselinePass(state, ProcessTree(nullptr, 1000));
}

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
    sample.command =
        "/opt/app/bin/renderer-helper --type=renderer --lang=en-US --enable-features=A,B \"--title=x\" "
        "--field-trial-handle=" +
        std::to_string(i);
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

// The same line written into a pipe whose other end a thread reads and discards, as a host reads a stream: the
// kernel's copy of ~550 KB in and out of the pipe is part of what a streamed pass costs.
void BM_WriteThousandProcessSnapshotToPipe(benchmark::State& state) {
  const Snapshot snapshot = thousandProcessSnapshot();
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) {
    state.SkipWithError("no pipe");
    return;
  }
  fcntl(ends[1], F_SETPIPE_SZ, 1 << 20);
  std::thread drain([readEnd = ends[0]] {
    std::vector<char> buffer(1 << 20);
    while (read(readEnd, buffer.data(), buffer.size()) > 0) {
    }
  });
  {
    MessageWriter writer(ends[1]);
    for (auto _ : state) {
      const IoStatus status = writer.sendSnapshot(snapshot);
      benchmark::DoNotOptimize(status);
    }
  }
  close(ends[1]);
  drain.join();
  close(ends[0]);
}

// With repetitions, the fastest one: on a shared machine, the least disturbed estimate of what the work costs.
double minimum(const std::vector<double>& values) { return *std::min_element(values.begin(), values.end()); }

BENCHMARK(BM_RefreshAllCpu)->Unit(benchmark::kMicrosecond)->ComputeStatistics("min", minimum);
BENCHMARK(BM_CollectFiftyProcessTree)->Unit(benchmark::kMicrosecond)->ComputeStatistics("min", minimum);
BENCHMARK(BM_CollectWholeMachine)->Unit(benchmark::kMicrosecond)->ComputeStatistics("min", minimum);
BENCHMARK(BM_CollectFiftyProcessTreeOfCutNames)->Unit(benchmark::kMicrosecond)->ComputeStatistics("min", minimum);
BENCHMARK(BM_BaselineDetailOpenReadClose)->Unit(benchmark::kMicrosecond)->ComputeStatistics("min", minimum);
BENCHMARK(BM_BaselineDetailHeldPread)->Unit(benchmark::kMicrosecond)->ComputeStatistics("min", minimum);
BENCHMARK(BM_BaselinePassHeldPread)->Unit(benchmark::kMicrosecond)->ComputeStatistics("min", minimum);
BENCHMARK(BM_EncodeThousandProcessSnapshot)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WriteThousandProcessSnapshotToPipe)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CollectThousandProcessTree)->Unit(benchmark::kMicrosecond)->ComputeStatistics("min", minimum);
BENCHMARK(BM_BaselineThousandProcessPassHeldPread)->Unit(benchmark::kMicrosecond)->ComputeStatistics("min", minimum);

// Console output, then collect's time beside refreshAll's and beside the floor of its reads, from the medians and
// from the minimums over repetitions (or from the single run without them).
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  RatioReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      const std::string& name = run.run_name.function_name;
      const double us = run.GetAdjustedRealTime();
      if (run.aggregate_name.empty()) {
        medianUs_[name] = us;
        minimumUs_[name] = us;
      } else if (run.aggregate_name == "median") {
        medianUs_[name] = us;
      } else if (run.aggregate_name == "min") {
        minimumUs_[name] = us;
      }
    }
  }

  void printRatios() {
    printRatios("median", medianUs_);
    printRatios("min", minimumUs_);
    printThousand("median", medianUs_);
  }

 private:
  void printRatios(const char* statistic, std::map<std::string, double>& us) {
    const double refresh = us["BM_RefreshAllCpu"];
    const double collect = us["BM_CollectFiftyProcessTree"];
    const double floor = us["BM_BaselinePassHeldPread"];
    const double detailA = us["BM_BaselineDetailOpenReadClose"];
    const double detailB = us["BM_BaselineDetailHeldPread"];
    if (refresh <= 0 || collect <= 0 || floor <= 0 || detailA <= 0 || detailB <= 0) return;
    std::array<char, 512> line;
    std::snprintf(line.data(), line.size(),
                  "%s: collect(50-process tree) %.0f us = %.2f x refreshAll{cpu} (%.0f us), %.2f x the floor of its "
                  "reads (%.0f us); collect - refreshAll %.0f us beside the detail reads' (a) open/read/close %.0f "
                  "us, (b) held pread %.0f us\n",
                  statistic, collect, collect / refresh, refresh, collect / floor, floor, collect - refresh, detailA,
                  detailB);
    GetOutputStream() << line.data() << std::flush;
  }

  void printThousand(const char* statistic, std::map<std::string, double>& us) {
    const double collect = us["BM_CollectThousandProcessTree"];
    const double floor = us["BM_BaselineThousandProcessPassHeldPread"];
    const double encode = us["BM_EncodeThousandProcessSnapshot"];
    const double write = us["BM_WriteThousandProcessSnapshotToPipe"];
    if (collect <= 0 || floor <= 0 || encode <= 0 || write <= 0) return;
    std::array<char, 512> line;
    std::snprintf(line.data(), line.size(),
                  "%s: 1,000-process tree: collect %.0f us = %.2f x the floor of its reads (%.0f us); its snapshot "
                  "line encoded %.0f us (%.2f x the reads' floor), encoded and written through a pipe %.0f us "
                  "(%.2f x)\n",
                  statistic, collect, collect / floor, floor, encode, encode / floor, write, write / floor);
    GetOutputStream() << line.data() << std::flush;
  }

  std::map<std::string, double> medianUs_;
  std::map<std::string, double> minimumUs_;
};

}  // namespace
}  // namespace treemon

int main(int argc, char** argv) {
  prctl(PR_SET_CHILD_SUBREAPER, 1);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  treemon::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.printRatios();
  benchmark::Shutdown();
  return 0;
}
