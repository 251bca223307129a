// The cost of one refresh of every process, next to the least the kernel allows measured in the same run:
// (a) open, read and close every /proc/PID/stat through a held /proc descriptor, and (b) keep each stat descriptor
// open and re-read it with pread at offset 0. Over the live machine and over 1000 and 5000 sleeping processes that
// the benchmark starts and tears down by pid; then the detail refresh of a 50-process tree.
//
//   build/release/process_view_bench --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true
//       --benchmark_report_aggregates_only=true   (one command line)
//
// The machine is shared: interleaved repetitions keep a burst of someone else's load from landing on one method.
// Each group ends with a line giving refreshAll's time per process over the cheaper baseline's.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "proc_lister.h"
#include "sampling/clock.h"
#include "sampling/linux_process_source.h"
#include "sampling/detail_view.h"
#include "sampling/identity_view.h"

namespace treemon {
namespace {


// Children that do nothing until killed; they die with the benchmark should it crash.
class Population {
 public:
  // Each child runs program when it is given, and otherwise sleeps as a copy of the benchmark.
  Population(size_t count, const char* program = nullptr) {
    pids_.reserve(count);
    for (size_t i = 0; i < count; ++i) {
      const pid_t pid = fork();
      if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (program != nullptr) {
          execl(program, program, "1000", static_cast<char*>(nullptr));
        }
        for (;;) pause();
      }
      if (pid < 0) {
        std::perror("fork");
        break;
      }
      pids_.push_back(pid);
    }
  }
  ~Population() {
    for (const pid_t pid : pids_) kill(pid, SIGKILL);
    for (const pid_t pid : pids_) waitpid(pid, nullptr, 0);
  }
  Population(const Population&) = delete;
  Population& operator=(const Population&) = delete;

  std::vector<uint32_t> pids() const { return {pids_.begin(), pids_.end()}; }

