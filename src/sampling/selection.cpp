#include "sampling/selection.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "base/base.h"

namespace treemon {
namespace {

constexpr uint64_t kMsPerSecond = 1000;

// A process is known by its pid together with its start time: the same pid with another start is another process.
struct PidStart {
  uint32_t pid = 0;
  uint64_t startTimeMs = 0;
  bool operator==(const PidStart&) const = default;
};

struct PidStartHash {
  size_t operator()(const PidStart& key) const {
    constexpr uint64_t kGoldenRatio = 0x9E3779B97F4A7C15ULL;
    return std::hash<uint64_t>{}((key.startTimeMs * kGoldenRatio) ^ key.pid);
  }
};

// Children keyed by parent pid, in one allocation: entries stably sorted by parent, so each parent's children keep
// their process-list order.
class ChildrenIndex {
 public:
  explicit ChildrenIndex(std::span<const ProcessEntry> processList) : entries_(processList.begin(), processList.end()) {
    std::stable_sort(entries_.begin(), entries_.end(),
                     [](const ProcessEntry& a, const ProcessEntry& b) { return a.ppid < b.ppid; });
  }

  std::span<const ProcessEntry> childrenOf(uint32_t parentPid) const {
    const auto [first, last] = std::equal_range(entries_.begin(), entries_.end(), parentPid, Less{});
    return {first, last};
  }

 private:
  struct Less {
    bool operator()(const ProcessEntry& entry, uint32_t pid) const { return entry.ppid < pid; }
    bool operator()(uint32_t pid, const ProcessEntry& entry) const { return pid < entry.ppid; }
  };
  std::vector<ProcessEntry> entries_;
};

}  // namespace

std::vector<ProcessEntry> buildProcessList(std::span<const ViewRecord> records) {
  std::vector<ProcessEntry> list;
  list.reserve(records.size());
  for (const ViewRecord& record : records) {
    list.push_back(
        ProcessEntry{record.pid, record.parent.value_or(0), multiplySaturating(record.startTime, kMsPerSecond)});
  }
  return list;
}

std::vector<ExternalProcess> matchExternalProcesses(std::span<const ProcessEntry> processList,
                                                    const ExternalProcessSet& externals) {
  std::vector<ExternalProcess> matched;
  for (const auto& [pid, startTimeMs] : externals) {
    const auto found = std::find_if(processList.begin(), processList.end(),
                                    [pid = pid](const ProcessEntry& entry) { return entry.pid == pid; });
    if (found == processList.end()) continue;
    // The host may send a start time with milliseconds; a view knows start times in whole seconds only.
    if (startTimeMs && found->startTimeMs != *startTimeMs / kMsPerSecond * kMsPerSecond) continue;
    matched.push_back(ExternalProcess{pid, found->startTimeMs});
  }
  return matched;
}

std::vector<uint32_t> walkProcessTree(std::span<const ProcessEntry> processList, uint32_t rootPid,
                                      std::span<const ExternalProcess> matched) {
  std::unordered_map<uint32_t, uint64_t> startIndex;
  startIndex.reserve(processList.size());
  for (const ProcessEntry& entry : processList) startIndex.emplace(entry.pid, entry.startTimeMs);
  const ChildrenIndex children(processList);

  // A FIFO queue as a vector read from the front: pairs are only appended while the walk runs.
  std::vector<PidStart> queue;
  auto addSeed = [&](uint32_t pid) {
    const auto known = startIndex.find(pid);
    if (known != startIndex.end()) queue.push_back(PidStart{pid, known->second});
  };
  for (const ExternalProcess& external : matched) addSeed(external.pid);
  // A root that is also a matched external is queued twice; the visited set drops the repeat.
  addSeed(rootPid);

  std::unordered_set<PidStart, PidStartHash> visited;
  std::unordered_set<uint32_t> selectedPids;
  std::vector<uint32_t> selected;
  for (size_t next = 0; next < queue.size(); ++next) {
    const PidStart current = queue[next];
    // Loops of parent links and self-parenting end here: a pair is expanded once.
    if (!visited.insert(current).second) continue;
    if (selectedPids.insert(current.pid).second) selected.push_back(current.pid);
    for (const ProcessEntry& child : children.childrenOf(current.pid)) {
      if (child.startTimeMs >= current.startTimeMs) queue.push_back(PidStart{child.pid, child.startTimeMs});
    }
  }
  return selected;
}

SelectionResult selectProcesses(std::span<const ViewRecord> persistentRecords, uint32_t rootPid,
                                const ExternalProcessSet& externals) {
  const std::vector<ProcessEntry> processList = buildProcessList(persistentRecords);
  SelectionResult result;
  result.matched = matchExternalProcesses(processList, externals);
  result.selected = walkProcessTree(processList, rootPid, result.matched);
  return result;
}

std::optional<__int128> startTimeOffset(const ViewRecord* ownPersistent, const ViewRecord* ownDetail) {
  if (ownPersistent == nullptr || ownDetail == nullptr) return std::nullopt;
  return static_cast<__int128>(ownDetail->startTime) - static_cast<__int128>(ownPersistent->startTime);
}

bool isSameProcess(const ViewRecord* persistent, const ViewRecord* detail, std::optional<__int128> offset) {
  if (persistent == nullptr || detail == nullptr || !offset) return false;
  // 128 bits hold the difference of any two 64-bit start times and any offset, so nothing wraps.
  return static_cast<__int128>(detail->startTime) - *offset == static_cast<__int128>(persistent->startTime);
}

}  // namespace treemon
