#include "sampling/linux_process_source.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <limits>
#include <string>
#include <string_view>

#include "sampling/pid_order.h"
#include "sampling/proc_parsers.h"

namespace treemon {
namespace {

// Descriptors left to the rest of treemon and to the files opened for one read only.
constexpr size_t kReservedDescriptors = 64;
// The kernel's default ceiling on descriptors; a hard limit of "unlimited" cannot be reached beyond it.
constexpr rlim_t kMaxWantedOpenFiles = 1 << 20;
constexpr size_t kDirectoryBufferBytes = 64 * 1024;
constexpr uint64_t kFallbackClockTicksPerSecond = 100;
constexpr uint64_t kFallbackPageSizeBytes = 4096;
// /proc/stat has a line per CPU and a number per interrupt: about 1 KiB on a small machine, far more on a large one.
constexpr size_t kInitialKernelStatBytes = 4096;
constexpr size_t kMaxKernelStatBytes = size_t{4} << 20;

// "PID/file", relative to the /proc descriptor, built without allocating.
struct ProcessPath {
  std::array<char, 48> text{};

  ProcessPath(uint32_t pid, std::string_view file) {
    char* end = std::to_chars(text.data(), text.data() + 16, pid).ptr;
    *end++ = '/';
    end = std::copy(file.begin(), file.end(), end);
    *end = '\0';
  }
  const char* c_str() const { return text.data(); }
};

const char* fileName(ProcessFile file) {
  switch (file) {
    case ProcessFile::Stat:
      return "stat";
    case ProcessFile::Statm:
      return "statm";
    case ProcessFile::Io:
      return "io";
    case ProcessFile::Cmdline:
      return "cmdline";
    case ProcessFile::Executable:
      return "exe";
  }
  return "stat";
}

// The kernel writes each per-process file whole into a read at offset 0 that has room for it (cmdline up to the
// room there is), so one pread is the whole file and asking again for the end would only cost a system call.
std::optional<size_t> readFromStart(int fd, std::span<char> buffer) {
  for (;;) {
    // The system call itself rather than pread: the library's pread is a thread cancellation point, which in a
    // process of two threads costs two atomic updates around every call, and a pass makes one call per process of
    // the machine. treemon never cancels a thread.
    const auto bytes = static_cast<ssize_t>(::syscall(SYS_pread64, fd, buffer.data(), buffer.size(), 0));
    if (bytes >= 0) return static_cast<size_t>(bytes);
    if (errno != EINTR) return std::nullopt;
  }
}

std::optional<uint32_t> parsePid(const char* name) {
  uint32_t pid = 0;
  const std::string_view text(name);
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), pid);
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return pid;
}

int64_t nanoseconds(const timespec& time) { return static_cast<int64_t>(time.tv_sec) * 1'000'000'000 + time.tv_nsec; }

// The wall-clock instant of boot, which every start tick counts from, is CLOCK_REALTIME minus CLOCK_BOOTTIME. The
// kernel's own btime is cut to the second, which made every start time up to a second early. The boot clock is read
// between two wall readings, and of a few tries the one whose wall readings lie closest together wins, so a
// preemption in between cannot shift the result.
uint64_t readBootTimeUnixNs() {
  constexpr int kTries = 5;
  int64_t bestGapNs = std::numeric_limits<int64_t>::max();
  int64_t bootNs = 0;
  for (int attempt = 0; attempt < kTries; ++attempt) {
    timespec wallBefore{};
    timespec sinceBoot{};
    timespec wallAfter{};
    if (clock_gettime(CLOCK_REALTIME, &wallBefore) != 0 || clock_gettime(CLOCK_BOOTTIME, &sinceBoot) != 0 ||
        clock_gettime(CLOCK_REALTIME, &wallAfter) != 0) {
      return 0;
    }
    const int64_t gapNs = nanoseconds(wallAfter) - nanoseconds(wallBefore);
    if (gapNs < 0 || gapNs >= bestGapNs) continue;
    bestGapNs = gapNs;
    bootNs = nanoseconds(wallBefore) + gapNs / 2 - nanoseconds(sinceBoot);
  }
  return bootNs > 0 ? static_cast<uint64_t>(bootNs) : 0;
}

// Whether /proc shows every process, so that a listing changes only when a task is made.
bool readListsEveryProcess(int procFd) {
  const int fd = openat(procFd, "self/mountinfo", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::string text;
  std::array<char, 4096> chunk;
  ssize_t bytes = 0;
  while ((bytes = read(fd, chunk.data(), chunk.size())) != 0) {
    if (bytes > 0) {
      text.append(chunk.data(), static_cast<size_t>(bytes));
    } else if (errno != EINTR) {
      break;
    }
  }
  close(fd);
  return bytes == 0 && listsEveryProcess(text);
}

size_t heldLimitFromRlimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  const rlim_t soft = std::min(limit.rlim_cur, kMaxWantedOpenFiles);
  return soft > kReservedDescriptors ? static_cast<size_t>(soft) - kReservedDescriptors : 0;
}

}  // namespace

void raiseOpenFileLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  const rlim_t wanted = std::min(limit.rlim_max, kMaxWantedOpenFiles);
  if (limit.rlim_cur >= wanted) return;
  limit.rlim_cur = wanted;
  setrlimit(RLIMIT_NOFILE, &limit);
}

LinuxProcessSource::LinuxProcessSource() {
  procFd_ = open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const long ticks = sysconf(_SC_CLK_TCK);
  const long pageSize = sysconf(_SC_PAGESIZE);
  constants_.clockTicksPerSecond = ticks > 0 ? static_cast<uint64_t>(ticks) : kFallbackClockTicksPerSecond;
  constants_.pageSizeBytes = pageSize > 0 ? static_cast<uint64_t>(pageSize) : kFallbackPageSizeBytes;
  constants_.bootTimeUnixNs = readBootTimeUnixNs();
  mayReuseListing_ = procFd_ >= 0 && readListsEveryProcess(procFd_);
}

LinuxProcessSource::~LinuxProcessSource() {
  releaseHeldDescriptors();
  if (kernelStatFd_ >= 0) close(kernelStatFd_);
  if (procFd_ >= 0) close(procFd_);
}

KernelConstants LinuxProcessSource::constants() const { return constants_; }

size_t LinuxProcessSource::heldDescriptorCount() const { return openHeldCount_; }

bool LinuxProcessSource::listPids(std::vector<uint32_t>& pids) {
  pids.clear();
  if (procFd_ < 0) procFd_ = open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (procFd_ < 0) return false;
  heldLimit_ = std::min(heldLimitFromRlimit(), heldCap_);
  // Read before the directory: a task made after this reading moves the count the next listing compares with.
  const std::optional<uint64_t> forkCount = mayReuseListing_ ? readForkCount() : std::nullopt;
  if (forkCount && forkCount == listedForkCount_ && !mustReadDirectory_) {
    reuseListing(pids);
    return true;
  }
  listedForkCount_.reset();
  if (!listDirectory(pids)) return false;
  listedForkCount_ = forkCount;
  mustReadDirectory_ = false;
  ++directoryListingCount_;
  return true;
}

