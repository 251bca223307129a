#include "history/history_store.h"

#include <utility>

#include "base/base.h"

namespace treemon {
namespace {

constexpr size_t kFirstCapacity = 4;

void shareIfEqual(const SharedText& retained, SharedText& fresh) {
  // A text short enough to live inside its object has no buffer to share.
  if (fresh.holderCount() == 0 || fresh.sharesBufferWith(retained)) return;
  if (fresh == retained) fresh = retained;
}

// Every pass makes its texts afresh, and almost all of them equal the texts of the same process one pass earlier:
// taking over the retained buffers lets the fresh ones go, so the history holds each unchanged text once. Both
// lists ascend by pid.
void shareUnchangedTexts(const Snapshot& retained, Snapshot& fresh) {
  auto previous = retained.processes.begin();
  const auto end = retained.processes.end();
  for (ProcessSample& sample : fresh.processes) {
    while (previous != end && previous->pid < sample.pid) ++previous;
    if (previous == end) break;
    if (previous->pid != sample.pid) continue;
    shareIfEqual(previous->name, sample.name);
    shareIfEqual(previous->command, sample.command);
    shareIfEqual(previous->status, sample.status);
  }
}

}  // namespace

uint64_t sizeEstimate(const Snapshot& snapshot) {
  uint64_t bytes = kSnapshotChargeBytes;
  for (const ProcessSample& sample : snapshot.processes) {
    bytes = addSaturating(bytes, kProcessSampleChargeBytes);
    bytes = addSaturating(bytes, sample.name.size());
    bytes = addSaturating(bytes, sample.command.size());
    bytes = addSaturating(bytes, sample.status.size());
  }
  for (size_t i = 0; i < snapshot.externalProcesses.size(); ++i) {
    bytes = addSaturating(bytes, kExternalProcessChargeBytes);
  }
  return bytes;
}

uint64_t recordCount(const Snapshot& snapshot) {
  return addSaturating(snapshot.processes.size(), snapshot.externalProcesses.size());
}

const Snapshot& HistoryStore::at(size_t indexFromOldest) const { return slots_[(head_ + indexFromOldest) % capacity_]; }

void HistoryStore::push(Snapshot snapshot) {
  const uint64_t sampledAtUnixMs = snapshot.sampledAtUnixMs;
  // The times never decrease from front to back, so the snapshots stamped later than a clock set back are the
  // newest ones: dropping them from the back before appending keeps every other snapshot where it is.
  while (count_ > 0 && newest().sampledAtUnixMs > sampledAtUnixMs) popNewest();
  append(std::move(snapshot));
  const uint64_t ageThresholdMs = subtractFloored(sampledAtUnixMs, kMaxHistoryAgeMs);
  while (count_ > 0 && breaksABound(ageThresholdMs)) popOldest();
}

bool HistoryStore::breaksABound(uint64_t ageThresholdMs) const {
  return count_ > kMaxHistorySnapshots || at(0).sampledAtUnixMs < ageThresholdMs || recordTotal_ > kMaxHistoryRecords ||
         byteTotal_ > kMaxHistoryBytes;
}

void HistoryStore::append(Snapshot&& snapshot) {
  if (count_ == capacity_) {
    const size_t newCapacity = capacity_ == 0 ? kFirstCapacity : capacity_ * 2;
    auto grown = std::make_unique<Snapshot[]>(newCapacity);
    for (size_t i = 0; i < count_; ++i) grown[i] = std::move(slot(i));
    slots_ = std::move(grown);
    capacity_ = newCapacity;
    head_ = 0;
  }
  Snapshot& kept = slot(count_);
  kept = std::move(snapshot);
  // A list kept for an hour holds no spare room: the estimate counts elements, not capacity.
  if (kept.processes.capacity() > kept.processes.size()) kept.processes.shrink_to_fit();
  if (kept.externalProcesses.capacity() > kept.externalProcesses.size()) kept.externalProcesses.shrink_to_fit();
  if (count_ > 0) shareUnchangedTexts(newest(), kept);
  ++count_;
  recordTotal_ = addSaturating(recordTotal_, recordCount(kept));
  byteTotal_ = addSaturating(byteTotal_, sizeEstimate(kept));
}

void HistoryStore::popOldest() {
  Snapshot& oldest = slot(0);
  head_ = (head_ + 1) % capacity_;
  forget(oldest);
}

void HistoryStore::popNewest() { forget(slot(count_ - 1)); }

void HistoryStore::forget(Snapshot& retained) {
  recordTotal_ = subtractFloored(recordTotal_, recordCount(retained));
  byteTotal_ = subtractFloored(byteTotal_, sizeEstimate(retained));
  retained = Snapshot{};
  --count_;
  // A total that once saturated cannot be taken apart again; an empty store holds nothing, whatever it says.
  if (count_ == 0) {
    recordTotal_ = 0;
    byteTotal_ = 0;
  }
}

}  // namespace treemon
