// The seam between a pass and the kernel: the machine's process table, kept between passes, and the figures of the
// processes a pass reports, each read proved to be of the process the table holds or said to be Gone or Unknown.
// The Sampler (or a query) owns the one source on the main thread; everything it hands out is a value or a view into
// the source that lasts until the next call.
//
// There is no call order to learn: every method may be called at any time. A pid the table does not hold reads as
// Gone; a read of a process that has left the table since its latest refresh reads as Gone too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "values/values.h"

namespace treemon {

// Fixed for the life of a source, so a process's start time cannot move from one refresh to the next.
struct KernelConstants {
  uint64_t clockTicksPerSecond = 100;
  uint64_t pageSizeBytes = 4096;
  uint64_t bootTimeUnixNs = 0;  // nanoseconds since the Unix epoch, so start seconds are not rounded twice
  bool operator==(const KernelConstants&) const = default;
};

// One process of the machine as the table holds it: what selection needs of every process. A pid and its start ticks
// tell a process from any later one that reuses the pid.
struct TableEntry {
  uint32_t pid = 0;
  uint32_t ppid = 0;  // 0 when the process has no parent
  uint64_t startTicks = 0;
  uint64_t startTimeSeconds = 0;  // since the Unix epoch
};

// What one refresh of the table changed, for the curious; the table itself is the answer.
struct TableRefresh {
  bool isListed = false;  // false: the machine's processes could not be listed, and the table is empty
  size_t addedCount = 0;
  size_t removedCount = 0;
  size_t reparentedCount = 0;
};

enum class ReadStatus : uint8_t {
  Proved,   // of the process the table holds for the pid
  Gone,     // that process has exited, or the table holds no process of that pid
  Unknown,  // the read failed for a reason that says nothing about the process (descriptors or memory ran out)
};

// One process's identity, state and CPU figures, as the latest refresh read them, or as read at the call where the
// refresh did not read the process.
struct ProcessStat {
  ReadStatus status = ReadStatus::Gone;
  uint32_t pid = 0;
  uint32_t ppid = 0;
  uint64_t startTicks = 0;
  uint64_t startTimeSeconds = 0;
  ProcessState state;
  uint64_t cpuTimeMs = 0;
  // The share of one CPU used since the source last read the process's CPU time (the previous pass, for a process
  // read at every pass), over the time since then; 0 when the process entered the table at its latest refresh.
  float cpuPercent = 0.0F;
  std::string name;  // the executable's file name, raw bytes, not necessarily UTF-8
};

// One reported process's memory, storage counters and arguments. Values the kernel refused are 0 or empty.
struct ProcessDetail {
  ReadStatus status = ReadStatus::Gone;
  uint32_t pid = 0;
  uint64_t residentBytes = 0;
  uint64_t virtualBytes = 0;
  uint64_t storageReadBytes = 0;
  uint64_t storageWriteBytes = 0;
  std::string cmdline;  // the raw argument vector, each argument ending in a NUL; at most kMaxArgumentReadBytes
};

// One process of a listing of the whole machine.
struct ListedProcess {
  uint32_t pid = 0;
  uint32_t ppid = 0;  // 0 when the process has no parent
  std::string name;   // complete, raw bytes, not necessarily UTF-8
};

// A command text keeps 16384 bytes, so a longer argument vector is read only this far; the arguments then end
// early, and the last one may be cut.
constexpr size_t kMaxArgumentReadBytes = 64 * 1024;

class ProcessSource {
 public:
  virtual ~ProcessSource() = default;

  virtual KernelConstants constants() const = 0;

  // Brings the table up to date: it then holds every process of the machine that is alive and readable, as a read of
  // every process would find them now. Also drops what the source keeps open for processes no read asked for since
  // the refresh before.
  virtual TableRefresh refreshTable() = 0;
  // Ascending pid, as at the latest refresh; empty before the first.
  virtual std::span<const TableEntry> table() const = 0;

  // One ProcessStat per pid, in the order given, replacing what stats held (its strings' storage is reused).
  virtual void readStats(std::span<const uint32_t> pids, std::vector<ProcessStat>& stats) = 0;
  // One ProcessDetail per pid, in the order given, replacing what details held (its strings' storage is reused).
  virtual void readDetails(std::span<const uint32_t> pids, std::vector<ProcessDetail>& details) = 0;

  // Every process of the machine read afresh, names complete, ascending pid; the table is neither used nor changed.
  // False, with processes empty, when the machine's processes cannot be listed.
  virtual bool listProcesses(std::vector<ListedProcess>& processes) = 0;
};

}  // namespace treemon