bool LinuxProcessSource::listDirectory(std::vector<uint32_t>& pids) {
  if (lseek(procFd_, 0, SEEK_SET) != 0) return false;
  directoryBuffer_.resize(kDirectoryBufferBytes);
  for (;;) {
    const ssize_t bytes = getdents64(procFd_, directoryBuffer_.data(), directoryBuffer_.size());
    if (bytes < 0) {
      if (errno == EINTR) continue;
      pids.clear();
      return false;
    }
    if (bytes == 0) break;
    for (ssize_t offset = 0; offset < bytes;) {
      const auto* entry = reinterpret_cast<const dirent64*>(directoryBuffer_.data() + offset);
      offset += entry->d_reclen;
      if (entry->d_name[0] < '1' || entry->d_name[0] > '9') continue;
      if (const std::optional<uint32_t> pid = parsePid(entry->d_name)) pids.push_back(*pid);
    }
  }
  if (!std::is_sorted(pids.begin(), pids.end())) std::sort(pids.begin(), pids.end());

  // Keep the descriptors of processes listed again, each unbound until its next read; close those of the rest,
  // whose processes are gone.
  nextHeld_.clear();
  auto previous = held_.begin();
  const auto closeAll = [this](HeldFiles& held) {
    for (int& fd : held.fds) closeHeld(fd);
  };
  for (const uint32_t pid : pids) {
    for (; previous != held_.end() && previous->pid < pid; ++previous) closeAll(*previous);
    if (previous != held_.end() && previous->pid == pid) {
      HeldFiles& kept = nextHeld_.emplace_back(*previous++);
      kept.binding = Binding::Unbound;
      kept.startTicks.reset();
    } else if (nextHeld_.empty() || nextHeld_.back().pid != pid) {
      nextHeld_.emplace_back().pid = pid;
    }
  }
  for (; previous != held_.end(); ++previous) closeAll(*previous);
  std::swap(held_, nextHeld_);
  nextHeldHint_ = 0;
  return true;
}

void LinuxProcessSource::reuseListing(std::vector<uint32_t>& pids) {
  // A process marked gone had every descriptor closed then; the others start unbound, as after a listing.
  size_t kept = 0;
  for (HeldFiles& held : held_) {
    if (held.binding == Binding::Gone) continue;
    held.binding = Binding::Unbound;
    held.startTicks.reset();
    pids.push_back(held.pid);
    if (&held_[kept] != &held) held_[kept] = held;
    ++kept;
  }
  held_.resize(kept);
  nextHeldHint_ = 0;
}

std::optional<uint64_t> LinuxProcessSource::readForkCount() {
  if (kernelStatFd_ < 0) kernelStatFd_ = openat(procFd_, "stat", O_RDONLY | O_CLOEXEC);
  if (kernelStatFd_ < 0) return std::nullopt;
  if (kernelStatBuffer_.empty()) kernelStatBuffer_.resize(kInitialKernelStatBytes);
  for (;;) {
    const std::optional<size_t> bytes = readFromStart(kernelStatFd_, kernelStatBuffer_);
    if (!bytes) return std::nullopt;
    // A read that filled the buffer may have been cut before the count, which comes late in the file.
    if (*bytes < kernelStatBuffer_.size()) {
      return parseForkCount(std::string_view(kernelStatBuffer_.data(), *bytes));
    }
    if (kernelStatBuffer_.size() >= kMaxKernelStatBytes) return std::nullopt;
    kernelStatBuffer_.resize(kernelStatBuffer_.size() * 2);
  }
}

size_t LinuxProcessSource::directoryListingCount() const { return directoryListingCount_; }

bool LinuxProcessSource::recordStatFailure(int error) {
  if (error == 0 || error == ESRCH || error == ENOENT) return true;
  mustReadDirectory_ = true;
  return false;
}

void LinuxProcessSource::releaseUnreadDetailFiles() {
  for (HeldFiles& held : held_) {
    if (!held.isDetailRead) {
      for (size_t slot = kFirstDetailFile; slot < kHeldFileCount; ++slot) closeHeld(held.fds[slot]);
    }
    held.isDetailRead = false;
  }
}

