// The identity view: every process of the machine by pid, parent, name, start, state and CPU figures, read from
// each one's stat at every refresh. It keeps each process's CPU history from refresh to refresh, so CPU percent is
// measured between two refreshes of the same view. Owned by the Sampler (or a process table query) on the main
// thread; it copies what it keeps and hands out only const access.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sampling/clock.h"
#include "sampling/process_record.h"
#include "sampling/process_source.h"

namespace treemon {

// One process as the view saw it at its latest refresh. Values the kernel refused are 0 or empty.
struct IdentityRecord {
  uint32_t pid = 0;
  std::optional<uint32_t> parent;
  std::string name;               // raw bytes, not necessarily UTF-8
  uint64_t startTimeSeconds = 0;  // since the Unix epoch
  uint64_t startTicks = 0;        // since boot: with the pid, what tells this process from a later one
  uint64_t runTimeSeconds = 0;
  ProcessState state;
  float cpuPercent = 0.0F;  // 0 at the refresh that makes the record
  uint64_t cpuTimeMs = 0;
};

class IdentityView {
 public:
  // source and clock must outlive this view. Creating a view reads nothing.
  IdentityView(ProcessSource& source, Clock& clock);

  // Every process of the machine; records of processes not seen are removed. A pid that now belongs to a process
  // with another start gets a new record, so its CPU history starts over. A listed process whose stat cannot be read
  // for a reason that says nothing about it (descriptors ran out) keeps its record as it was.
  void refreshAll();

  const IdentityRecord* lookup(uint32_t pid) const;
  size_t processCount() const { return records_.size(); }
  // Ascending pid.
  std::span<const IdentityRecord> records() const { return records_; }

 private:
  // What a record needs besides its public fields, kept at the same index in histories_.
  struct RecordHistory {
    uint64_t cpuTicks = 0;
    MonotonicTime readAt;
    std::string kernelName;  // the stat name that the record's name was derived from
    std::string parsedStat;  // the bytes of the latest stat line that its fields were read from
  };

  // One process's stat line as read, in statArena_.
  struct StatRead {
    size_t offset = 0;
    size_t bytes = 0;
    bool isRead = false;
    bool isFailureFinal = true;  // for a failed read: the process is gone, not merely unreadable for now
  };
  static constexpr size_t kStatBatch = 32;
  // A stat line is about 300 bytes; names of kernel workers can reach 64, and a line is read into up to this much.
  static constexpr size_t kStatBufferBytes = 4096;
  static constexpr size_t kStatArenaBytes = 4 * kStatBufferBytes;

  void refreshSorted(std::span<const uint32_t> sortedPids);
  // The stat read of sortedPids[position]; positions are asked for in ascending order within one refresh.
  const StatRead& statAt(std::span<const uint32_t> sortedPids, size_t position);
  // False when the process cannot be read at all; record and history are then left for the caller to drop.
  bool refreshRecord(uint32_t pid, const StatRead& read, bool isNew, IdentityRecord& record, RecordHistory& history);
  std::string resolveName(uint32_t pid, std::string_view kernelName);
  std::string_view readLargeFile(uint32_t pid, ProcessFile file);
  uint64_t runTimeSeconds(uint64_t startTimeSeconds) const {
    return wallSeconds_ > startTimeSeconds ? wallSeconds_ - startTimeSeconds : 0;
  }

  ProcessSource& source_;
  Clock& clock_;
  std::vector<IdentityRecord> records_;
  std::vector<RecordHistory> histories_;
  // Scratch kept from refresh to refresh, so refreshing a steady machine allocates nothing.
  std::vector<uint32_t> pids_;
  std::vector<IdentityRecord> nextRecords_;
  std::vector<RecordHistory> nextHistories_;
  std::vector<char> largeBuffer_;
  std::unique_ptr<char[]> statArena_;  // the stat lines of the current batch, one after another
  std::vector<StatRead> statReads_;
  size_t batchStart_ = 0;
  // Per refresh: read once, used for every record.
  KernelConstants constants_;
  bool areConstantsUnchanged_ = false;  // the same as at the previous refresh
  // Where lookup looks first: just after the record it found last. A pass looks its pids up in ascending order,
  // so each lookup then takes one step. Only a hint: any value gives the same answers.
  mutable size_t lookupHint_ = 0;
  MonotonicTime refreshedAt_;
  uint64_t wallSeconds_ = 0;
};

}  // namespace treemon
