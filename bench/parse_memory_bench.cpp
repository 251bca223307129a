// Peak heap of the intake for one very long command line, by the shape of the line: what framing, parsing, the
// item handed to the main thread and the writing of its answer hold at once. Target: at most 4 times the line's
// length plus 16 MiB. The hardest shapes are a wrongly typed string of characters that do not print, whose
// description is six times the string (each byte 0x7f becomes \u{7f}) and seven times once escaped on the wire: it
// is described while it is written, never held whole; and external-process lists of short entries, four bytes of
// line for [1], ten for a different 7-digit pid each time: they are folded into the command's set as they are read,
// 16 bytes for each different pid.
// The line is fed through a pipe to the real intake from memory mapped outside the heap, so only treemon's own
// allocations are counted. Lines of 10 and 50 MB run by default; `--large` adds 200 MB.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <thread>
#include <variant>

#include "control/command_intake.h"

// The counters must see every allocation of the process, on both threads, so they are the one piece of global
// state here; a bench binary has no other use for operator new.
namespace {

std::atomic<int64_t> heapBytes{0};
std::atomic<int64_t> peakHeapBytes{0};

void noteAllocated(void* block) {
  const auto size = static_cast<int64_t>(malloc_usable_size(block));
  const int64_t now = heapBytes.fetch_add(size, std::memory_order_relaxed) + size;
  int64_t peak = peakHeapBytes.load(std::memory_order_relaxed);
  while (now > peak && !peakHeapBytes.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
  }
}

void* countedAllocate(size_t size) {
  void* block = std::malloc(size == 0 ? 1 : size);
  if (block == nullptr) throw std::bad_alloc();
  noteAllocated(block);
  return block;
}

void* countedAllocateAligned(size_t size, std::align_val_t alignment) {
  void* block = std::aligned_alloc(
      static_cast<size_t>(alignment),
      (std::max<size_t>(size, 1) + static_cast<size_t>(alignment) - 1) & ~(static_cast<size_t>(alignment) - 1));
  if (block == nullptr) throw std::bad_alloc();
  noteAllocated(block);
  return block;
}

void countedFree(void* block) {
  if (block == nullptr) return;
  heapBytes.fetch_sub(static_cast<int64_t>(malloc_usable_size(block)), std::memory_order_relaxed);
  std::free(block);
}

}  // namespace

void* operator new(size_t size) { return countedAllocate(size); }
void* operator new[](size_t size) { return countedAllocate(size); }
void* operator new(size_t size, std::align_val_t alignment) { return countedAllocateAligned(size, alignment); }
void* operator new[](size_t size, std::align_val_t alignment) { return countedAllocateAligned(size, alignment); }
void operator delete(void* block) noexcept { countedFree(block); }
void operator delete[](void* block) noexcept { countedFree(block); }
void operator delete(void* block, size_t) noexcept { countedFree(block); }
void operator delete[](void* block, size_t) noexcept { countedFree(block); }
void operator delete(void* block, std::align_val_t) noexcept { countedFree(block); }
void operator delete[](void* block, std::align_val_t) noexcept { countedFree(block); }
void operator delete(void* block, size_t, std::align_val_t) noexcept { countedFree(block); }
void operator delete[](void* block, size_t, std::align_val_t) noexcept { countedFree(block); }

namespace treemon {
namespace {

constexpr int64_t kMiB = 1 << 20;
constexpr int64_t kAllowanceBytes = 16 * kMiB;
constexpr int64_t kLineFactor = 4;

// A line built in memory of its own, outside the counted heap, ending in a line feed.
class MappedLine {
 public:
  explicit MappedLine(size_t capacity)
      : capacity_(capacity),
        data_(
            static_cast<char*>(::mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0))) {
    if (data_ == MAP_FAILED) std::abort();
  }
  ~MappedLine() { ::munmap(data_, capacity_); }
  MappedLine(const MappedLine&) = delete;
  MappedLine& operator=(const MappedLine&) = delete;

