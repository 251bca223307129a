// Which processes one collection pass reports: the external processes matched against the machine's table and the
// trees below them and below the root. Pure functions over entries the caller owns; the results, the bindings and
// the walk's indexes live in buffers the caller keeps from pass to pass. Main thread only.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "procfs/procfs.h"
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

// An external entry that matched, bound to the start ticks of the process it matched, as the root is: a later
// process on the pid is not the external, whatever its start second. Kept while the host names the entry with the
// same pid and start second.
struct ExternalBinding {
  uint32_t pid = 0;
  std::optional<uint64_t> wantedStartTimeMs;  // as the host named it
  uint64_t startTicks = 0;
  bool operator==(const ExternalBinding&) const = default;
};

// The walk's indexes and the bindings. Kept by the caller between passes so that a pass over a steady machine
// allocates nothing.
struct SelectionScratch {
  std::vector<uint64_t> childKeys;         // parent pid << 32 | entry index, ascending: children by parent, then pid
  std::vector<uint64_t> keysInEntryOrder;  // the same keys before sorting, from the latest call
  std::vector<uint32_t> queue;             // entry indexes, read from the front
  std::vector<uint8_t> isVisited;          // by entry index
  std::vector<ExternalBinding> bindings;   // ascending pid
  std::vector<ExternalBinding> nextBindings;
};

struct SelectionResult {
  // The external entries that matched a live process, in the set's order, each with the OBSERVED start time.
  std::vector<ExternalProcess> matched;
  // Every selected pid once, ascending.
  std::vector<uint32_t> selected;
};

// entries must be in ascending pid order, as the table hands them out. A process is known by its pid together with
// its start: the same pid with another start is another process.
//
// An external entry matches the process with its pid when their start seconds agree; an entry without a start time
// matches by pid alone. Once matched, it stays bound to that process (scratch.bindings). The seeds are the matched
// processes and the root (when it is alive and, if its start is bound, still the same process); the walk follows
// children breadth first, but not a child that started in an earlier second than its parent: its pid was reused
// after the parent link was made.
void selectProcesses(std::span<const TableEntry> entries, RootProcess root, const ExternalProcessSet& externals,
                     SelectionScratch& scratch, SelectionResult& result);

}  // namespace treemon
