#include "sampling/linux_process_source.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <limits>
#include <string_view>

namespace treemon {
namespace {

// Descriptors left to the rest of treemon and to the files opened for one read only.
constexpr size_t kReservedDescriptors = 64;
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

// Reads until the buffer is full or the file ends. Nothing on any error: a process that exits mid-read leaves a
// part that must not pass for the whole.
std::optional<size_t> readAll(int fd, std::span<char> buffer) {
  size_t total = 0;
  while (total < buffer.size()) {
    const ssize_t bytes = read(fd, buffer.data() + total, buffer.size() - total);
    if (bytes < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (bytes == 0) break;
    total += static_cast<size_t>(bytes);
  }
  return total;
}

// The kernel writes each per-process file whole into a read at offset 0 that has room for it (cmdline up to the
// room there is), so one pread is the whole file and asking again for the end would only cost a system call.
std::optional<size_t> readFromStart(int fd, std::span<char> buffer) {
  for (;;) {
    const ssize_t bytes = pread(fd, buffer.data(), buffer.size(), 0);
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

uint64_t readBootTimeSeconds(int procFd) {
  constexpr std::string_view kKey = "\nbtime ";
  const int fd = openat(procFd, "stat", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  // The btime line follows one line per CPU, so a large machine needs a large buffer.
  std::vector<char> buffer(1 << 20);
  const std::optional<size_t> bytes = readAll(fd, buffer);
  close(fd);
  if (!bytes) return 0;
  const std::string_view text(buffer.data(), *bytes);
  const size_t at = text.find(kKey);
  if (at == std::string_view::npos) return 0;
  uint64_t seconds = 0;
  const char* first = text.data() + at + kKey.size();
  std::from_chars(first, text.data() + text.size(), seconds);
  return seconds;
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
  constants_.bootTimeSeconds = procFd_ >= 0 ? readBootTimeSeconds(procFd_) : 0;
}

LinuxProcessSource::~LinuxProcessSource() {
  releaseHeldDescriptors();
  if (procFd_ >= 0) close(procFd_);
}

KernelConstants LinuxProcessSource::constants() const { return constants_; }

size_t LinuxProcessSource::heldDescriptorCount() const { return openHeldCount_; }

bool LinuxProcessSource::listPids(std::vector<uint32_t>& pids) {
  pids.clear();
  if (procFd_ < 0) procFd_ = open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (procFd_ < 0 || lseek(procFd_, 0, SEEK_SET) != 0) return false;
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

  // Keep the descriptors of processes listed again; close those of the rest, whose processes are gone. Detail files
  // stay open only for processes a detail view still reads, so a tree the host stopped watching gives them back.
  heldLimit_ = std::min(heldLimitFromRlimit(), heldCap_);
  nextHeld_.clear();
  auto previous = held_.begin();
  const auto closeAll = [this](HeldFiles& held) {
    for (int& fd : held.fds) closeHeld(fd);
  };
  for (const uint32_t pid : pids) {
    for (; previous != held_.end() && previous->pid < pid; ++previous) closeAll(*previous);
    if (previous != held_.end() && previous->pid == pid) {
      HeldFiles& kept = nextHeld_.emplace_back(*previous++);
      if (!kept.isDetailRead) {
        for (size_t file = kFirstDetailFile; file < kHeldFileCount; ++file) closeHeld(kept.fds[file]);
      }
      kept.isDetailRead = false;
    } else if (nextHeld_.empty() || nextHeld_.back().pid != pid) {
      nextHeld_.push_back({.pid = pid});
    }
  }
  for (; previous != held_.end(); ++previous) closeAll(*previous);
  std::swap(held_, nextHeld_);
  return true;
}

std::optional<size_t> LinuxProcessSource::readFile(uint32_t pid, ProcessFile file, std::span<char> buffer) {
  if (procFd_ < 0) return std::nullopt;
  if (file == ProcessFile::Executable) {
    const ProcessPath path(pid, "exe");
    const ssize_t bytes = readlinkat(procFd_, path.c_str(), buffer.data(), buffer.size());
    if (bytes < 0) return std::nullopt;
    return static_cast<size_t>(bytes);
  }
  const auto held = std::lower_bound(held_.begin(), held_.end(), pid,
                                     [](const HeldFiles& entry, uint32_t wanted) { return entry.pid < wanted; });
  if (held != held_.end() && held->pid == pid) return readHeld(*held, file, buffer);
  const int fd = openProcessFile(pid, fileName(file));
  if (fd < 0) return std::nullopt;
  const std::optional<size_t> bytes = readFromStart(fd, buffer);
  close(fd);
  return bytes;
}

std::optional<size_t> LinuxProcessSource::readHeld(HeldFiles& held, ProcessFile file, std::span<char> buffer) {
  // Only cmdline may be empty (a kernel thread, a zombie); an empty stat means its process is gone.
  const auto isWhole = [file](const std::optional<size_t>& bytes) {
    return bytes && (*bytes > 0 || file != ProcessFile::Stat);
  };
  const auto slot = static_cast<size_t>(file);
  if (file != ProcessFile::Stat) held.isDetailRead = true;
  if (held.fds[slot] >= 0) {
    const std::optional<size_t> bytes = readFromStart(held.fds[slot], buffer);
    if (isWhole(bytes)) return bytes;
    if (file != ProcessFile::Stat) {
      // Gone, or refusing us since an exec. Opening the pid anew could reach a newer process than the stat just
      // read, and a record must not mix two; the next refresh opens it again.
      closeHeld(held.fds[slot]);
      return std::nullopt;
    }
    // The process they were opened for is gone. The pid was listed, so a newer process may have it now.
    for (int& fd : held.fds) closeHeld(fd);
  }
  const int fd = openProcessFile(held.pid, fileName(file));
  if (fd < 0) return std::nullopt;
  const std::optional<size_t> bytes = readFromStart(fd, buffer);
  if (!isWhole(bytes)) {
    close(fd);
    return std::nullopt;
  }
  if (openHeldCount_ < heldLimit_) {
    held.fds[slot] = fd;
    ++openHeldCount_;
  } else {
    close(fd);
  }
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
    for (int& fd : held.fds) closeHeld(fd);
  }
}

}  // namespace treemon
