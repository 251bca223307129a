// A process view: a table of per-process records refreshed from a ProcessSource. Each view keeps
// its own CPU history, so CPU percent is measured between two refreshes of the same view. A view belongs to the
// thread that made it (the main thread); it copies what it keeps and hands out only const access.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sampling/clock.h"
#include "sampling/process_source.h"

namespace treemon {

// The optional measurements one refresh takes; identity, name, times and state are always read.
struct MeasurementSet {
  bool cpu = false;
  bool memory = false;
  bool storageIo = false;
  bool arguments = false;  // read anew at every refresh that asks for them
};

// LockBlocked and Suspended are never read from Linux; they stay because a status text is the host's name for a
// state on any platform, and hosts know all of them.
enum class ProcessStateKind : uint8_t {
  Idle,
  Run,
  Sleep,
  Stop,
  Zombie,
  Tracing,
  Dead,
  Wakekill,
  Waking,
  Parked,
  LockBlocked,
  UninterruptibleDiskSleep,
  Suspended,
  Unknown,
};

struct ProcessState {
  ProcessStateKind kind = ProcessStateKind::Unknown;
  uint32_t unknownCode = 0;  // the platform's raw state value, meaningful for Unknown only
  bool operator==(const ProcessState&) const = default;
};

// "Run", "Sleep", ..., or "Unknown(" code ")".
std::string statusText(ProcessState state);

// One process as the view saw it at its latest refresh. Fields the refresh did not ask for, or that the
// kernel refused, are 0 or empty.
struct ViewRecord {
  uint32_t pid = 0;
  std::optional<uint32_t> parent;
  std::string name;                    // raw bytes, not necessarily UTF-8
  std::vector<std::string> arguments;  // raw bytes each, argument 0 first; see kMaxArgumentReadBytes
  uint64_t startTimeSeconds = 0;       // since the Unix epoch
  uint64_t startTicks = 0;             // since boot: with the pid, what tells this process from a later one
  uint64_t runTimeSeconds = 0;
  ProcessState state;
  float cpuPercent = 0.0F;
  uint64_t cpuTimeMs = 0;
  uint64_t residentBytes = 0;
  uint64_t virtualBytes = 0;
  uint64_t storageReadBytes = 0;
  uint64_t storageWriteBytes = 0;
};

// A command text keeps 16384 bytes, so a longer argument vector is read only this far; the arguments then end
// early, and the last one may be cut.
constexpr size_t kMaxArgumentReadBytes = 64 * 1024;

class ProcessView {
 public:
  // source and clock must outlive this view. Creating a view reads nothing.
  ProcessView(ProcessSource& source, Clock& clock);
  // A detail view: its records take pid, parent, name, times, state and CPU figures from identities' record of the
  // same pid instead of reading stat again, and read only the files the measurements ask for. identities must be
  // refreshed since the source's latest listing, so that the source binds both views' reads of a pid to one
  // process; a pid that identities has no record of, or whose process has gone since, gets no record here.
  // identities must outlive this view.
  ProcessView(ProcessSource& source, Clock& clock, const ProcessView& identities);

  // Every process of the machine; records of processes not seen are removed. A pid that now belongs to a process
  // with another start time gets a new record, so its CPU history starts over.
  void refreshAll(MeasurementSet measurements);
  // The same, limited to the listed pids: a listed pid with no readable process loses its record, records of
  // unlisted pids are left as they are.
  void refreshListed(std::span<const uint32_t> pids, MeasurementSet measurements);
  // The listed pids alone: records of unlisted pids are removed, so a view kept from pass to pass holds no more
  // than the latest list.
  void refreshOnly(std::span<const uint32_t> pids, MeasurementSet measurements);

  const ViewRecord* lookup(uint32_t pid) const;
  size_t processCount() const;
  // Ascending pid.
  std::span<const ViewRecord> records() const;

 private:
  // What a record needs besides its public fields, kept at the same index in histories_.
  struct RecordHistory {
    uint64_t startTicks = 0;  // what the record's start time was computed from
    uint64_t cpuTicks = 0;
    MonotonicTime readAt;
    std::string kernelName;  // the stat name that the record's name was derived from
  };

  void refreshUnsorted(std::span<const uint32_t> pids, bool dropUnlisted, MeasurementSet measurements);
  // sortedPids is ascending without repeats. With dropUnlisted, records of pids not in it are removed.
  void refreshSorted(std::span<const uint32_t> sortedPids, bool dropUnlisted, MeasurementSet measurements);
  // False when the process cannot be read at all; record and history are then left for the caller to drop.
  bool refreshOne(uint32_t pid, bool isNew, MeasurementSet measurements, ViewRecord& record, RecordHistory& history);
  bool refreshRecord(uint32_t pid, bool isNew, MeasurementSet measurements, ViewRecord& record, RecordHistory& history);
  bool refreshDetailRecord(uint32_t pid, const ViewRecord& identity, MeasurementSet measurements, ViewRecord& record);
  void readStorageCounters(uint32_t pid, MeasurementSet measurements, ViewRecord& record);
  void readArguments(uint32_t pid, MeasurementSet measurements, ViewRecord& record);
  std::string resolveName(uint32_t pid, std::string_view kernelName);
  std::string_view readLargeFile(uint32_t pid, ProcessFile file);

  ProcessSource& source_;
  Clock& clock_;
  const ProcessView* identities_ = nullptr;  // set for a detail view
  std::vector<ViewRecord> records_;
  std::vector<RecordHistory> histories_;
  // Scratch kept from refresh to refresh, so refreshing a steady machine allocates nothing.
  std::vector<uint32_t> pids_;
  std::vector<ViewRecord> nextRecords_;
  std::vector<RecordHistory> nextHistories_;
  std::vector<char> largeBuffer_;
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
