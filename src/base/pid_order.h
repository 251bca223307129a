// Finding an entry by pid in a list that ascends by pid, as the views and the source keep theirs. A pass visits
// pids in ascending order, so the entry after the one found last is tried first (and the same one again, for a
// second file of one process) before a binary search. Pure; any thread.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

namespace treemon {

// The entry whose `pid` member is pid, or null. `hint` is only where to look first: any value gives the same
// answer, and it is moved past the entry found.
template <typename Entry>
Entry* findInPidOrder(std::span<Entry> entries, uint32_t pid, size_t& hint) {
  for (const size_t index : {hint, hint - 1}) {
    if (index < entries.size() && entries[index].pid == pid) {
      hint = index + 1;
      return &entries[index];
    }
  }
  const auto found = std::lower_bound(entries.begin(), entries.end(), pid,
                                      [](const Entry& entry, uint32_t wanted) { return entry.pid < wanted; });
  if (found == entries.end() || found->pid != pid) return nullptr;
  hint = static_cast<size_t>(found - entries.begin()) + 1;
  return &*found;
}

}  // namespace treemon
