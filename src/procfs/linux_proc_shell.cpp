#include "procfs/linux_proc_shell.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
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
constexpr size_t kFirstPartialReadBytes = 2 * 1024;
constexpr uint64_t kFallbackClockTicksPerSecond = 100;
constexpr uint64_t kFallbackPageSizeBytes = 4096;

// Where the first process's entry lies in a listing of /proc: the kernel places pid p at 258 + p.
constexpr off_t kFirstProcessPosition = 258;

// "PID/file" after a prefix (nothing, or "/proc/"), built without allocating.
struct ProcessPath {
  std::array<char, 56> text{};

  ProcessPath(std::string_view prefix, uint32_t pid, std::string_view file) {
    char* end = std::copy(prefix.begin(), prefix.end(), text.data());
    end = std::to_chars(end, end + 16, pid).ptr;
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

LinuxProcShell::LinuxProcShell() = default;

LinuxProcShell::~LinuxProcShell() { releaseDirectory(); }

int LinuxProcShell::holdDirectory() {
  if (procFd_ >= 0) return 0;
  procFd_ = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  return procFd_ >= 0 ? 0 : errno;
}

void LinuxProcShell::releaseDirectory() {
  if (procFd_ >= 0) ::close(procFd_);
  procFd_ = -1;
}

uint32_t LinuxProcShell::ownPid() { return static_cast<uint32_t>(getpid()); }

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

int LinuxProcShell::listDirectory(uint32_t firstPid, uint32_t lastPid, std::vector<uint32_t>& pids) {
  // Without a held /proc the listing opens it for itself, and closes it before it returns.
  const bool isOwnDescriptor = procFd_ < 0;
  const int fd = isOwnDescriptor ? ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC) : procFd_;
  if (fd < 0) return errno;
  const auto finish = [&](int result) {
    if (isOwnDescriptor) ::close(fd);
    return result;
  };
  // Entries before the first process (".", "..", "self" and the machine-wide files) come first; a position of
  // 258 + p goes straight to the first process whose pid is at least p.
  const off_t start = firstPid > 1 ? kFirstProcessPosition + static_cast<off_t>(firstPid) : 0;
  if (lseek(fd, start, SEEK_SET) != start) return finish(errno != 0 ? errno : EINVAL);
  directoryBuffer_.resize(kDirectoryBufferBytes);
  // The kernel fills whatever room a read gives it, and every entry costs it a lookup: a listing from a pid starts
  // with room for a few dozen entries, as a pass wants, and takes more only while they are all wanted.
  size_t room = firstPid > 1 ? kFirstPartialReadBytes : kDirectoryBufferBytes;
  for (;;) {
    const ssize_t bytes = getdents64(fd, directoryBuffer_.data(), room);
    room = std::min(room * 2, kDirectoryBufferBytes);
    if (bytes < 0) {
      if (errno == EINTR) continue;
      return finish(errno);
    }
    if (bytes == 0) return finish(0);
    for (ssize_t offset = 0; offset < bytes;) {
      const auto* entry = reinterpret_cast<const dirent64*>(directoryBuffer_.data() + offset);
      offset += entry->d_reclen;
      if (entry->d_name[0] < '1' || entry->d_name[0] > '9') continue;
      uint32_t pid = 0;
      if (!parsePid(entry->d_name, pid)) continue;
      pids.push_back(pid);
      if (pid > lastPid) return finish(0);
    }
  }
}

OpenOutcome LinuxProcShell::open(uint32_t pid, ProcessFile file) {
  // Relative to the held /proc, which spares the kernel the walk from the root; else by the whole path, which takes
  // no descriptor beyond the file's own.
  const ProcessPath path(procFd_ >= 0 ? "" : "/proc/", pid, fileName(file));
  const int fd = openat(procFd_ >= 0 ? procFd_ : AT_FDCWD, path.c_str(), O_RDONLY | O_CLOEXEC);
  return fd >= 0 ? OpenOutcome{fd, 0} : OpenOutcome{-1, errno};
}

OpenOutcome LinuxProcShell::open(KernelFile file) {
  const char* const path = file == KernelFile::MountInfo ? "/proc/self/mountinfo" : "/proc/sys/kernel/ns_last_pid";
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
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
  const ProcessPath path(procFd_ >= 0 ? "" : "/proc/", pid, "exe");
  const ssize_t bytes = readlinkat(procFd_ >= 0 ? procFd_ : AT_FDCWD, path.c_str(), buffer.data(), buffer.size());
  return bytes >= 0 ? ReadOutcome{static_cast<size_t>(bytes), 0} : ReadOutcome{0, errno};
}

ReadOutcome LinuxProcShell::readSelfLink(std::span<char> buffer) {
  const ssize_t bytes = readlink("/proc/self", buffer.data(), buffer.size());
  return bytes >= 0 ? ReadOutcome{static_cast<size_t>(bytes), 0} : ReadOutcome{0, errno};
}

void LinuxProcShell::close(int fd) { ::close(fd); }

void LinuxProcShell::closeAll(std::span<int> fds) {
  std::sort(fds.begin(), fds.end());
  for (size_t at = 0; at < fds.size();) {
    size_t end = at + 1;
    while (end < fds.size() && fds[end] == fds[end - 1] + 1) ++end;
    // Every number of the run is one of fds, so no other descriptor is touched. close_range came with Linux 5.9;
    // where it is refused, one close each.
    if (end - at == 1 ||
        ::syscall(SYS_close_range, static_cast<unsigned>(fds[at]), static_cast<unsigned>(fds[end - 1]), 0U) != 0) {
      for (size_t one = at; one < end; ++one) ::close(fds[one]);
    }
    at = end;
  }
}

bool LinuxProcShell::hasMountTableChanged(int mountInfoFd) {
  // The kernel marks a mount-table descriptor with POLLPRI once for every change since it last said so.
  pollfd table{mountInfoFd, POLLPRI, 0};
  const int ready = ::poll(&table, 1, 0);
  // A poll that fails cannot rule a change out.
  return ready != 0 && (ready < 0 || (table.revents & (POLLPRI | POLLERR | POLLNVAL)) != 0);
}

uint32_t LinuxProcShell::makeTask() {
  // A thread is a task to the pid allocator, and one that does nothing and is joined at once shares nothing. A thread
  // that cannot be made leaves the cursor where it was, which is what the caller then sees.
  pid_t task = 0;
  try {
    std::thread([&task] { task = gettid(); }).join();
  } catch (const std::system_error&) {
  }
  return task > 0 ? static_cast<uint32_t>(task) : 0;
}

OpenOutcome LinuxProcShell::openPidDescriptor(uint32_t pid) {
  const auto fd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
  if (fd < 0) return OpenOutcome{-1, errno};
  // pidfd_open gives close-on-exec descriptors already; treemon starts no program in any case.
  return OpenOutcome{fd, 0};
}

OpenOutcome LinuxProcShell::createExitWatch() {
  const int fd = epoll_create1(EPOLL_CLOEXEC);
  return fd >= 0 ? OpenOutcome{fd, 0} : OpenOutcome{-1, errno};
}

int LinuxProcShell::watchExit(int watchFd, int pidFd, uint64_t key) {
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.u64 = key;
  return epoll_ctl(watchFd, EPOLL_CTL_ADD, pidFd, &event) == 0 ? 0 : errno;
}

ReadOutcome LinuxProcShell::readyExits(int watchFd, std::span<uint64_t> keys) {
  events_.resize(keys.size());
  for (;;) {
    const int ready = epoll_wait(watchFd, events_.data(), static_cast<int>(events_.size()), 0);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return ReadOutcome{0, errno};
    for (int index = 0; index < ready; ++index)
      keys[static_cast<size_t>(index)] = events_[static_cast<size_t>(index)].data.u64;
    return ReadOutcome{static_cast<size_t>(ready), 0};
  }
}

int LinuxProcShell::pollExited(std::span<const int> pidFds, std::span<uint8_t> hasExited) {
  polled_.resize(pidFds.size());
  for (size_t index = 0; index < pidFds.size(); ++index) polled_[index] = pollfd{pidFds[index], POLLIN, 0};
  for (;;) {
    const int ready = ::poll(polled_.data(), polled_.size(), 0);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return errno;
    for (size_t index = 0; index < pidFds.size(); ++index) {
      hasExited[index] = (polled_[index].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) != 0 ? 1 : 0;
    }
    return 0;
  }
}

}  // namespace treemon
