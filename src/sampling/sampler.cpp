#include "sampling/sampler.h"

#include <algorithm>
#include <limits>

#include "sampling/process_sample.h"

namespace treemon {

Sampler::Sampler(ProcessSource& source, Clock& clock, uint32_t ownPid)
    : source_(source), clock_(clock), ownPid_(ownPid), persistentView_(source, clock) {}

void Sampler::refreshPersistentView() {
  persistentView_.refreshAll(MeasurementSet{.cpu = true});
  lastRefreshEnd_ = clock_.monotonicNow();
}

void Sampler::prime() { refreshPersistentView(); }

Snapshot Sampler::collect(uint32_t rootPid, const ExternalProcessSet& externalProcesses,
                          std::optional<std::string> requestId) {
  if (lastRefreshEnd_) {
    const auto sinceRefresh = clock_.monotonicNow() - *lastRefreshEnd_;
    // A clock that reads earlier than the last refresh counts as no time elapsed, so the pass still waits.
    const auto elapsed = std::max(sinceRefresh, decltype(sinceRefresh)::zero());
    if (elapsed < kMinimumRefreshSpacing) clock_.sleepFor(kMinimumRefreshSpacing - elapsed);
  }
  const MonotonicTime start = clock_.monotonicNow();
  refreshPersistentView();

  Snapshot snapshot;
  SelectionResult selection = selectProcesses(persistentView_.records(), rootPid, externalProcesses);
  snapshot.externalProcesses = std::move(selection.matched);

  if (!selection.selected.empty()) {
    // The detail view lives for this pass only: memory, storage counters and arguments are read just for the
    // selected processes, plus treemon itself, whose records in both views give the start-time offset.
    ProcessView detailView(source_, clock_, ProcessView::NameCompletion::KernelNameOnly);
    std::vector<uint32_t> detailPids = selection.selected;
    if (std::find(detailPids.begin(), detailPids.end(), ownPid_) == detailPids.end()) detailPids.push_back(ownPid_);
    detailView.refreshListed(detailPids, MeasurementSet{.memory = true, .storageIo = true, .arguments = true});

    const std::optional<__int128> offset = startTimeOffset(persistentView_.lookup(ownPid_), detailView.lookup(ownPid_));
    snapshot.processes.reserve(selection.selected.size());
    for (const uint32_t pid : selection.selected) {
      const ViewRecord* persistent = persistentView_.lookup(pid);
      const ViewRecord* detail = detailView.lookup(pid);
      if (!isSameProcess(persistent, detail, offset)) continue;
      snapshot.processes.push_back(makeProcessSample(pid, *persistent, *detail));
    }
  }
  std::sort(snapshot.processes.begin(), snapshot.processes.end(),
            [](const ProcessSample& a, const ProcessSample& b) { return a.pid < b.pid; });

  if (sequence_ < std::numeric_limits<uint64_t>::max()) ++sequence_;
  snapshot.sequence = sequence_;
  snapshot.sampledAtUnixMs = unixMillis(clock_.wallNow());
  snapshot.collectionDurationMicros = elapsedMicros(start, clock_.monotonicNow());
  snapshot.scannedProcessCount = persistentView_.processCount();
  snapshot.retainedProcessCount = snapshot.processes.size();
  snapshot.inaccessibleProcessCount = selection.selected.size() - snapshot.processes.size();
  snapshot.requestId = std::move(requestId);
  return snapshot;
}

}  // namespace treemon