 private:
  std::vector<pid_t> pids_;
};

const char* statPath(uint32_t pid, std::array<char, 32>& path) {
  char* end = std::to_chars(path.data(), path.data() + 16, pid).ptr;
  std::copy_n("/stat", 6, end);
  return path.data();
}

// (a): one open, read and close per process and pass.
size_t openReadClosePass(ProcLister& lister) {
  std::array<char, 4096> buffer;
  std::array<char, 32> path;
  size_t read = 0;
  for (const uint32_t pid : lister.list()) {
    const int fd = openat(lister.procFd(), statPath(pid, path), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    if (::read(fd, buffer.data(), buffer.size()) > 0) ++read;
    close(fd);
  }
  return read;
}

// (b): descriptors kept across passes, re-read at offset 0, closed when their process is gone.
class HeldPread {
 public:
  HeldPread() = default;
  ~HeldPread() {
    for (const auto& [pid, fd] : held_) close(fd);
  }
  HeldPread(const HeldPread&) = delete;
  HeldPread& operator=(const HeldPread&) = delete;

  size_t pass(ProcLister& lister) {
    std::array<char, 4096> buffer;
    std::array<char, 32> path;
    size_t read = 0;
    for (const uint32_t pid : lister.list()) {
      int& fd = held_.try_emplace(pid, -1).first->second;
      if (fd >= 0 && pread(fd, buffer.data(), buffer.size(), 0) > 0) {
        ++read;
        continue;
      }
      if (fd >= 0) close(fd);
      fd = openat(lister.procFd(), statPath(pid, path), O_RDONLY | O_CLOEXEC);
      if (fd >= 0 && pread(fd, buffer.data(), buffer.size(), 0) > 0) ++read;
    }
    return read;
  }

 private:
  // Pids of exited processes are left behind here; the populations outlive the measurements, so none exits.
  std::map<uint32_t, int> held_;
};

void setPerProcess(benchmark::State& state, size_t processes) {
  state.counters["processes"] = static_cast<double>(processes);
  state.counters["per_process"] = benchmark::Counter(
      static_cast<double>(processes), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// With repetitions, the fastest one: on a shared machine, the least disturbed estimate of what the work costs.
double minimum(const std::vector<double>& values) { return *std::min_element(values.begin(), values.end()); }

// Console output plus, per group, refreshAll's time per process over the cheaper baseline's (the minimum over
// repetitions when there are any).
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  RatioReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      const auto counter = run.counters.find("per_process");
      if (counter != run.counters.end() && (run.aggregate_name.empty() || run.aggregate_name == "min")) {
        perProcessNs_[run.run_name.function_name] = counter->second.value * 1e9;
      }
    }
  }

  void printRatios(const std::string& group) {
    const double view = perProcessNs_["refreshAll_cpu/" + group];
    const double a = perProcessNs_["baseline_open_read_close/" + group];
    const double b = perProcessNs_["baseline_held_pread/" + group];
    if (view <= 0 || a <= 0 || b <= 0) return;
    std::array<char, 256> line;
    std::snprintf(line.data(), line.size(),
                  "%s per process: refreshAll %.0f ns, (a) open/read/close %.0f ns, (b) held pread %.0f ns; "
                  "b/a %.2f, refreshAll/min(a,b) %.2f\n",
                  group.c_str(), view, a, b, b / a, view / std::min(a, b));
    GetOutputStream() << line.data() << std::flush;
  }

 private:
  std::map<std::string, double> perProcessNs_;
};

void runRefreshAllGroup(RatioReporter& reporter, size_t extraProcesses) {
  const std::string group = extraProcesses == 0 ? "live" : "live+" + std::to_string(extraProcesses);
  const Population population(extraProcesses);
  LinuxProcessSource source;
  SystemClock clock;
  IdentityView view(source, clock);
  ProcLister lister;
  HeldPread held;

  benchmark::RegisterBenchmark(("refreshAll_cpu/" + group).c_str(), [&](benchmark::State& state) {
    view.refreshAll();  // the steady state: every record and descriptor already there
    for (auto _ : state) view.refreshAll();
    setPerProcess(state, view.processCount());
  })->ComputeStatistics("min", minimum);
  benchmark::RegisterBenchmark(("baseline_open_read_close/" + group).c_str(), [&](benchmark::State& state) {
    size_t processes = 0;
    for (auto _ : state) processes = openReadClosePass(lister);
    setPerProcess(state, processes);
  })->ComputeStatistics("min", minimum);
  benchmark::RegisterBenchmark(("baseline_held_pread/" + group).c_str(), [&](benchmark::State& state) {
    held.pass(lister);
    size_t processes = 0;
    for (auto _ : state) processes = held.pass(lister);
    setPerProcess(state, processes);
  })->ComputeStatistics("min", minimum);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::ClearRegisteredBenchmarks();
  reporter.printRatios(group);
}

void runRefreshListedTree(RatioReporter& reporter) {
  const Population tree(50, "/bin/sleep");
  const std::vector<uint32_t> pids = tree.pids();
  LinuxProcessSource source;
  SystemClock clock;
  // Let the children get past exec, so their command lines are the program's.
  clock.sleepFor(std::chrono::milliseconds(200));
  // A pass refreshes the identity view of the machine just before, which lets the source hold the files it reads.
  IdentityView identities(source, clock);
  identities.refreshAll();
  benchmark::RegisterBenchmark("refreshDetail/tree50", [&](benchmark::State& state) {
    size_t processes = 0;
    for (auto _ : state) {
      // A detail view made empty, refreshed once for the selected pids.
      DetailView detail(source);
      detail.refresh(pids, identities);
      processes = detail.processCount();
      benchmark::DoNotOptimize(detail.records().data());
    }
    setPerProcess(state, processes);
  })->ComputeStatistics("min", minimum);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::ClearRegisteredBenchmarks();
}

}  // namespace
}  // namespace treemon

int main(int argc, char** argv) {
  treemon::raiseOpenFileLimit();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  treemon::RatioReporter reporter;
  for (const size_t extra : {0, 1000, 5000}) treemon::runRefreshAllGroup(reporter, extra);
  treemon::runRefreshListedTree(reporter);
  benchmark::Shutdown();
  return 0;
}
