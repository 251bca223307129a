// The bounded in-memory history of past snapshots that readHistory reads back. The store owns copies of the
// snapshots pushed into it, whose unchanged texts share one buffer from snapshot to snapshot; the bounds apply to
// the estimate, which counts every text in full. The main thread alone pushes and reads, so nothing is locked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "values/values.h"

namespace treemon {

// The fixed charges of the memory accounting. They are part of the bounds the host relies on, not a measure of
// this layout, so they stay the same whatever the structs weigh.
constexpr uint64_t kSnapshotChargeBytes = 144;
constexpr uint64_t kProcessSampleChargeBytes = 144;
constexpr uint64_t kExternalProcessChargeBytes = 24;

// The four bounds; each limit itself is allowed.
constexpr size_t kMaxHistorySnapshots = 3600;
constexpr uint64_t kMaxHistoryAgeMs = 3'600'000;
constexpr uint64_t kMaxHistoryRecords = 20'000;
constexpr uint64_t kMaxHistoryBytes = 67'108'864;

// 144 + per sample (144 + name, command and status bytes) + 24 per external process, saturating.
uint64_t sizeEstimate(const Snapshot& snapshot);

// Process samples plus external processes, saturating.
uint64_t recordCount(const Snapshot& snapshot);

// Oldest snapshot first; the times never decrease from front to back.
class HistoryStore {
 public:
  HistoryStore() = default;
  HistoryStore(const HistoryStore&) = delete;
  HistoryStore& operator=(const HistoryStore&) = delete;

  // Keeps the snapshot (a pass hands its own over; a copy is made of one passed as an lvalue), then drops every
  // snapshot stamped later than it (the wall clock was set back) and then the oldest ones while any bound is broken;
  // that may drop the new one too.
  void push(Snapshot snapshot);

  size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  // indexFromOldest < size().
  const Snapshot& at(size_t indexFromOldest) const;
  uint64_t recordTotal() const { return recordTotal_; }
  uint64_t byteTotal() const { return byteTotal_; }

 private:
  Snapshot& slot(size_t indexFromOldest) { return slots_[(head_ + indexFromOldest) % capacity_]; }
  const Snapshot& newest() const { return at(count_ - 1); }
  void append(Snapshot&& snapshot);
  void popOldest();
  void popNewest();
  // Takes a slot that has just left the ring out of the totals and frees what it owned.
  void forget(Snapshot& retained);
  bool breaksABound(uint64_t ageThresholdMs) const;

  // A ring of slots; slots outside [head_, head_ + count_) hold empty snapshots that own no memory.
  std::unique_ptr<Snapshot[]> slots_;
  size_t capacity_ = 0;
  size_t head_ = 0;
  size_t count_ = 0;
  uint64_t recordTotal_ = 0;
  uint64_t byteTotal_ = 0;
};

}  // namespace treemon
