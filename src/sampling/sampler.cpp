#include "sampling/sampler.h"

#include <algorithm>
#include <limits>

#include "sampling/process_sample.h"

namespace treemon {

Sampler::Sampler(ProcessSource& source, Clock& clock) : source_(source), clock_(clock) {}

void Sampler::refreshTable() {
  source_.refreshTable();
  lastRefreshEnd_ = clock_.monotonicNow();
  // The root is bound to the process that holds its pid at the first refresh after it was named.
  if (root_.isBound) return;
  root_.isBound = true;
  const std::span<const TableEntry> table = source_.table();
  size_t hint = 0;
  if (const TableEntry* entry = findInPidOrder(table, root_.pid, hint)) root_.startTicks = entry->startTicks;
}

void Sampler::prime(uint32_t rootPid) {
  root_ = RootProcess{.pid = rootPid};
  refreshTable();
}

Snapshot Sampler::collect(uint32_t rootPid, const ExternalProcessSet& externalProcesses) {
  if (rootPid != root_.pid) root_ = RootProcess{.pid = rootPid};
  if (lastRefreshEnd_) {
    const auto sinceRefresh = clock_.monotonicNow() - *lastRefreshEnd_;
    // A clock that reads earlier than the last refresh counts as no time elapsed, so the pass still waits.
    const auto elapsed = std::max(sinceRefresh, decltype(sinceRefresh)::zero());
    if (elapsed < kMinimumRefreshSpacing) clock_.sleepFor(kMinimumRefreshSpacing - elapsed);
  }
  const MonotonicTime start = clock_.monotonicNow();
  refreshTable();

  Snapshot snapshot;
  const std::span<const TableEntry> table = source_.table();
  selectProcesses(table, root_, externalProcesses, selectionScratch_, selection_);
  snapshot.externalProcesses = std::move(selection_.matched);

  // Stat, then memory, storage counters and arguments, of just the selected processes; the source proves every
  // read to be of the process its table holds, so a selected process that has gone since (its pid maybe taken)
  // makes no sample.
  source_.readStats(selection_.selected, stats_);
  statPids_.clear();
  for (const ProcessStat& stat : stats_) {
    if (stat.status == ReadStatus::Proved) statPids_.push_back(stat.pid);
  }
  source_.readDetails(statPids_, details_);
  const uint64_t wallSeconds = unixMillis(clock_.wallNow()) / 1000;
  snapshot.processes.reserve(details_.size());
  size_t statIndex = 0;
  for (const ProcessDetail& detail : details_) {
    while (stats_[statIndex].pid != detail.pid) ++statIndex;
    if (detail.status != ReadStatus::Proved) continue;
    snapshot.processes.push_back(makeProcessSample(stats_[statIndex], detail, wallSeconds, texts_, textScratch_));
  }
  texts_.endPass();

  if (sequence_ < std::numeric_limits<uint64_t>::max()) ++sequence_;
  snapshot.sequence = sequence_;
  snapshot.sampledAtUnixMs = unixMillis(clock_.wallNow());
  snapshot.collectionDurationMicros = elapsedMicros(start, clock_.monotonicNow());
  snapshot.scannedProcessCount = table.size();
  snapshot.retainedProcessCount = snapshot.processes.size();
  snapshot.inaccessibleProcessCount = selection_.selected.size() - snapshot.processes.size();
  return snapshot;
}

}  // namespace treemon
