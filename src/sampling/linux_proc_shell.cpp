#include "sampling/linux_proc_shell.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <limits>
#include <string_view>
#include <system_error>
#include <thread>

namespace treemon {
namespace {

// The kernel's default ceiling on descriptors; a hard limit of "unlimited" cannot be reached beyond it.
constexpr rlim_t kMaxWantedOpenFiles = 1 << 20;
constexpr size_t kDirectoryBufferBytes = 64 * 1024;
constexpr uint64_t kFallbackClockTicksPerSecond = 100;
constexpr uint64_t kFallbackPageSizeBytes = 4096;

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

bool parsePid(std::string_view name, uint32_t& pid) {
  const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), pid);
  return error == std::errc() && end == name.data() + name.size() && !name.empty();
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

}  // namespace

void raiseOpenFileLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  const rlim_t wanted = std::min(limit.rlim_max, kMaxWantedOpenFiles);
  if (limit.rlim_cur >= wanted) return;
  limit.rlim_cur = wanted;
  setrlimit(RLIMIT_NOFILE, &limit);
}

LinuxProcShell::LinuxProcShell() { procFd(); }

LinuxProcShell::~LinuxProcShell() {
  if (procFd_ >= 0) ::close(procFd_);
}

int LinuxProcShell::procFd() {
  if (procFd_ < 0) procFd_ = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  return procFd_;
}

KernelConstants LinuxProcShell::readConstants() {
  KernelConstants constants;
  const long ticks = sysconf(_SC_CLK_TCK);
  const long pageSize = sysconf(_SC_PAGESIZE);
  constants.clockTicksPerSecond = ticks > 0 ? static_cast<uint64_t>(ticks) : kFallbackClockTicksPerSecond;
  constants.pageSizeBytes = pageSize > 0 ? static_cast<uint64_t>(pageSize) : kFallbackPageSizeBytes;
  constants.bootTimeUnixNs = readBootTimeUnixNs();
  return constants;
}

size_t LinuxProcShell::descriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  return static_cast<size_t>(std::min(limit.rlim_cur, kMaxWantedOpenFiles));
}

int LinuxProcShell::listDirectory(std::vector<uint32_t>& pids) {
  const int fd = procFd();
  if (fd < 0) return errno;
  if (lseek(fd, 0, SEEK_SET) != 0) return errno;
  directoryBuffer_.resize(kDirectoryBufferBytes);
  for (;;) {
    const ssize_t bytes = getdents64(fd, directoryBuffer_.data(), directoryBuffer_.size());
    if (bytes < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (bytes == 0) return 0;
    for (ssize_t offset = 0; offset < bytes;) {
      const auto* entry = reinterpret_cast<const dirent64*>(directoryBuffer_.data() + offset);
      offset += entry->d_reclen;
      if (entry->d_name[0] < '1' || entry->d_name[0] > '9') continue;
      uint32_t pid = 0;
      if (parsePid(entry->d_name, pid)) pids.push_back(pid);
    }
  }
}

OpenOutcome LinuxProcShell::open(uint32_t pid, ProcessFile file) {
  const int dirFd = procFd();
  if (dirFd < 0) return OpenOutcome{-1, errno};
  const ProcessPath path(pid, fileName(file));
  const int fd = openat(dirFd, path.c_str(), O_RDONLY | O_CLOEXEC);
  return fd >= 0 ? OpenOutcome{fd, 0} : OpenOutcome{-1, errno};
}

OpenOutcome LinuxProcShell::open(KernelFile file) {
  const int dirFd = procFd();
  if (dirFd < 0) return OpenOutcome{-1, errno};
  const int fd = openat(dirFd, file == KernelFile::Stat ? "stat" : "self/mountinfo", O_RDONLY | O_CLOEXEC);
  return fd >= 0 ? OpenOutcome{fd, 0} : OpenOutcome{-1, errno};
}

ReadOutcome LinuxProcShell::readFromStart(int fd, std::span<char> buffer) {
  for (;;) {
    // The system call itself rather than pread: the library's pread is a thread cancellation point, which in a
    // process of two threads costs two atomic updates around every call, and a pass makes one call per process of
    // the machine. treemon never cancels a thread.
    const auto bytes = static_cast<ssize_t>(::syscall(SYS_pread64, fd, buffer.data(), buffer.size(), 0));
    if (bytes >= 0) return ReadOutcome{static_cast<size_t>(bytes), 0};
    if (errno != EINTR) return ReadOutcome{0, errno};
  }
}

ReadOutcome LinuxProcShell::readExecutableLink(uint32_t pid, std::span<char> buffer) {
  const int dirFd = procFd();
  if (dirFd < 0) return ReadOutcome{0, errno};
  const ProcessPath path(pid, "exe");
  const ssize_t bytes = readlinkat(dirFd, path.c_str(), buffer.data(), buffer.size());
  return bytes >= 0 ? ReadOutcome{static_cast<size_t>(bytes), 0} : ReadOutcome{0, errno};
}

void LinuxProcShell::close(int fd) { ::close(fd); }

bool LinuxProcShell::hasMountTableChanged(int mountInfoFd) {
  // The kernel marks a mount-table descriptor with POLLPRI once for every change since it last said so.
  pollfd table{mountInfoFd, POLLPRI, 0};
  const int ready = ::poll(&table, 1, 0);
  // A poll that fails cannot rule a change out.
  return ready != 0 && (ready < 0 || (table.revents & (POLLPRI | POLLERR | POLLNVAL)) != 0);
}

void LinuxProcShell::makeTask() {
  // A thread is a task to the kernel's count, and one that does nothing and is joined at once shares nothing. A
  // thread that cannot be made leaves the count where it was, which is what the caller then sees.
  try {
    std::thread([] {}).join();
  } catch (const std::system_error&) {
  }
}

}  // namespace treemon
