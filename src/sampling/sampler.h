// The Sampler turns the machine's process table into one Snapshot per pass. The main thread owns the one Sampler;
// it keeps the selection's buffers and the reads' (so a pass over a steady machine allocates nothing but the
// Snapshot), the previous pass's texts, the instant of its last refresh, the identity of the watched root and of
// the matched external processes, and the sequence.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/base.h"
#include "procfs/procfs.h"
#include "sampling/sample_texts.h"
#include "sampling/selection.h"
#include "values/values.h"

namespace treemon {

class Sampler {
 public:
  // Two refreshes of the table are never closer than this, so CPU percentages cover a real interval.
  static constexpr std::chrono::milliseconds kMinimumRefreshSpacing{200};

  // source and clock must outlive this Sampler. Creating it reads nothing.
  Sampler(ProcessSource& source, Clock& clock);

  // Refreshes the table, so the first pass measures CPU over a known interval, and binds rootPid afresh to the
  // process that holds it now; when none does, no later holder of the pid is the root.
  void prime(uint32_t rootPid);
  // One pass: waits out the refresh spacing, selects the tree below the root and the matched external processes,
  // measures them and numbers the result. Never fails; what cannot be read shows in the counts. A rootPid other
  // than the bound one is bound afresh, as prime would.
  Snapshot collect(uint32_t rootPid, const ExternalProcessSet& externalProcesses);

 private:
  void refreshTable();

  ProcessSource& source_;
  Clock& clock_;
  SelectionScratch selectionScratch_;
  SelectionResult selection_;
  std::vector<ProcessStat> stats_;
  std::vector<uint32_t> statPids_;  // the selected pids whose stat was proved, ascending
  std::vector<ProcessDetail> details_;
  SampleTexts texts_;        // the previous pass's texts, reused where their bytes are unchanged
  std::string textScratch_;  // where each sample's texts are repaired and joined before the sample copies them
  RootProcess root_;
  std::optional<MonotonicTime> lastRefreshEnd_;
  uint64_t sequence_ = 0;
};

}  // namespace treemon
