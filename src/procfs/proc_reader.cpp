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

bool isOutOfDescriptors(int error) { return error == EMFILE || error == ENFILE; }

}  // namespace

ProcReader::ProcReader(ProcShell& shell, Clock& clock)
    : shell_(shell), clock_(clock), constants_(shell.readConstants()) {}

ProcReader::~ProcReader() {
  closeTransients();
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
    closeTransients();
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
    // The list itself is not changed before the next refresh: a read below only marks it stale.
    size_t polledHint = 0;
    for (const uint32_t pid : polled_) {
      const std::optional<size_t> index = findIndex(pid, polledHint);
      if (index && states_[*index].pidFd < 0 && !states_[*index].isRemoved) keepOrReread(*index, changes);
    }
    // Replaced processes were read afresh above, in ascending pid order; those added below follow them.
    const size_t replacedCount = added_.size();
    size_t hint = 0;
    for (const uint32_t pid : listed_) {
      const TableEntry* known = findInPidOrder(std::span<const TableEntry>(table_), pid, hint);
      // A pid whose process was found ended above, and listed all the same, may have been handed out again;
      // unless it was read afresh already, as a replaced process is.
      size_t replacedHint = 0;
      const bool isAdded =
          findInPidOrder(std::span<const TableEntry>(added_.data(), replacedCount), pid, replacedHint) != nullptr;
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
  for (int attempt = 0; cursorFd_ >= 0 && !isCursorLive && attempt < kCursorProbeAttempts; ++attempt) {
    const std::optional<uint32_t> before = readCursor();
    const uint32_t task = shell_.makeTask();
    const std::optional<uint32_t> after = readCursor();
    // The pid handed out last must be our own task's, which no stand-in file could know. Another task's may have
    // come between on a machine that starts tasks all the time, so the probe is made again before it says no,
    // which would cost partial listings until the mount table changes.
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
      states_[*index].isEndSignalled = true;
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
  size_t hint = 0;
  for (const uint32_t pid : holders_) {
    const std::optional<size_t> index = findIndex(pid, hint);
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
// Descriptors

void ProcReader::updateBudget() {
  const size_t limit = shell_.descriptorLimit();
  heldLimit_ = std::min(limit > kDescriptorReserve ? limit - kDescriptorReserve : 0, heldCap_);
}

OpenOutcome ProcReader::openProcessFile(uint32_t pid, ProcessFile file) {
  OpenOutcome opened = shell_.open(pid, file);
  if (!opened.ok() && isOutOfDescriptors(opened.error) && !transients_.empty()) {
    closeTransients();
    opened = shell_.open(pid, file);
  }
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

void ProcReader::closeTransient(int fd) {
  // Only within the budget, so that the reserve's other half stays free for the rest of treemon.
  if (openProcessFileCount_ + openKernelFileCount_ > heldLimit_ || heldLimit_ == 0) {
    shell_.close(fd);
    return;
  }
  transients_.push_back(fd);
  if (transients_.size() == kTransientBatch) closeTransients();
}

void ProcReader::closeTransients() {
  if (transients_.empty()) return;
  shell_.closeAll(transients_);
  transients_.clear();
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

std::optional<size_t> ProcReader::findIndex(uint32_t pid, size_t& hint) const {
  const TableEntry* found = findInPidOrder(std::span<const TableEntry>(table_), pid, hint);
  if (found == nullptr) return std::nullopt;
  return static_cast<size_t>(found - table_.data());
}

std::optional<size_t> ProcReader::findIndex(uint32_t pid) const {
  const auto found = std::lower_bound(table_.begin(), table_.end(), pid,
                                      [](const TableEntry& entry, uint32_t wanted) { return entry.pid < wanted; });
  if (found == table_.end() || found->pid != pid) return std::nullopt;
  return static_cast<size_t>(found - table_.begin());
}

}  // namespace treemon
