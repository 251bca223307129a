#include "sampling/selection.h"

#include <algorithm>

#include "base/base.h"

namespace treemon {
namespace {

constexpr uint64_t kMsPerSecond = 1000;

// Start times compare in whole ms, saturating, as the host sees them.
uint64_t startTimeMs(const TableEntry& entry) { return multiplySaturating(entry.startTimeSeconds, kMsPerSecond); }

// Whether two start times a host named stand for the same process: both absent, or in the same second, as matching
// reads them.
bool isSameStart(std::optional<uint64_t> a, std::optional<uint64_t> b) {
  if (!a || !b) return !a && !b;
  return *a / kMsPerSecond == *b / kMsPerSecond;
}

// The index of the entry with this pid, if any.
std::optional<uint32_t> indexOf(std::span<const TableEntry> entries, uint32_t pid) {
  size_t hint = 0;
  const TableEntry* found = findInPidOrder(entries, pid, hint);
  if (found == nullptr) return std::nullopt;
  return static_cast<uint32_t>(found - entries.data());
}

void matchExternalProcesses(std::span<const TableEntry> entries, const ExternalProcessSet& externals,
                            SelectionScratch& scratch, std::vector<ExternalProcess>& matched) {
  matched.clear();
  scratch.nextBindings.clear();
  for (const auto& [pid, wantedMs] : externals) {
    const std::optional<uint32_t> index = indexOf(entries, pid);
    const auto bound =
        std::lower_bound(scratch.bindings.begin(), scratch.bindings.end(), pid,
                         [](const ExternalBinding& binding, uint32_t wanted) { return binding.pid < wanted; });
    if (bound != scratch.bindings.end() && bound->pid == pid && isSameStart(bound->wantedStartTimeMs, wantedMs)) {
      // Named as before: only the process it matched first is the external.
      scratch.nextBindings.push_back(*bound);
      if (index && entries[*index].startTicks == bound->startTicks) {
        matched.push_back(ExternalProcess{pid, startTimeMs(entries[*index])});
      }
      continue;
    }
    if (!index) continue;
    const uint64_t observedMs = startTimeMs(entries[*index]);
    // The host may send a start time with milliseconds; the table knows start times in whole seconds only.
    if (wantedMs && observedMs != *wantedMs / kMsPerSecond * kMsPerSecond) continue;
    matched.push_back(ExternalProcess{pid, observedMs});
    scratch.nextBindings.push_back(ExternalBinding{pid, wantedMs, entries[*index].startTicks});
  }
  std::sort(scratch.nextBindings.begin(), scratch.nextBindings.end(),
            [](const ExternalBinding& a, const ExternalBinding& b) { return a.pid < b.pid; });
  std::swap(scratch.bindings, scratch.nextBindings);
}

}  // namespace

void selectProcesses(std::span<const TableEntry> entries, RootProcess root, const ExternalProcessSet& externals,
                     SelectionScratch& scratch, SelectionResult& result) {
  matchExternalProcesses(entries, externals, scratch, result.matched);

  // Children by parent: one key per entry, parent pid above entry index, so a plain sort of integers orders the
  // entries by parent and then by pid (the entries' own order) without reaching into the entries to compare.
  // On a steady machine they are the keys of the call before, sorted then: only a changed machine pays for a sort.
  std::vector<uint64_t>& childKeys = scratch.childKeys;
  std::vector<uint64_t>& keysInEntryOrder = scratch.keysInEntryOrder;
  bool isUnchanged = keysInEntryOrder.size() == entries.size();
  keysInEntryOrder.resize(entries.size());
  for (uint32_t index = 0; index < entries.size(); ++index) {
    const uint64_t key = uint64_t{entries[index].ppid} << 32 | index;
    isUnchanged = isUnchanged && keysInEntryOrder[index] == key;
    keysInEntryOrder[index] = key;
  }
  if (!isUnchanged || childKeys.size() != entries.size()) {
    childKeys = keysInEntryOrder;
    std::sort(childKeys.begin(), childKeys.end());
  }
  const auto firstChild = [&](uint32_t parent) {
    return std::lower_bound(childKeys.begin(), childKeys.end(), uint64_t{parent} << 32);
  };
  const auto parentOfKey = [](uint64_t key) { return static_cast<uint32_t>(key >> 32); };
  const auto indexOfKey = [](uint64_t key) { return static_cast<uint32_t>(key); };

  // Each entry is one (pid, start) pair, so a visited flag per entry is the set of visited pairs.
  std::vector<uint32_t>& queue = scratch.queue;
  queue.clear();
  scratch.isVisited.assign(entries.size(), 0);
  for (const ExternalProcess& external : result.matched) {
    if (const std::optional<uint32_t> index = indexOf(entries, external.pid)) queue.push_back(*index);
  }
  if (const std::optional<uint32_t> index = indexOf(entries, root.pid)) {
    if (!root.isBound || root.startTicks == entries[*index].startTicks) queue.push_back(*index);
  }

  // A FIFO queue as a vector read from the front: indexes are only appended while the walk runs. Loops of parent
  // links and self-parenting end at the visited flags: an entry is expanded once.
  for (size_t next = 0; next < queue.size(); ++next) {
    const uint32_t current = queue[next];
    if (scratch.isVisited[current] != 0) continue;
    scratch.isVisited[current] = 1;
    const TableEntry& parent = entries[current];
    const uint64_t parentStartMs = startTimeMs(parent);
    for (auto child = firstChild(parent.pid); child != childKeys.end() && parentOfKey(*child) == parent.pid; ++child) {
      if (startTimeMs(entries[indexOfKey(*child)]) >= parentStartMs) queue.push_back(indexOfKey(*child));
    }
  }

  result.selected.clear();
  for (uint32_t index = 0; index < entries.size(); ++index) {
    if (scratch.isVisited[index] != 0) result.selected.push_back(entries[index].pid);
  }
}

}  // namespace treemon