  void append(std::string_view piece) {
    std::memcpy(data_ + size_, piece.data(), piece.size());
    size_ += piece.size();
  }
  // Repeats `element` (with `separator` between) until the line is `bodyBytes` long.
  void fill(std::string_view element, std::string_view separator, size_t bodyBytes) {
    for (bool first = true; size_ + separator.size() + element.size() < bodyBytes; first = false) {
      if (!first) append(separator);
      append(element);
    }
  }
  // The same with elements `open` N `close` for N counting up from `from`.
  void fillCounting(std::string_view open, uint64_t from, std::string_view close, size_t bodyBytes) {
    for (uint64_t number = from;; ++number) {
      const std::string element = std::string(open) + std::to_string(number) + std::string(close);
      if (size_ + 1 + element.size() >= bodyBytes) return;
      if (number != from) append(",");
      append(element);
    }
  }
  std::string_view text() const { return std::string_view(data_, size_); }

 private:
  size_t capacity_;
  char* data_;
  size_t size_ = 0;
};

enum class Shape {
  SurplusElements,
  UnknownMemberArray,
  ProcessList,
  DenseProcessList,
  OnePidList,
  OnePidObjectList,
  DistinctPidList,
  ConfigureOnePidList,
  WrongTypeString,
  WrongTypeUnprintableString,
  RequestId,
};

// Writes one line of the shape, `bytes` long give or take an element, into `line`.
void buildLine(Shape shape, size_t bytes, MappedLine& line) {
  switch (shape) {
    case Shape::SurplusElements:
      line.append(R"(["sampleNow",3,"r",)");
      line.fill("0", ",", bytes);
      line.append("]");
      break;
    case Shape::UnknownMemberArray:
      // Before the tag, so nothing yet tells the reader which command the member belongs to.
      line.append(R"({"x":[)");
      line.fill("0", ",", bytes);
      line.append(R"(],"type":"sampleNow","version":3,"requestId":"r"})");
      break;
    case Shape::ProcessList:
      line.append(R"({"type":"setExternalProcesses","version":3,"processes":[)");
      line.fill(R"({"pid":4194303,"startTimeMs":1700000000000})", ",", bytes);
      line.append("]}");
      break;
    case Shape::DenseProcessList:
      line.append(R"({"type":"setExternalProcesses","version":3,"processes":[)");
      line.fill("[4194303]", ",", bytes);
      line.append("]}");
      break;
    case Shape::OnePidList:
      line.append(R"({"type":"setExternalProcesses","version":3,"processes":[)");
      line.fill("[1]", ",", bytes);
      line.append("]}");
      break;
    case Shape::OnePidObjectList:
      line.append(R"({"type":"setExternalProcesses","version":3,"processes":[)");
      line.fill(R"({"pid":1})", ",", bytes);
      line.append("]}");
      break;
    case Shape::DistinctPidList:
      line.append(R"({"type":"setExternalProcesses","version":3,"processes":[)");
      line.fillCounting("[", 1'000'000, "]", bytes);
      line.append("]}");
      break;
    case Shape::ConfigureOnePidList:
      line.append(R"({"type":"configure","version":3,"rootPid":1,"sampleIntervalMs":0,"externalProcesses":[)");
      line.fill("[1]", ",", bytes);
      line.append("]}");
      break;
    case Shape::WrongTypeString:
      line.append(R"({"type":"setStreaming","version":3,"enabled":")");
      line.fill("x", "", bytes);
      line.append(R"("})");
      break;
    case Shape::WrongTypeUnprintableString:
      line.append(R"({"type":"setStreaming","version":3,"enabled":")");
      line.fill("\x7f", "", bytes);
      line.append(R"("})");
      break;
    case Shape::RequestId:
      line.append(R"({"type":"sampleNow","version":3,"requestId":")");
      line.fill("r", "", bytes);
      line.append(R"("})");
      break;
  }
  line.append("\n");
}

