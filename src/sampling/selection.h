// Which processes one collection pass reports, and whether a selected pid still names the same process in both of
// the pass's views. Pure functions over records the caller owns; results are plain values. Main thread only.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "sampling/external_process.h"
#include "sampling/process_view.h"

namespace treemon {

// One record of the persistent view, reduced to what selection needs.
struct ProcessEntry {
  uint32_t pid = 0;
  uint32_t ppid = 0;         // 0 when the record has no parent
  uint64_t startTimeMs = 0;  // whole seconds times 1000, saturating
  bool operator==(const ProcessEntry&) const = default;
};

struct SelectionResult {
  // The external entries that matched a live process, in the set's order, each with the OBSERVED start time.
  std::vector<ExternalProcess> matched;
  // Every selected pid once, in the order the breadth-first walk reached it.
  std::vector<uint32_t> selected;
};

// One entry per record, in the records' order.
std::vector<ProcessEntry> buildProcessList(std::span<const ViewRecord> records);

// An entry matches the first process with its pid whose start second is the entry's start second; an entry
// without a start time matches by pid alone.
std::vector<ExternalProcess> matchExternalProcesses(std::span<const ProcessEntry> processList,
                                                    const ExternalProcessSet& externals);

// The seeds are the matched pids and then the root pid, kept only if the list knows them. A child that started
// in an earlier second than its parent is not followed: its pid was reused after the parent link was made.
std::vector<uint32_t> walkProcessTree(std::span<const ProcessEntry> processList, uint32_t rootPid,
                                      std::span<const ExternalProcess> matched);

// The whole choice of one pass in one call: list, match, walk.
SelectionResult selectProcesses(std::span<const ViewRecord> persistentRecords, uint32_t rootPid,
                                const ExternalProcessSet& externals);

// Start times in the two views may be derived differently (a source that re-read a boot time that had moved with
// the wall clock would shift every start by the same amount). The sidecar's own process is in both views, so its
// two start times give that shift, in seconds; with one source and one boot time it is 0. Absent if either record is.
std::optional<__int128> startTimeOffset(const ViewRecord* ownPersistent, const ViewRecord* ownDetail);

// True only if both records exist, the offset is present and the detail start minus the offset equals the
// persistent start exactly; anything else means the pid vanished or was handed to another process in between.
bool isSameProcess(const ViewRecord* persistent, const ViewRecord* detail, std::optional<__int128> offset);

}  // namespace treemon
