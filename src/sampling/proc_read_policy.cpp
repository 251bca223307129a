#include "sampling/proc_read_policy.h"

#include <algorithm>
#include <cerrno>

#include "sampling/pid_order.h"
#include "sampling/proc_parsers.h"

namespace treemon {
namespace {

// /proc/stat has a line per CPU and a number per interrupt: about 1 KiB on a small machine, far more on a large one;
// the mount table of a container host can be as long.
constexpr size_t kInitialKernelFileBytes = 4096;
constexpr size_t kMaxKernelFileBytes = size_t{4} << 20;

bool isOutOfDescriptors(int error) { return error == EMFILE || error == ENFILE; }

}  // namespace

ProcReadPolicy::ProcReadPolicy(ProcShell& shell, Clock& clock)
    : shell_(shell), clock_(clock), constants_(shell.readConstants()) {}

ProcReadPolicy::~ProcReadPolicy() { releaseHeldDescriptors(); }

bool ProcReadPolicy::listPids(std::vector<uint32_t>& pids) {
  pids.clear();
  const size_t limit = shell_.descriptorLimit();
  heldLimit_ = std::min(limit > kDescriptorReserve ? limit - kDescriptorReserve : 0, heldCap_);

  // Both readings come before the directory's: a task made after them moves the count the next listing compares with.
  std::optional<uint64_t> forkCount;
  bool mayVisibilityChange = true;
  if (reuse_.isStopped()) {
    closeHeld(kernelStat_.fd);
    closeHeld(mountTable_.fd);
  } else if (holdKernelFiles()) {
    if (reuse_.needsProbe()) {
      const std::optional<uint64_t> before = readForkCount();
      shell_.makeTask();
      reuse_.noteProbe(before, readForkCount());
    }
    mayVisibilityChange = mayVisibilityHaveChanged();
    if (reuse_.wantsForkCount()) forkCount = readForkCount();
  }
  // A listing amid deferred reads unbinds them; the count then proves nothing of the reads before it.
  listingForkCount_ = isDeferring_ ? std::nullopt : forkCount;
  const MonotonicTime now = clock_.monotonicNow();
  if (reuse_.mayReuse(forkCount, mayVisibilityChange, now)) {
    reuseListing(pids);
    reuse_.noteReused();
    return true;
  }

  if (shell_.listDirectory(pids) != 0) {
    pids.clear();
    reuse_.mustListNext();
    return false;
  }
  if (!std::is_sorted(pids.begin(), pids.end())) std::sort(pids.begin(), pids.end());
  pids.erase(std::unique(pids.begin(), pids.end()), pids.end());
  reuse_.noteListed(keepListed(pids), now);
  ++directoryListingCount_;
  return true;
}

size_t ProcReadPolicy::keepListed(std::span<const uint32_t> pids) {
  // The descriptors of processes listed again are kept, each unbound until its next read; those of the rest are
  // closed, their processes being gone.
  size_t newPidCount = 0;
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
    } else {
      nextHeld_.emplace_back().pid = pid;
      ++newPidCount;
    }
  }
  for (; previous != held_.end(); ++previous) closeAll(*previous);
  std::swap(held_, nextHeld_);
  nextHeldHint_ = 0;
  return newPidCount;
}