// Feeds the line to the intake over a pipe and takes the one item it sends, as the main loop would; returns the
// peak heap above what was in use before, and what the item was.
int64_t peakOfIntake(std::string_view line, std::string& outcome) {
  int fds[2];
  if (::pipe(fds) != 0) std::abort();
  const int64_t before = heapBytes.load();
  peakHeapBytes.store(before);
  {
    CommandChannel channel;
    std::thread intake(runCommandIntake, fds[0], std::ref(channel));
    std::thread host([line, fd = fds[1]] {
      std::string_view left = line;
      while (!left.empty()) {
        const ssize_t written = ::write(fd, left.data(), left.size());
        if (written <= 0) break;
        left.remove_prefix(static_cast<size_t>(written));
      }
      ::close(fd);
    });
    for (;;) {
      Received received = channel.receive(std::chrono::minutes(5));
      if (auto* item = std::get_if<IntakeItem>(&received)) {
        if (auto* error = std::get_if<IntakeErrorText>(item)) {
          outcome = error->text.head.substr(0, 60);
          // Answered as the main thread would, to a sink that keeps nothing.
          const int sink = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
          MessageWriter writer(sink);
          if (!writer.sendRejection("invalid-command", error->text, true).ok()) std::abort();
          writer.close();
          ::close(sink);
        } else {
          outcome = "accepted";
        }
        continue;
      }
      break;
    }
    host.join();
    intake.join();
  }
  ::close(fds[0]);
  return peakHeapBytes.load() - before;
}

void intakePeak(benchmark::State& state, Shape shape) {
  const auto lineBytes = static_cast<size_t>(state.range(0));
  MappedLine line(lineBytes + 4096);
  buildLine(shape, lineBytes, line);
  int64_t peak = 0;
  std::string outcome;
  for (auto _ : state) peak = peakOfIntake(line.text(), outcome);
  const auto size = static_cast<double>(line.text().size());
  state.counters["line_MiB"] = size / kMiB;
  state.counters["peak_MiB"] = static_cast<double>(peak) / kMiB;
  state.counters["peak_per_line_byte"] = static_cast<double>(peak) / size;
  const int64_t budget = kLineFactor * static_cast<int64_t>(line.text().size()) + kAllowanceBytes;
  state.counters["within_4x_plus_16MiB"] = peak <= budget ? 1 : 0;
  state.SetLabel(outcome);
}

void registerAll(bool large) {
  const struct {
    const char* name;
    Shape shape;
  } shapes[] = {
      {"surplus_array_elements", Shape::SurplusElements},
      {"unknown_member_huge_array", Shape::UnknownMemberArray},
      {"external_process_list", Shape::ProcessList},
      {"external_process_list_pids_only", Shape::DenseProcessList},
      {"external_process_list_of_one_pid", Shape::OnePidList},
      {"external_process_list_of_one_pid_objects", Shape::OnePidObjectList},
      {"external_process_list_of_distinct_7_digit_pids", Shape::DistinctPidList},
      {"configure_external_processes_of_one_pid", Shape::ConfigureOnePidList},
      {"wrongly_typed_long_string", Shape::WrongTypeString},
      {"wrongly_typed_unprintable_string", Shape::WrongTypeUnprintableString},
      {"long_request_id", Shape::RequestId},
  };
  for (const auto& s : shapes) {
    auto* bench = benchmark::RegisterBenchmark(s.name, intakePeak, s.shape);
    bench->Arg(10'000'000)->Arg(50'000'000)->Iterations(1)->Unit(benchmark::kMillisecond);
    if (large) bench->Arg(200'000'000);
  }
}

}  // namespace
}  // namespace treemon

int main(int argc, char** argv) {
  bool large = false;
  int kept = 1;
  for (int index = 1; index < argc; ++index) {
    if (std::string_view(argv[index]) == "--large") {
      large = true;
    } else {
      argv[kept++] = argv[index];
    }
  }
  argc = kept;
  benchmark::Initialize(&argc, argv);
  treemon::registerAll(large);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
