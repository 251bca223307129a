// Which processes one collection pass reports: the external processes matched against the persistent view and the
// trees below them and below the root. Pure functions over records the caller owns; the results and the walk's
// indexes live in buffers the caller keeps from pass to pass. Main thread only.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "sampling/identity_view.h"
#include "values/values.h"

namespace treemon {

// The watched root: a pid, bound by the first pass after configure to the process that held the pid then, by its
// start in clock ticks (a pid can be reused within one second). A process that holds the pid later with another
// start is not the root, and when no process held the pid then, nothing ever is.
struct RootProcess {
  uint32_t pid = 0;
  bool isBound = false;
  std::optional<uint64_t> startTicks{};  // once bound: none when no process held the pid
};

// The walk's indexes. Kept by the caller between passes so that a pass over a steady machine allocates nothing.
struct SelectionScratch {
  std::vector<uint64_t> childKeys;          // parent pid << 32 | record index, ascending: children by parent, then pid
  std::vector<uint64_t> keysInRecordOrder;  // the same keys before sorting, from the latest call
  std::vector<uint32_t> queue;              // record indexes, read from the front
  std::vector<uint8_t> isVisited;           // by record index
};

struct SelectionResult {
  // The external entries that matched a live process, in the set's order, each with the OBSERVED start time.
  std::vector<ExternalProcess> matched;
  // Every selected pid once, ascending.
  std::vector<uint32_t> selected;
};

// records must be in ascending pid order, as a view hands them out. A process is known by its pid together with its
// start: the same pid with another start is another process.
//
// An external entry matches the process with its pid when their start seconds agree; an entry without a start time
// matches by pid alone. The seeds are the matched processes and the root (when it is alive and, if its start is
// bound, still the same process); the walk follows children breadth first, but not a child that started in an
// earlier second than its parent: its pid was reused after the parent link was made.
void selectProcesses(std::span<const IdentityRecord> records, RootProcess root, const ExternalProcessSet& externals,
                     SelectionScratch& scratch, SelectionResult& result);

}  // namespace treemon
