#include "procfs/proc_reader.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <utility>

namespace treemon {
namespace {

// The mount table of a container host can be long.
constexpr size_t kInitialKernelFileBytes = 4096;
constexpr size_t kMaxKernelFileBytes = size_t{4} << 20;
constexpr size_t kExitBatch = 256;
constexpr size_t kSmallFileBytes = 1024;  // statm and io are read into this much each
// The kernel cuts the stat name of a process to this many bytes; a name of exactly this length may be longer.
constexpr size_t kKernelNameLimitBytes = 15;

bool isOutOfDescriptors(int error) { return error == EMFILE || error == ENFILE; }

uint32_t pidOf(const TableEntry& entry) { return entry.pid; }
uint32_t pidOf(uint32_t pid) { return pid; }

// A failure that shows the process gone: it was reaped (ESRCH, ENOENT), or its stat read nothing.
bool isFinal(int error) { return error == 0 || error == ESRCH || error == ENOENT; }

// A process that has ended already, whose pid descriptor would be readable at once.
bool hasEnded(ProcessState state) {
  return state.kind == ProcessStateKind::Zombie || state.kind == ProcessStateKind::Dead;
}

// The growth of CPU time over the time between two readings; 0 without growth, or when no time has passed (a clock
// that stood still or ran backwards gives no interval to divide by).
float cpuPercentBetween(uint64_t previousTicks, MonotonicTime previousAt, uint64_t ticks, MonotonicTime now,
                        uint64_t ticksPerSecond) {
  const auto elapsedNs = std::chrono::duration_cast<std::chrono::nanoseconds>(now - previousAt).count();
  if (ticks <= previousTicks || elapsedNs <= 0 || ticksPerSecond == 0) return 0.0F;
  const double cpuSeconds = static_cast<double>(ticks - previousTicks) / static_cast<double>(ticksPerSecond);
  return static_cast<float>(cpuSeconds * 1e9 / static_cast<double>(elapsedNs) * 100.0);
}

}  // namespace

ProcReader::ProcReader(ProcShell& shell, Clock& clock)
    : shell_(shell), clock_(clock), constants_(shell.readConstants()) {}

ProcReader::~ProcReader() {
  releaseHeldDescriptors();
  for (int* fd : {&cursorFd_, &mountTableFd_, &exitWatchFd_}) {
    if (*fd >= 0) shell_.close(*fd);
    *fd = -1;
  }
  if (isDirectoryHeld_) shell_.releaseDirectory();
}

// ---------------------------------------------------------------------------------------------------------------
// Refresh

TableRefresh ProcReader::refreshTable() {
  ++refreshNumber_;
  isRefreshing_ = true;
  const auto refreshed = [this](TableRefresh changes) {
    isRefreshing_ = false;
    return changes;
  };
  readingAt_ = clock_.monotonicNow();
  updateBudget();
  checkPremises();
  releaseUnasked();

  TableRefresh changes;
  // The cursor first: a process made after this reading is left to the next refresh, whose listing starts below it.
  const std::optional<uint32_t> cursor = readCursor();
  ended_.clear();
  added_.clear();
  addedStates_.clear();
  hasRemovals_ = false;
  collectExits();

  ListingPlan::Listing listing = plan_.next(cursor, isListingPartial(), readingAt_);
  bool isListed = listInto(listing);
  if (!isListed && listing.kind != ListingPlan::Kind::Full) {
    listing = ListingPlan::Listing{};
    isListed = listInto(listing);
  }
  if (!isListed) {
    // A machine whose processes cannot be listed has none this time.
    dropTable();
    plan_.mustListFully();
    return refreshed(changes);
  }
  changes.isListed = true;

  if (listing.kind == ListingPlan::Kind::Full) {
    ++fullListingCount_;
    // Both lists ascend: one walk visits each entry and each listed pid once.
    size_t old = 0;
    for (const uint32_t pid : listed_) {
      for (; old < table_.size() && table_[old].pid < pid; ++old) remove(old, changes);
      if (old < table_.size() && table_[old].pid == pid) {
        keepOrReread(old++, changes);
      } else {
        addNew(pid, changes);
      }
    }
    for (; old < table_.size(); ++old) remove(old, changes);
  } else {
    // Processes outside the listing are read only where no descriptor would have said that they ended.
    if (isPolledStale_) {
      polled_.clear();
      for (size_t index = 0; index < table_.size(); ++index) {
        if (states_[index].pidFd < 0) polled_.push_back(table_[index].pid);
      }
      isPolledStale_ = false;
    }
    polledNow_ = polled_;
    for (const uint32_t pid : polledNow_) {
      const std::optional<size_t> index = findIndex(pid);
      if (index && states_[*index].pidFd < 0 && !states_[*index].isRemoved) keepOrReread(*index, changes);
    }
    size_t hint = 0;
    for (const uint32_t pid : listed_) {
      const TableEntry* known = findInPidOrder(std::span<const TableEntry>(table_), pid, hint);
      // A pid whose process was found ended above, and listed all the same, may have been handed out again;
      // unless it was read afresh already, as a replaced process is.
      const bool isAdded = std::binary_search(added_.begin(), added_.end(), pid,
                                              [](const auto& a, const auto& b) { return pidOf(a) < pidOf(b); });
      if (!isAdded && (known == nullptr || states_[static_cast<size_t>(known - table_.data())].isRemoved)) {
        addNew(pid, changes);
      }
    }
  }
  rereadChildren(changes);
  rebuildTable();
  return refreshed(changes);
}

void ProcReader::checkPremises() {
  if (arePremisesChecked_ && (mountTableFd_ < 0 || !shell_.hasMountTableChanged(mountTableFd_))) return;
  arePremisesChecked_ = true;
  plan_.mustListFully();

  if (!isDirectoryHeld_ && canHold() && shell_.holdDirectory() == 0) {
    isDirectoryHeld_ = true;
    ++openKernelFileCount_;
  }
  if (mountTableFd_ < 0 && canHold()) {
    const OpenOutcome opened = shell_.open(KernelFile::MountInfo);
    if (opened.ok()) {
      mountTableFd_ = opened.fd;
      ++openKernelFileCount_;
    }
  }
  // Without a mount table to watch, a change of visibility could not be seen: every process is read every time.
  const std::optional<std::string_view> mounts =
      mountTableFd_ >= 0 ? readWhole(mountTableFd_, mountTableBuffer_) : std::nullopt;
  mustReadEvery_ = !mounts || !listsEveryProcess(*mounts);

  // The cursor and pidfd_open number pids in treemon's own namespace; /proc/self says in which this /proc does.
  const uint32_t ownPid = shell_.ownPid();
  std::array<char, 16> selfLink{};
  const ReadOutcome self = shell_.readSelfLink(selfLink);
  std::array<char, 16> ownText{};
  const std::string_view own(
      ownText.data(),
      static_cast<size_t>(std::to_chars(ownText.data(), ownText.data() + ownText.size(), ownPid).ptr - ownText.data()));
  const bool isOwnNamespace = self.ok() && std::string_view(selfLink.data(), self.bytes) == own;

  if (exitWatchFd_ < 0 && isOwnNamespace && !mustReadEvery_ && canHold()) {
    const OpenOutcome watch = shell_.createExitWatch();
    if (watch.ok()) {
      exitWatchFd_ = watch.fd;
      ++openKernelFileCount_;
    }
  }
  bool arePidDescriptorsWorking = false;
  if (exitWatchFd_ >= 0) {
    const OpenOutcome probe = shell_.openPidDescriptor(ownPid);
    if (probe.ok()) {
      arePidDescriptorsWorking = shell_.watchExit(exitWatchFd_, probe.fd, ownPid) == 0;
      shell_.close(probe.fd);
    }
  }
  if (cursorFd_ < 0 && canHold()) {
    const OpenOutcome opened = shell_.open(KernelFile::PidCursor);
    if (opened.ok()) {
      cursorFd_ = opened.fd;
      ++openKernelFileCount_;
    }
  }
  // Sandboxed kernels may show a cursor that never moves: it is trusted only once it moved across a task of ours.
  bool isCursorLive = false;
  if (cursorFd_ >= 0) {
    const std::optional<uint32_t> before = readCursor();
    const uint32_t task = shell_.makeTask();
    const std::optional<uint32_t> after = readCursor();
    // The pid handed out last must be our own task's, which no stand-in file could know; another task's may have
    // come between, and the probe then says no, which costs only partial listings.
    isCursorLive = before && after && task != 0 && *after == task && *after != *before;
  }
  // A listing from treemon's own pid must begin with it.
  bool doesSeekLand = false;
  if (isOwnNamespace) {
    listed_.clear();
    doesSeekLand = shell_.listDirectory(ownPid, ownPid, listed_) == 0 && !listed_.empty() && listed_[0] == ownPid;
  }
  mayListPartially_ = isOwnNamespace && arePidDescriptorsWorking && isCursorLive && doesSeekLand;
  if (!isListingPartial()) {
    // Every process is read at every refresh now: its pid descriptor would only take a descriptor.
    for (EntryState& state : states_) closeHeld(state.pidFd);
    isPolledStale_ = true;
  }
}

void ProcReader::collectExits() {
  if (exitWatchFd_ < 0) return;
  exitKeys_.resize(kExitBatch);
  for (;;) {
    const ReadOutcome ready = shell_.readyExits(exitWatchFd_, exitKeys_);
    if (!ready.ok()) {
      // The watch says nothing this time: every process is read as if it had no descriptor.
      for (EntryState& state : states_) closeHeld(state.pidFd);
      isPolledStale_ = true;
      return;
    }
    size_t closedCount = 0;
    for (size_t at = 0; at < ready.bytes; ++at) {
      const auto pid = static_cast<uint32_t>(exitKeys_[at]);
      const std::optional<size_t> index = findIndex(pid);
      if (!index || states_[*index].pidFd < 0) continue;
      // Closing the descriptor takes it out of the watch. The process is read again below, as one without a
      // descriptor: it may linger as a zombie, or its pid may have been handed out again.
      closeHeld(states_[*index].pidFd);
      ++closedCount;
      ended_.push_back(pid);
      isPolledStale_ = true;
    }
    if (ready.bytes < exitKeys_.size() || closedCount == 0) return;
  }
}

bool ProcReader::listInto(const ListingPlan::Listing& listing) {
  listed_.clear();
  const bool isFull = listing.kind == ListingPlan::Kind::Full;
  // With nothing to list, the listing still looks past the cursor (one seek, one short read): see below.
  const uint32_t firstPid = listing.kind == ListingPlan::Kind::None ? listing.lastPid + 1 : listing.firstPid;
  if (shell_.listDirectory(firstPid, listing.lastPid, listed_) != 0) return false;
  if (!std::is_sorted(listed_.begin(), listed_.end())) std::sort(listed_.begin(), listed_.end());
  listed_.erase(std::unique(listed_.begin(), listed_.end()), listed_.end());
  if (isFull) return true;
  const auto stopPartialListings = [this] {
    mayListPartially_ = false;
    for (EntryState& state : states_) closeHeld(state.pidFd);
    isPolledStale_ = true;
    return false;
  };
  // The seek did not land where it should: this /proc is listed whole from now on.
  if (!listed_.empty() && listed_.front() < firstPid) return stopPartialListings();
  // The first process above the cursor. The table holds it, or it was made since the cursor was read, and the
  // cursor has moved to it by now; if not, the cursor has stopped telling the truth (a file bound over it, say).
  if (!listed_.empty() && listed_.back() > listing.lastPid) {
    const uint32_t beyond = listed_.back();
    listed_.pop_back();
    if (!findIndex(beyond)) {
      const std::optional<uint32_t> cursor = readCursor();
      if (!cursor || *cursor < beyond) return stopPartialListings();
      listed_.push_back(beyond);
    }
  }
  return true;
}

void ProcReader::keepOrReread(size_t index, TableRefresh& changes) {
  TableEntry& entry = table_[index];
  EntryState& state = states_[index];
  if (state.pidFd >= 0 && !mustReadEvery_) return;  // it would have said if its process had ended
  if (state.statReadAt == refreshNumber_) return;

  // A descriptor to watch is opened BEFORE the read, so that it is of the process read or of one that ended before.
  int pending = -1;
  if (isListingPartial() && state.pidFd < 0 && state.fds[kStatSlot] < 0 && !hasEnded(state.state) && canHold()) {
    const OpenOutcome opened = shell_.openPidDescriptor(entry.pid);
    if (opened.ok()) {
      pending = opened.fd;
      ++openProcessFileCount_;
    }
  }
  const uint32_t ppid = entry.ppid;
  const bool hadEnded = hasEnded(state.state);
  const StatOutcome outcome = readEntryStat(entry, state, mustReadEvery_ || state.fds[kStatSlot] >= 0, false);
  if (outcome == StatOutcome::Same) {
    if (entry.ppid != ppid) ++changes.reparentedCount;
    // Ended since it was last read, without a descriptor to say so: its children went to another parent.
    if (!hadEnded && hasEnded(state.state)) ended_.push_back(entry.pid);
    if (pending >= 0) {
      if (!hasEnded(state.state) && shell_.watchExit(exitWatchFd_, pending, entry.pid) == 0) {
        state.pidFd = pending;
        pending = -1;
        isPolledStale_ = true;
      }
    }
  }
  closeHeld(pending);
  if (outcome == StatOutcome::Unknown) {
    plan_.mustListFully();
    return;
  }
  if (outcome == StatOutcome::Same) return;
  const uint32_t pid = entry.pid;
  remove(index, changes);
  if (outcome == StatOutcome::Replaced) addNew(pid, changes);
}

void ProcReader::remove(size_t index, TableRefresh& changes) {
  isPolledStale_ = true;
  closeEntry(states_[index]);
  states_[index].isRemoved = true;
  hasRemovals_ = true;
  ended_.push_back(table_[index].pid);
  ++changes.removedCount;
}

void ProcReader::addNew(uint32_t pid, TableRefresh& changes) {
  int pidFd = -1;
  if (isListingPartial() && canHold()) {
    const OpenOutcome opened = shell_.openPidDescriptor(pid);
    if (!opened.ok() && opened.error == ESRCH) return;
    if (opened.ok()) {
      pidFd = opened.fd;
      ++openProcessFileCount_;
    }
  }
  TableEntry entry{.pid = pid};
  EntryState state;
  state.addedAt = refreshNumber_;
  const StatOutcome outcome = readEntryStat(entry, state, mustReadEvery_, true);
  if (outcome != StatOutcome::Same) {
    closeHeld(pidFd);
    closeEntry(state);
    if (outcome == StatOutcome::Unknown) plan_.mustListFully();
    return;
  }
  if (pidFd >= 0 && !hasEnded(state.state) && shell_.watchExit(exitWatchFd_, pidFd, pid) == 0) {
    state.pidFd = pidFd;
    pidFd = -1;
  }
  closeHeld(pidFd);
  if (state.pidFd < 0) isPolledStale_ = true;
  added_.push_back(entry);
  addedStates_.push_back(std::move(state));
  ++changes.addedCount;
}

void ProcReader::rereadChildren(TableRefresh& changes) {
  // A process's parent changes only when the parent ends; its children are read again to learn the new one, and
  // any of them found ended in turn has its own children read.
  while (!ended_.empty()) {
    std::sort(ended_.begin(), ended_.end());
    ended_.erase(std::unique(ended_.begin(), ended_.end()), ended_.end());
    nextEnded_.clear();
    std::swap(ended_, nextEnded_);  // ended_ now collects the next round
    for (size_t index = 0; index < table_.size(); ++index) {
      const EntryState& state = states_[index];
      if (state.isRemoved || state.statReadAt == refreshNumber_) continue;
      if (!std::binary_search(nextEnded_.begin(), nextEnded_.end(), table_[index].ppid)) continue;
      const uint32_t ppid = table_[index].ppid;
      const bool hadEnded = hasEnded(state.state);
      const StatOutcome outcome =
          readEntryStat(table_[index], states_[index], mustReadEvery_ || state.fds[kStatSlot] >= 0, false);
      if (outcome == StatOutcome::Same) {
        if (table_[index].ppid != ppid) ++changes.reparentedCount;
        if (!hadEnded && hasEnded(state.state)) ended_.push_back(table_[index].pid);
      } else if (outcome == StatOutcome::Unknown) {
        plan_.mustListFully();
      } else {
        // A process that took the pid since is made after this refresh's cursor: the next refresh lists it.
        remove(index, changes);
      }
    }
  }
}

void ProcReader::rebuildTable() {
  if (!hasRemovals_ && added_.empty()) return;
  addedOrder_.resize(added_.size());
  for (size_t at = 0; at < added_.size(); ++at) addedOrder_[at] = at;
  std::sort(addedOrder_.begin(), addedOrder_.end(),
            [this](size_t a, size_t b) { return added_[a].pid < added_[b].pid; });
  if (!hasRemovals_ && (table_.empty() || added_[addedOrder_.front()].pid > table_.back().pid)) {
    // New pids above every pid of the table, as a cursor that did not wrap hands them out: appended in place.
    for (const size_t at : addedOrder_) {
      table_.push_back(added_[at]);
      states_.push_back(std::move(addedStates_[at]));
    }
    return;
  }
  next_.clear();
  nextStates_.clear();
  size_t old = 0;
  const auto takeOld = [&] {
    if (!states_[old].isRemoved) {
      next_.push_back(table_[old]);
      nextStates_.push_back(std::move(states_[old]));
    }
    ++old;
  };
  for (const size_t at : addedOrder_) {
    while (old < table_.size() && table_[old].pid < added_[at].pid) takeOld();
    // A removed entry of the same pid (its process replaced) goes before its successor.
    while (old < table_.size() && table_[old].pid == added_[at].pid) takeOld();
    next_.push_back(added_[at]);
    nextStates_.push_back(std::move(addedStates_[at]));
  }
  while (old < table_.size()) takeOld();
  std::swap(table_, next_);
  std::swap(states_, nextStates_);
}

void ProcReader::releaseUnasked() {
  // What a pass no longer reads of a process is given back, so a tree the host stopped watching frees its files.
  nextHolders_.clear();
  for (const uint32_t pid : holders_) {
    const std::optional<size_t> index = findIndex(pid);
    if (!index || !states_[*index].isHolder) continue;
    EntryState& state = states_[*index];
    if (!state.isDetailAsked) {
      for (size_t slot = kStatSlot + 1; slot < kHeldFileCount; ++slot) closeHeld(state.fds[slot]);
    }
    if (!state.isAsked && !mustReadEvery_) {
      closeHeld(state.fds[kStatSlot]);
      state.parsedStat.clear();
    }
    state.isAsked = false;
    state.isDetailAsked = false;
    state.isHolder = std::any_of(state.fds.begin(), state.fds.end(), [](int fd) { return fd >= 0; });
    if (state.isHolder) nextHolders_.push_back(pid);
  }
  std::swap(holders_, nextHolders_);
}

void ProcReader::noteAsked(uint32_t pid, EntryState& state) {
  state.isAsked = true;
  if (state.isHolder) return;
  state.isHolder = true;
  holders_.push_back(pid);
}

void ProcReader::dropTable() {
  isPolledStale_ = true;
  for (EntryState& state : states_) closeEntry(state);
  table_.clear();
  states_.clear();
}

// ---------------------------------------------------------------------------------------------------------------
// Reads of one process

ProcReader::StatOutcome ProcReader::readEntryStat(TableEntry& entry, EntryState& state, bool shouldHold,
                                                  bool isNewEntry) {
  std::optional<std::string_view> line;
  int& statFd = state.fds[kStatSlot];
  if (statFd >= 0) {
    const ReadOutcome read = shell_.readFromStart(statFd, statBuffer_);
    if (read.ok() && read.bytes > 0) {
      line = std::string_view(statBuffer_.data(), read.bytes);
    } else if (!isFinal(read.error)) {
      return StatOutcome::Unknown;
    } else {
      // The process it was opened for has ended, and every file of it held with it; a newer one may have the pid.
      for (int& fd : state.fds) closeHeld(fd);
      state.parsedStat.clear();
    }
  }
  if (!line) {
    int error = 0;
    line = readStatAfresh(entry.pid, statFd, shouldHold, error);
    if (!line) return isFinal(error) ? StatOutcome::Gone : StatOutcome::Unknown;
    if (statFd >= 0) {
      if (!state.isHolder) {
        state.isHolder = true;
        holders_.push_back(entry.pid);
      }
      // A held stat answers for its process at every refresh with one read, which a reported process needs anyway:
      // its pid descriptor would only take one more descriptor.
      if (state.pidFd >= 0) {
        closeHeld(state.pidFd);
        isPolledStale_ = true;
      }
    }
  }
  if (isRefreshing_) state.statReadAt = refreshNumber_;
  if (!isNewEntry && !state.parsedStat.empty() && parsesAlike(*line, state.parsedStat)) {
    // The same parent, name, start, state and CPU time as at the last read: a process that did not run.
    state.cpuPercent = 0.0F;
    state.cpuReadAt = readingAt_;
    return StatOutcome::Same;
  }
  const std::optional<StatFields> stat = parseStat(*line);
  // A line cut short: its process ended during the read.
  if (!stat) return StatOutcome::Gone;
  if (!isNewEntry && stat->startTicks != entry.startTicks) {
    for (int& fd : state.fds) closeHeld(fd);
    return StatOutcome::Replaced;
  }
  stat_ = *stat;
  applyStat(entry, state, *stat, isNewEntry);
  if (statFd >= 0) {
    state.parsedStat.assign(line->substr(0, stat->parsedBytes));
  } else {
    state.parsedStat.clear();
  }
  return StatOutcome::Same;
}

void ProcReader::applyStat(TableEntry& entry, EntryState& state, const StatFields& stat, bool isNewEntry) {
  if (isNewEntry) {
    entry.startTicks = stat.startTicks;
    entry.startTimeSeconds = startTimeSeconds(stat.startTicks, constants_);
  }
  entry.ppid = stat.ppid;
  state.state = linuxProcessState(stat.stateCode);
  if (state.kernelName != stat.name) {
    state.kernelName.assign(stat.name);
    state.name.clear();
  }
  // 0 at the refresh that makes the entry; later, the growth since the process was last read.
  state.cpuPercent = isNewEntry || state.addedAt == refreshNumber_
                         ? 0.0F
                         : cpuPercentBetween(state.cpuTicks, state.cpuReadAt, stat.cpuTicks, readingAt_,
                                             constants_.clockTicksPerSecond);
  state.cpuTicks = stat.cpuTicks;
  state.cpuReadAt = readingAt_;
}

std::optional<std::string_view> ProcReader::readStatAfresh(uint32_t pid, int& heldFd, bool shouldHold, int& error) {
  const OpenOutcome opened = openProcessFile(pid, ProcessFile::Stat);
  if (!opened.ok()) {
    error = opened.error;
    return std::nullopt;
  }
  const ReadOutcome read = shell_.readFromStart(opened.fd, statBuffer_);
  // Only cmdline may be empty (a kernel thread, a zombie); an empty stat means its process is gone.
  if (!read.ok() || read.bytes == 0) {
    shell_.close(opened.fd);
    error = read.error;
    return std::nullopt;
  }
  if (shouldHold && canHold()) {
    heldFd = opened.fd;
    ++openProcessFileCount_;
  } else {
    shell_.close(opened.fd);
  }
  return std::string_view(statBuffer_.data(), read.bytes);
}

bool ProcReader::isStillHeld(const TableEntry& entry, EntryState& state) {
  if (state.fds[kStatSlot] >= 0) {
    const ReadOutcome read = shell_.readFromStart(state.fds[kStatSlot], statBuffer_);
    return read.ok() && read.bytes > 0;
  }
  if (state.pidFd >= 0) {
    const int pidFd = state.pidFd;
    uint8_t hasExited = 1;
    if (shell_.pollExited(std::span<const int>(&pidFd, 1), std::span<uint8_t>(&hasExited, 1)) == 0) {
      return hasExited == 0;
    }
  }
  int unused = -1;
  int error = 0;
  const std::optional<std::string_view> line = readStatAfresh(entry.pid, unused, false, error);
  const std::optional<StatFields> stat = line ? parseStat(*line) : std::nullopt;
  return stat && stat->startTicks == entry.startTicks;
}

void ProcReader::resolveName(const TableEntry& entry, EntryState& state) {
  state.name = state.kernelName;
  if (state.kernelName.size() != kKernelNameLimitBytes) return;
  largeBuffer_.resize(kMaxArgumentReadBytes);
  // The executable's own file name first; the exe link is refused for other users' processes, argv[0] is not.
  std::string candidate;
  const ReadOutcome link = shell_.readExecutableLink(entry.pid, largeBuffer_);
  const std::string_view executable =
      link.ok() ? lastPathComponent(executablePath(std::string_view(largeBuffer_.data(), link.bytes)))
                : std::string_view();
  if (executable.size() > kKernelNameLimitBytes && executable.starts_with(state.kernelName)) {
    candidate.assign(executable);
  } else {
    const OpenOutcome opened = openProcessFile(entry.pid, ProcessFile::Cmdline);
    if (opened.ok()) {
      const ReadOutcome read = shell_.readFromStart(opened.fd, largeBuffer_);
      shell_.close(opened.fd);
      const std::string_view argument =
          read.ok() ? lastPathComponent(firstArgument(std::string_view(largeBuffer_.data(), read.bytes)))
                    : std::string_view();
      if (argument.size() > kKernelNameLimitBytes && argument.starts_with(state.kernelName)) {
        candidate.assign(argument);
      }
    }
  }
  if (!candidate.empty() && isStillHeld(entry, state)) state.name = std::move(candidate);
}

void ProcReader::readStats(std::span<const uint32_t> pids, std::vector<ProcessStat>& stats) {
  readingAt_ = clock_.monotonicNow();
  stats.resize(pids.size());
  for (size_t at = 0; at < pids.size(); ++at) {
    ProcessStat& out = stats[at];
    out.pid = pids[at];
    out.status = ReadStatus::Gone;
    const std::optional<size_t> index = findIndex(pids[at]);
    if (!index) continue;
    TableEntry& entry = table_[*index];
    EntryState& state = states_[*index];
    noteAsked(entry.pid, state);
    if (state.statReadAt != refreshNumber_) {
      const StatOutcome outcome = readEntryStat(entry, state, true, false);
      if (outcome == StatOutcome::Unknown) out.status = ReadStatus::Unknown;
      if (outcome != StatOutcome::Same) continue;
    }
    if (state.name.empty()) resolveName(entry, state);
    out.status = ReadStatus::Proved;
    out.ppid = entry.ppid;
    out.startTicks = entry.startTicks;
    out.startTimeSeconds = entry.startTimeSeconds;
    out.state = state.state;
    out.cpuTimeMs = ticksToMs(state.cpuTicks, constants_.clockTicksPerSecond);
    out.cpuPercent = state.cpuPercent;
    out.name.assign(state.name);
  }
}

std::optional<size_t> ProcReader::readDetailFile(const TableEntry& entry, EntryState& state, ProcessFile file,
                                                 std::span<char> buffer, bool& wasOpenedAfresh, int& error) {
  int& fd = state.fds[static_cast<size_t>(file)];
  if (fd >= 0) {
    const ReadOutcome read = shell_.readFromStart(fd, buffer);
    if (read.ok()) return read.bytes;
    // Gone, or refusing us since an exec; the proof or the next refresh tells which.
    closeHeld(fd);
    error = read.error;
    return std::nullopt;
  }
  const OpenOutcome opened = openProcessFile(entry.pid, file);
  if (!opened.ok()) {
    error = opened.error;
    return std::nullopt;
  }
  wasOpenedAfresh = true;
  const ReadOutcome read = shell_.readFromStart(opened.fd, buffer);
  // Held while the budget allows (it is closed again if the proof fails); otherwise closed before the next open,
  // which may need the one descriptor to spare.
  if (canHold()) {
    fd = opened.fd;
    ++openProcessFileCount_;
  } else {
    shell_.close(opened.fd);
  }
  if (!read.ok()) {
    closeHeld(fd);
    error = read.error;
    return std::nullopt;
  }
  return read.bytes;
}

void ProcReader::readDetails(std::span<const uint32_t> pids, std::vector<ProcessDetail>& details) {
  details.resize(pids.size());
  proofIndexes_.clear();
  largeBuffer_.resize(kMaxArgumentReadBytes);
  std::array<char, kSmallFileBytes> small{};
  for (size_t at = 0; at < pids.size(); ++at) {
    ProcessDetail& out = details[at];
    out = ProcessDetail{.status = ReadStatus::Gone, .pid = pids[at], .cmdline = std::move(out.cmdline)};
    out.cmdline.clear();
    const std::optional<size_t> index = findIndex(pids[at]);
    if (!index) continue;
    const TableEntry& entry = table_[*index];
    EntryState& state = states_[*index];
    noteAsked(entry.pid, state);
    state.isDetailAsked = true;
    bool wasOpenedAfresh = false;
    int error = 0;
    // statm can be read for any process while it lives; io and cmdline are not asked for once it failed.
    const std::optional<size_t> statm = readDetailFile(entry, state, ProcessFile::Statm, small, wasOpenedAfresh, error);
    if (!statm) {
      out.status = isFinal(error) ? ReadStatus::Gone : ReadStatus::Unknown;
      continue;
    }
    if (const std::optional<StatmFields> sizes = parseStatm(std::string_view(small.data(), *statm))) {
      out.residentBytes = multiplySaturating(sizes->residentPages, constants_.pageSizeBytes);
      out.virtualBytes = multiplySaturating(sizes->totalPages, constants_.pageSizeBytes);
    }
    // Refused for another user's process without privilege: the counters stay 0, the detail stays.
    const std::optional<size_t> io = readDetailFile(entry, state, ProcessFile::Io, small, wasOpenedAfresh, error);
    const IoFields counters = parseIo(io ? std::string_view(small.data(), *io) : std::string_view());
    out.storageReadBytes = counters.readBytes;
    out.storageWriteBytes = counters.writeBytes;
    const std::optional<size_t> cmdline =
        readDetailFile(entry, state, ProcessFile::Cmdline, largeBuffer_, wasOpenedAfresh, error);
    if (cmdline) out.cmdline.assign(largeBuffer_.data(), *cmdline);
    out.status = ReadStatus::Proved;
    if (wasOpenedAfresh) proofIndexes_.push_back(at);
  }
  if (proofIndexes_.empty()) return;

  // Files opened afresh are the process's only if it still held its pid after the opens: one poll of the pid
  // descriptors answers for every process that has one, after all of the batch's opens.
  proofFds_.clear();
  for (const size_t at : proofIndexes_) proofFds_.push_back(states_[*findIndex(details[at].pid)].pidFd);
  proofExited_.assign(proofFds_.size(), 1);
  const bool isPolled = std::any_of(proofFds_.begin(), proofFds_.end(), [](int fd) { return fd >= 0; }) &&
                        shell_.pollExited(proofFds_, proofExited_) == 0;
  for (size_t proof = 0; proof < proofIndexes_.size(); ++proof) {
    ProcessDetail& out = details[proofIndexes_[proof]];
    const size_t index = *findIndex(out.pid);
    const bool isProved =
        isPolled && proofFds_[proof] >= 0 ? proofExited_[proof] == 0 : isStillHeld(table_[index], states_[index]);
    if (isProved) continue;
    // Read of a process that took the pid after the table's: nothing of it is kept.
    for (size_t slot = kStatSlot + 1; slot < kHeldFileCount; ++slot) closeHeld(states_[index].fds[slot]);
    out = ProcessDetail{.status = ReadStatus::Gone, .pid = out.pid, .cmdline = std::move(out.cmdline)};
    out.cmdline.clear();
  }
}

bool ProcReader::listProcesses(std::vector<ListedProcess>& processes) {
  processes.clear();
  std::vector<uint32_t> pids;
  if (shell_.listDirectory(1, std::numeric_limits<uint32_t>::max(), pids) != 0) return false;
  std::sort(pids.begin(), pids.end());
  pids.erase(std::unique(pids.begin(), pids.end()), pids.end());
  processes.reserve(pids.size());
  for (const uint32_t pid : pids) {
    int unused = -1;
    int error = 0;
    const std::optional<std::string_view> line = readStatAfresh(pid, unused, false, error);
    const std::optional<StatFields> stat = line ? parseStat(*line) : std::nullopt;
    if (!stat) continue;
    // A listing of its own: the entry exists for this call only, and the table is left as it was.
    TableEntry entry{.pid = pid, .ppid = stat->ppid, .startTicks = stat->startTicks};
    EntryState state;
    state.kernelName.assign(stat->name);
    resolveName(entry, state);
    processes.push_back(ListedProcess{.pid = pid, .ppid = stat->ppid, .name = std::move(state.name)});
  }
  return true;
}

// ---------------------------------------------------------------------------------------------------------------
// Descriptors

void ProcReader::updateBudget() {
  const size_t limit = shell_.descriptorLimit();
  heldLimit_ = std::min(limit > kDescriptorReserve ? limit - kDescriptorReserve : 0, heldCap_);
}

OpenOutcome ProcReader::openProcessFile(uint32_t pid, ProcessFile file) {
  OpenOutcome opened = shell_.open(pid, file);
  if (!opened.ok() && isOutOfDescriptors(opened.error) && openProcessFileCount_ > 0) {
    // Give the held descriptors up, hold at most half as many from now on, and read.
    heldCap_ = openProcessFileCount_ / 2;
    heldLimit_ = std::min(heldLimit_, heldCap_);
    releaseHeldDescriptors();
    opened = shell_.open(pid, file);
  }
  if (!opened.ok() && isOutOfDescriptors(opened.error) && isDirectoryHeld_) {
    // /proc's own descriptor may be the one missing: files are then opened by their whole path.
    shell_.releaseDirectory();
    isDirectoryHeld_ = false;
    --openKernelFileCount_;
    opened = shell_.open(pid, file);
  }
  return opened;
}

void ProcReader::closeHeld(int& fd) {
  if (fd < 0) return;
  shell_.close(fd);
  fd = -1;
  --openProcessFileCount_;
}

void ProcReader::closeEntry(EntryState& state) {
  closeHeld(state.pidFd);
  for (int& fd : state.fds) closeHeld(fd);
  state.parsedStat.clear();
}

void ProcReader::releaseHeldDescriptors() {
  isPolledStale_ = true;
  // Pid descriptors go too: their processes are read at every refresh until descriptors are to spare again.
  for (std::vector<EntryState>* states : {&states_, &addedStates_}) {
    for (EntryState& state : *states) closeEntry(state);
  }
}

std::optional<std::string_view> ProcReader::readWhole(int fd, std::vector<char>& buffer) {
  if (buffer.empty()) buffer.resize(kInitialKernelFileBytes);
  for (;;) {
    const ReadOutcome read = shell_.readFromStart(fd, buffer);
    if (!read.ok()) return std::nullopt;
    // A read that filled the buffer may have been cut.
    if (read.bytes < buffer.size()) return std::string_view(buffer.data(), read.bytes);
    if (buffer.size() >= kMaxKernelFileBytes) return std::nullopt;
    buffer.resize(buffer.size() * 2);
  }
}

std::optional<uint32_t> ProcReader::readCursor() {
  if (cursorFd_ < 0) return std::nullopt;
  std::array<char, 32> text{};
  const ReadOutcome read = shell_.readFromStart(cursorFd_, text);
  if (!read.ok() || read.bytes == text.size()) return std::nullopt;
  return parsePidCursor(std::string_view(text.data(), read.bytes));
}

size_t ProcReader::heldFileCount(uint32_t pid) const {
  const std::optional<size_t> index = findIndex(pid);
  if (!index) return 0;
  return static_cast<size_t>(
      std::count_if(states_[*index].fds.begin(), states_[*index].fds.end(), [](int fd) { return fd >= 0; }));
}

std::optional<size_t> ProcReader::findIndex(uint32_t pid) const {
  const auto found = std::lower_bound(table_.begin(), table_.end(), pid,
                                      [](const TableEntry& entry, uint32_t wanted) { return entry.pid < wanted; });
  if (found == table_.end() || found->pid != pid) return std::nullopt;
  return static_cast<size_t>(found - table_.begin());
}

}  // namespace treemon