std::optional<size_t> LinuxProcessSource::readFile(uint32_t pid, ProcessFile file, std::span<char> buffer) {
  if (procFd_ < 0) return std::nullopt;
  HeldFiles* const held = findHeld(pid);
  if (held == nullptr) return readFresh(pid, file, buffer);
  if (held->binding == Binding::Unbound) {
    // The stat read that binds is the caller's own read when it asked for stat.
    if (file == ProcessFile::Stat) return bind(*held, buffer);
    if (!bind(*held, statScratch_)) return std::nullopt;
  }
  if (held->binding == Binding::Gone) return std::nullopt;
  return readBound(*held, file, buffer);
}

LinuxProcessSource::HeldFiles* LinuxProcessSource::findHeld(uint32_t pid) {
  return findInPidOrder(std::span<HeldFiles>(held_), pid, nextHeldHint_);
}

// Reads stat into buffer, through the held descriptor while its process lives, else afresh: the process found
// becomes the bound one.
std::optional<size_t> LinuxProcessSource::bind(HeldFiles& held, std::span<char> buffer) {
  // Only cmdline may be empty (a kernel thread, a zombie); an empty stat means its process is gone.
  int& statFd = held.fds[kStatSlot];
  if (statFd >= 0) {
    const std::optional<size_t> bytes = readFromStart(statFd, buffer);
    if (bytes && *bytes > 0) {
      held.binding = Binding::Bound;
      return bytes;
    }
    // The process they were opened for is gone; a newer one may have the pid now.
    recordStatFailure(bytes ? 0 : errno);
    for (int& fd : held.fds) closeHeld(fd);
  }
  const int fd = openProcessFile(held.pid, "stat");
  if (fd < 0) {
    if (recordStatFailure(errno)) held.binding = Binding::Gone;
    return std::nullopt;
  }
  const std::optional<size_t> bytes = readFromStart(fd, buffer);
  if (!bytes || *bytes == 0) {
    const int error = bytes ? 0 : errno;
    close(fd);
    if (recordStatFailure(error)) held.binding = Binding::Gone;
    return std::nullopt;
  }
  if (openHeldCount_ < heldLimit_) {
    statFd = fd;
    ++openHeldCount_;
  } else {
    close(fd);
    const std::optional<StatFields> stat = parseStat(std::string_view(buffer.data(), *bytes));
    if (!stat) return std::nullopt;
    held.startTicks = stat->startTicks;
  }
  held.binding = Binding::Bound;
  return bytes;
}

std::optional<size_t> LinuxProcessSource::readBound(HeldFiles& held, ProcessFile file, std::span<char> buffer) {
  const bool isHoldable = file != ProcessFile::Executable;
  const auto slot = static_cast<size_t>(file);
  if (file != ProcessFile::Stat && isHoldable) held.isDetailRead = true;
  if (isHoldable && held.fds[slot] >= 0) {
    const std::optional<size_t> bytes = readFromStart(held.fds[slot], buffer);
    if (bytes && (*bytes > 0 || file != ProcessFile::Stat)) return bytes;
    if (file == ProcessFile::Stat) {
      recordStatFailure(bytes ? 0 : errno);
      markGone(held);
      return std::nullopt;
    }
    // Gone, or refusing us since an exec; the stat read of the next pass tells which.
    closeHeld(held.fds[slot]);
    return std::nullopt;
  }

  // Opened afresh: it is the bound process's file only if that process still holds the pid after the open.
  int fd = -1;
  std::optional<size_t> bytes;
  if (file == ProcessFile::Executable) {
    const ProcessPath path(held.pid, "exe");
    const ssize_t linkBytes = readlinkat(procFd_, path.c_str(), buffer.data(), buffer.size());
    if (linkBytes >= 0) bytes = static_cast<size_t>(linkBytes);
  } else {
    fd = openProcessFile(held.pid, fileName(file));
    if (fd < 0) return std::nullopt;
    bytes = readFromStart(fd, buffer);
  }
  if (!isStillBound(held)) {
    if (fd >= 0) close(fd);
    return std::nullopt;
  }
  if (!bytes || (file == ProcessFile::Stat && *bytes == 0)) {
    if (fd >= 0) close(fd);
    return std::nullopt;
  }
  if (fd >= 0) keepOrClose(held, slot, fd);
  return bytes;
}

