// The Sampler turns the machine's process table into one Snapshot per pass. The main thread owns the one Sampler;
// it keeps the persistent view (CPU history of every process), the instant of its last refresh and the sequence.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "sampling/clock.h"
#include "sampling/process_view.h"
#include "sampling/selection.h"
#include "sampling/snapshot.h"

namespace treemon {

class Sampler {
 public:
  // Two refreshes of the persistent view are never closer than this, so CPU percentages cover a real interval.
  static constexpr std::chrono::milliseconds kMinimumRefreshSpacing{200};

  // source and clock must outlive this Sampler. Creating it reads nothing.
  Sampler(ProcessSource& source, Clock& clock, uint32_t ownPid);

  // Refreshes the persistent view for every process, so the first pass measures CPU over a known interval.
  void prime();
  // One pass: waits out the refresh spacing, selects the tree below rootPid and the matched external processes,
  // measures them and numbers the result. Never fails; what cannot be read shows in the counts.
  Snapshot collect(uint32_t rootPid, const ExternalProcessSet& externalProcesses, std::optional<std::string> requestId);

 private:
  void refreshPersistentView();

  ProcessSource& source_;
  Clock& clock_;
  uint32_t ownPid_;
  ProcessView persistentView_;
  std::optional<MonotonicTime> lastRefreshEnd_;
  uint64_t sequence_ = 0;
};

}  // namespace treemon
