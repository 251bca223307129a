#include "sampling/selection.h"

#include <algorithm>

#include "base/base.h"
#include "sampling/pid_order.h"

namespace treemon {
namespace {

constexpr uint64_t kMsPerSecond = 1000;

// Start times compare in whole ms, saturating, as the host sees them.
uint64_t startTimeMs(const IdentityRecord& record) { return multiplySaturating(record.startTimeSeconds, kMsPerSecond); }

uint32_t parentPid(const IdentityRecord& record) { return record.parent.value_or(0); }

// The index of the record with this pid, if any.
std::optional<uint32_t> indexOf(std::span<const IdentityRecord> records, uint32_t pid) {
  size_t hint = 0;
  const IdentityRecord* found = findInPidOrder(records, pid, hint);
  if (found == nullptr) return std::nullopt;
  return static_cast<uint32_t>(found - records.data());
}

void matchExternalProcesses(std::span<const IdentityRecord> records, const ExternalProcessSet& externals,
                            std::vector<ExternalProcess>& matched) {
  matched.clear();
  for (const auto& [pid, wantedMs] : externals) {
    const std::optional<uint32_t> index = indexOf(records, pid);
    if (!index) continue;
    const uint64_t observedMs = startTimeMs(records[*index]);
    // The host may send a start time with milliseconds; a view knows start times in whole seconds only.
    if (wantedMs && observedMs != *wantedMs / kMsPerSecond * kMsPerSecond) continue;
    matched.push_back(ExternalProcess{pid, observedMs});
  }
}

}  // namespace

void selectProcesses(std::span<const IdentityRecord> records, RootProcess root, const ExternalProcessSet& externals,
                     SelectionScratch& scratch, SelectionResult& result) {
  matchExternalProcesses(records, externals, result.matched);

  // Children by parent: one key per record, parent pid above record index, so a plain sort of integers orders the
  // records by parent and then by pid (the records' own order) without reaching into the records to compare.
  // On a steady machine they are the keys of the call before, sorted then: only a changed machine pays for a sort.
  std::vector<uint64_t>& childKeys = scratch.childKeys;
  std::vector<uint64_t>& keysInRecordOrder = scratch.keysInRecordOrder;
  bool isUnchanged = keysInRecordOrder.size() == records.size();
  keysInRecordOrder.resize(records.size());
  for (uint32_t index = 0; index < records.size(); ++index) {
    const uint64_t key = uint64_t{parentPid(records[index])} << 32 | index;
    isUnchanged = isUnchanged && keysInRecordOrder[index] == key;
    keysInRecordOrder[index] = key;
  }
  if (!isUnchanged || childKeys.size() != records.size()) {
    childKeys = keysInRecordOrder;
    std::sort(childKeys.begin(), childKeys.end());
  }
  const auto firstChild = [&](uint32_t parent) {
    return std::lower_bound(childKeys.begin(), childKeys.end(), uint64_t{parent} << 32);
  };
  const auto parentOfKey = [](uint64_t key) { return static_cast<uint32_t>(key >> 32); };
  const auto indexOfKey = [](uint64_t key) { return static_cast<uint32_t>(key); };

  // Each record is one (pid, start) pair, so a visited flag per record is the set of visited pairs.
  std::vector<uint32_t>& queue = scratch.queue;
  queue.clear();
  scratch.isVisited.assign(records.size(), 0);
  for (const ExternalProcess& external : result.matched) {
    if (const std::optional<uint32_t> index = indexOf(records, external.pid)) queue.push_back(*index);
  }
  if (const std::optional<uint32_t> index = indexOf(records, root.pid)) {
    if (!root.isBound || root.startTicks == records[*index].startTicks) queue.push_back(*index);
  }

  // A FIFO queue as a vector read from the front: indexes are only appended while the walk runs. Loops of parent
  // links and self-parenting end at the visited flags: a record is expanded once.
  for (size_t next = 0; next < queue.size(); ++next) {
    const uint32_t current = queue[next];
    if (scratch.isVisited[current] != 0) continue;
    scratch.isVisited[current] = 1;
    const IdentityRecord& parent = records[current];
    const uint64_t parentStartMs = startTimeMs(parent);
    for (auto child = firstChild(parent.pid); child != childKeys.end() && parentOfKey(*child) == parent.pid; ++child) {
      if (startTimeMs(records[indexOfKey(*child)]) >= parentStartMs) queue.push_back(indexOfKey(*child));
    }
  }

  result.selected.clear();
  for (uint32_t index = 0; index < records.size(); ++index) {
    if (scratch.isVisited[index] != 0) result.selected.push_back(records[index].pid);
  }
}

}  // namespace treemon
