#include "sampling/sampler.h"

#include <algorithm>
#include <limits>

#include "sampling/process_sample.h"

namespace treemon {

Sampler::Sampler(ProcessSource& source, Clock& clock)
    : source_(source), clock_(clock), persistentView_(source, clock), detailView_(source) {}

void Sampler::refreshPersistentView() {
  persistentView_.refreshAll();
  lastRefreshEnd_ = clock_.monotonicNow();
  bindRoot();
}

void Sampler::bindRoot() {
  if (root_.isBound) return;
  root_.isBound = true;
  if (const IdentityRecord* record = persistentView_.lookup(root_.pid)) root_.startTicks = record->startTicks;
}

void Sampler::prime(uint32_t rootPid) {
  root_ = RootProcess{.pid = rootPid};
  source_.requireFreshListing();
  refreshPersistentView();
}

Snapshot Sampler::collect(uint32_t rootPid, const ExternalProcessSet& externalProcesses) {
  if (rootPid != root_.pid) {
    root_ = RootProcess{.pid = rootPid};
    source_.requireFreshListing();
  }
  if (lastRefreshEnd_) {
    const auto sinceRefresh = clock_.monotonicNow() - *lastRefreshEnd_;
    // A clock that reads earlier than the last refresh counts as no time elapsed, so the pass still waits.
    const auto elapsed = std::max(sinceRefresh, decltype(sinceRefresh)::zero());
    if (elapsed < kMinimumRefreshSpacing) clock_.sleepFor(kMinimumRefreshSpacing - elapsed);
  }
  const MonotonicTime start = clock_.monotonicNow();
  refreshPersistentView();

  Snapshot snapshot;
  selectProcesses(persistentView_.records(), root_, externalProcesses, selectionScratch_, selection_);
  snapshot.externalProcesses = std::move(selection_.matched);

  // Memory, storage counters and arguments are read just for the selected processes. The source binds each pid to
  // the process whose stat the persistent view read in this pass, so a detail record is always of the process its
  // persistent record describes; a selected process that has gone since (its pid maybe taken) has no detail record.
  detailView_.refresh(selection_.selected, persistentView_);
  snapshot.processes.reserve(detailView_.processCount());
  for (const DetailRecord& detail : detailView_.records()) {
    const IdentityRecord* persistent = persistentView_.lookup(detail.pid);
    if (persistent == nullptr) continue;
    snapshot.processes.push_back(makeProcessSample(detail.pid, *persistent, detail, texts_, textScratch_));
  }
  texts_.endPass();
  // Detail files of processes no longer selected are given back now, and only now, so no other listing (a process
  // table query) makes the next pass open the watched tree's files again.
  source_.releaseUnreadDetailFiles();

  if (sequence_ < std::numeric_limits<uint64_t>::max()) ++sequence_;
  snapshot.sequence = sequence_;
  snapshot.sampledAtUnixMs = unixMillis(clock_.wallNow());
  snapshot.collectionDurationMicros = elapsedMicros(start, clock_.monotonicNow());
  snapshot.scannedProcessCount = persistentView_.processCount();
  snapshot.retainedProcessCount = snapshot.processes.size();
  snapshot.inaccessibleProcessCount = selection_.selected.size() - snapshot.processes.size();
  return snapshot;
}

}  // namespace treemon