bool LinuxProcessSource::isStillBound(HeldFiles& held) {
  if (held.binding != Binding::Bound) return false;
  if (held.fds[kStatSlot] >= 0) {
    const std::optional<size_t> bytes = readFromStart(held.fds[kStatSlot], statScratch_);
    if (bytes && *bytes > 0) return true;
    recordStatFailure(bytes ? 0 : errno);
  } else if (held.startTicks) {
    const std::optional<size_t> bytes = readFresh(held.pid, ProcessFile::Stat, statScratch_);
    const std::optional<StatFields> stat =
        bytes ? parseStat(std::string_view(statScratch_.data(), *bytes)) : std::nullopt;
    if (stat && stat->startTicks == *held.startTicks) return true;
    // Without a held descriptor the failure's cause is not kept; the next listing reads /proc to be sure.
    if (!stat) mustReadDirectory_ = true;
  }
  markGone(held);
  return false;
}

void LinuxProcessSource::markGone(HeldFiles& held) {
  for (int& fd : held.fds) closeHeld(fd);
  held.binding = Binding::Gone;
  held.startTicks.reset();
}

void LinuxProcessSource::keepOrClose(HeldFiles& held, size_t slot, int fd) {
  // A held stat is the witness of every other held file of the entry, so nothing is held without it.
  if (openHeldCount_ < heldLimit_ && held.fds[kStatSlot] >= 0 && held.fds[slot] < 0) {
    held.fds[slot] = fd;
    ++openHeldCount_;
  } else {
    close(fd);
  }
}

std::optional<size_t> LinuxProcessSource::readFresh(uint32_t pid, ProcessFile file, std::span<char> buffer) {
  if (file == ProcessFile::Executable) {
    const ProcessPath path(pid, "exe");
    const ssize_t bytes = readlinkat(procFd_, path.c_str(), buffer.data(), buffer.size());
    if (bytes < 0) return std::nullopt;
    return static_cast<size_t>(bytes);
  }
  const int fd = openProcessFile(pid, fileName(file));
  if (fd < 0) return std::nullopt;
  const std::optional<size_t> bytes = readFromStart(fd, buffer);
  close(fd);
  return bytes;
}

void LinuxProcessSource::closeHeld(int& fd) {
  if (fd < 0) return;
  close(fd);
  fd = -1;
  --openHeldCount_;
}

int LinuxProcessSource::openProcessFile(uint32_t pid, const char* file) {
  const ProcessPath path(pid, file);
  int fd = openat(procFd_, path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 && (errno == EMFILE || errno == ENFILE) && openHeldCount_ > 0) {
    // The held descriptors are only a saving: give them up, hold at most half as many from now on, and read.
    heldCap_ = openHeldCount_ / 2;
    heldLimit_ = heldCap_;
    releaseHeldDescriptors();
    fd = openat(procFd_, path.c_str(), O_RDONLY | O_CLOEXEC);
  }
  return fd;
}

void LinuxProcessSource::releaseHeldDescriptors() {
  for (HeldFiles& held : held_) {
    // A bound process loses its witness with its stat descriptor; its start ticks take over, read while it still
    // holds the pid.
    if (held.binding == Binding::Bound && held.fds[kStatSlot] >= 0) {
      const std::optional<size_t> bytes = readFromStart(held.fds[kStatSlot], statScratch_);
      const std::optional<StatFields> stat =
          bytes ? parseStat(std::string_view(statScratch_.data(), *bytes)) : std::nullopt;
      if (stat) {
        held.startTicks = stat->startTicks;
      } else {
        held.binding = Binding::Gone;
        mustReadDirectory_ = true;  // rare enough not to tell a gone process from a failed read
      }
    }
    for (int& fd : held.fds) closeHeld(fd);
  }
}

}  // namespace treemon