void ProcReadPolicy::reuseListing(std::vector<uint32_t>& pids) {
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

bool ProcReadPolicy::holdKernelFiles() {
  const size_t missing = (kernelStat_.fd < 0 ? 1 : 0) + (mountTable_.fd < 0 ? 1 : 0);
  if (missing == 0) return true;
  if (openHeldCount_ + missing > heldLimit_) return false;
  for (const KernelFile kind : {KernelFile::Stat, KernelFile::MountInfo}) {
    KernelFileHolder& file = kind == KernelFile::Stat ? kernelStat_ : mountTable_;
    if (file.fd >= 0) continue;
    const OpenOutcome opened = shell_.open(kind);
    if (!opened.ok()) return false;
    file.fd = opened.fd;
    ++openHeldCount_;
  }
  // Whatever changed while the table was not held is read now, and the listing is real all the same.
  const std::optional<std::string_view> table = readWhole(mountTable_);
  hidesProcesses_ = !table || !listsEveryProcess(*table);
  reuse_.mustListNext();
  return true;
}

bool ProcReadPolicy::mayVisibilityHaveChanged() {
  if (shell_.hasMountTableChanged(mountTable_.fd)) {
    const std::optional<std::string_view> table = readWhole(mountTable_);
    hidesProcesses_ = !table || !listsEveryProcess(*table);
    return true;
  }
  return hidesProcesses_;
}

std::optional<uint64_t> ProcReadPolicy::readForkCount() {
  const std::optional<std::string_view> text = readWhole(kernelStat_);
  return text ? parseForkCount(*text) : std::nullopt;
}

std::optional<std::string_view> ProcReadPolicy::readWhole(KernelFileHolder& file) {
  if (file.fd < 0) return std::nullopt;
  if (file.buffer.empty()) file.buffer.resize(kInitialKernelFileBytes);
  for (;;) {
    const ReadOutcome read = shell_.readFromStart(file.fd, file.buffer);
    if (!read.ok()) return std::nullopt;
    // A read that filled the buffer may have been cut.
    if (read.bytes < file.buffer.size()) return std::string_view(file.buffer.data(), read.bytes);
    if (file.buffer.size() >= kMaxKernelFileBytes) return std::nullopt;
    file.buffer.resize(file.buffer.size() * 2);
  }
}

bool ProcReadPolicy::recordStatFailure(int error) {
  isLatestFailureFinal_ = error == 0 || error == ESRCH || error == ENOENT;
  if (!isLatestFailureFinal_) reuse_.mustListNext();
  return isLatestFailureFinal_;
}

void ProcReadPolicy::releaseUnreadDetailFiles() {
  for (HeldFiles& held : held_) {
    if (!held.isDetailRead) {
      for (size_t slot = kFirstDetailFile; slot < kHeldFileCount; ++slot) closeHeld(held.fds[slot]);
    }
    held.isDetailRead = false;
  }
}

void ProcReadPolicy::startDeferredReads() {
  isDeferring_ = true;
  awaitingWitness_.clear();
}

void ProcReadPolicy::finishDeferredReads(std::vector<uint32_t>& refuted) {
  refuted.clear();
  isDeferring_ = false;
  if (awaitingWitness_.empty()) return;
  const bool isCountStill = reuse_.isCountTrusted() && listingForkCount_ && *listingForkCount_ != 0 &&
                            readForkCount() == listingForkCount_;
  if (!isCountStill) {
    if (!std::is_sorted(awaitingWitness_.begin(), awaitingWitness_.end())) {
      std::sort(awaitingWitness_.begin(), awaitingWitness_.end());
    }
    awaitingWitness_.erase(std::unique(awaitingWitness_.begin(), awaitingWitness_.end()), awaitingWitness_.end());
    for (const uint32_t pid : awaitingWitness_) {
      HeldFiles* const held = findHeld(pid);
      if (held == nullptr || !isStillBound(*held)) refuted.push_back(pid);
    }
  }
  awaitingWitness_.clear();
}

std::optional<size_t> ProcReadPolicy::readFile(uint32_t pid, ProcessFile file, std::span<char> buffer) {
  isLatestFailureFinal_ = true;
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

ProcReadPolicy::HeldFiles* ProcReadPolicy::findHeld(uint32_t pid) {
  return findInPidOrder(std::span<HeldFiles>(held_), pid, nextHeldHint_);
}

// Reads stat into buffer, through the held descriptor while its process lives, else afresh: the process found
// becomes the bound one.
std::optional<size_t> ProcReadPolicy::bind(HeldFiles& held, std::span<char> buffer) {
  // Only cmdline may be empty (a kernel thread, a zombie); an empty stat means its process is gone.
  int& statFd = held.fds[kStatSlot];
  if (statFd >= 0) {
    const ReadOutcome read = shell_.readFromStart(statFd, buffer);
    if (read.ok() && read.bytes > 0) {
      held.binding = Binding::Bound;
      return read.bytes;
    }
    // The process it was opened for is gone; a newer one may have the pid now.
    recordStatFailure(read.error);
    for (int& fd : held.fds) closeHeld(fd);
  }
  const OpenOutcome opened = openProcessFile(held.pid, ProcessFile::Stat);
  if (!opened.ok()) {
    if (recordStatFailure(opened.error)) held.binding = Binding::Gone;
    return std::nullopt;
  }
  const ReadOutcome read = shell_.readFromStart(opened.fd, buffer);
  if (!read.ok() || read.bytes == 0) {
    shell_.close(opened.fd);
    if (recordStatFailure(read.error)) held.binding = Binding::Gone;
    return std::nullopt;
  }
  if (openHeldCount_ < heldLimit_) {
    statFd = opened.fd;
    ++openHeldCount_;
  } else {
    shell_.close(opened.fd);
    const std::optional<StatFields> stat = parseStat(std::string_view(buffer.data(), read.bytes));
    if (!stat) return std::nullopt;
    held.startTicks = stat->startTicks;
  }
  held.binding = Binding::Bound;
  return read.bytes;
}

std::optional<size_t> ProcReadPolicy::readBound(HeldFiles& held, ProcessFile file, std::span<char> buffer) {
  const bool isHoldable = file != ProcessFile::Executable;
  const auto slot = static_cast<size_t>(file);
  if (file != ProcessFile::Stat && isHoldable) held.isDetailRead = true;
  if (isHoldable && held.fds[slot] >= 0) {
    const ReadOutcome read = shell_.readFromStart(held.fds[slot], buffer);
    if (read.ok() && (read.bytes > 0 || file != ProcessFile::Stat)) return read.bytes;
    if (file == ProcessFile::Stat) {
      recordStatFailure(read.error);
      markGone(held);
      return std::nullopt;
    }
    // Gone, or refusing us since an exec; the stat read of the next pass tells which.
    closeHeld(held.fds[slot]);
    return std::nullopt;
  }

  // Opened afresh: it is the bound process's file only if that process still holds the pid after the open.
  int fd = -1;
  ReadOutcome read;
  if (file == ProcessFile::Executable) {
    read = shell_.readExecutableLink(held.pid, buffer);
  } else {
    const OpenOutcome opened = openProcessFile(held.pid, file);
    if (!opened.ok()) return std::nullopt;
    fd = opened.fd;
    read = shell_.readFromStart(fd, buffer);
    // A file that will not be held is closed before the witness is read, which may take a descriptor of its own.
    if (!canHold(held, slot)) {
      shell_.close(fd);
      fd = -1;
    }
  }
  const bool isUsable = read.ok() && (file != ProcessFile::Stat || read.bytes > 0);
  if (isDeferring_ && isHoldable && file != ProcessFile::Stat) {
    if (!isUsable) {
      if (fd >= 0) shell_.close(fd);
      return std::nullopt;
    }
    if (awaitingWitness_.empty() || awaitingWitness_.back() != held.pid) awaitingWitness_.push_back(held.pid);
  } else if (!isStillBound(held) || !isUsable) {
    if (fd >= 0) shell_.close(fd);
    return std::nullopt;
  }
  if (fd >= 0) {
    held.fds[slot] = fd;
    ++openHeldCount_;
  }
  return read.bytes;
}

bool ProcReadPolicy::canHold(const HeldFiles& held, size_t slot) const {
  // A held stat is the witness of every other held file of the entry, so nothing is held without it.
  return openHeldCount_ < heldLimit_ && held.fds[kStatSlot] >= 0 && held.fds[slot] < 0;
}

bool ProcReadPolicy::isStillBound(HeldFiles& held) {
  if (held.binding != Binding::Bound) return false;
  if (held.fds[kStatSlot] >= 0) {
    const ReadOutcome read = shell_.readFromStart(held.fds[kStatSlot], statScratch_);
    if (read.ok() && read.bytes > 0) return true;
    recordStatFailure(read.error);
  } else if (held.startTicks) {
    const std::optional<size_t> bytes = readFresh(held.pid, ProcessFile::Stat, statScratch_);
    const std::optional<StatFields> stat =
        bytes ? parseStat(std::string_view(statScratch_.data(), *bytes)) : std::nullopt;
    if (stat && stat->startTicks == *held.startTicks) return true;
    // Without a held descriptor the failure's cause is not kept; the next listing reads /proc to be sure.
    if (!stat) reuse_.mustListNext();
  }
  markGone(held);
  return false;
}

void ProcReadPolicy::markGone(HeldFiles& held) {
  for (int& fd : held.fds) closeHeld(fd);
  held.binding = Binding::Gone;
  held.startTicks.reset();
}

std::optional<size_t> ProcReadPolicy::readFresh(uint32_t pid, ProcessFile file, std::span<char> buffer) {
  if (file == ProcessFile::Executable) {
    const ReadOutcome read = shell_.readExecutableLink(pid, buffer);
    return read.ok() ? std::optional<size_t>(read.bytes) : std::nullopt;
  }
  const OpenOutcome opened = openProcessFile(pid, file);
  if (!opened.ok()) return std::nullopt;
  const ReadOutcome read = shell_.readFromStart(opened.fd, buffer);
  shell_.close(opened.fd);
  return read.ok() ? std::optional<size_t>(read.bytes) : std::nullopt;
}

void ProcReadPolicy::closeHeld(int& fd) {
  if (fd < 0) return;
  shell_.close(fd);
  fd = -1;
  --openHeldCount_;
}

OpenOutcome ProcReadPolicy::openProcessFile(uint32_t pid, ProcessFile file) {
  OpenOutcome opened = shell_.open(pid, file);
  if (!opened.ok() && isOutOfDescriptors(opened.error) && openHeldCount_ > 0) {
    // Give the held descriptors up, hold at most half as many from now on, and read.
    heldCap_ = openHeldCount_ / 2;
    heldLimit_ = std::min(heldLimit_, heldCap_);
    releaseHeldDescriptors();
    opened = shell_.open(pid, file);
  }
  if (!opened.ok() && isOutOfDescriptors(opened.error)) isLatestFailureFinal_ = false;
  return opened;
}

void ProcReadPolicy::releaseHeldDescriptors() {
  // The kernel files go first: they only spare a listing.
  closeHeld(kernelStat_.fd);
  closeHeld(mountTable_.fd);
  for (HeldFiles& held : held_) {
    // A bound process loses its witness with its stat descriptor; its start ticks take over, read while it still
    // holds the pid.
    if (held.binding == Binding::Bound && held.fds[kStatSlot] >= 0) {
      const ReadOutcome read = shell_.readFromStart(held.fds[kStatSlot], statScratch_);
      const std::optional<StatFields> stat =
          read.ok() ? parseStat(std::string_view(statScratch_.data(), read.bytes)) : std::nullopt;
      if (stat) {
        held.startTicks = stat->startTicks;
      } else {
        held.binding = Binding::Gone;
        reuse_.mustListNext();  // rare enough not to tell a gone process from a failed read
      }
    }
    for (int& fd : held.fds) closeHeld(fd);
  }
}

}  // namespace treemon
