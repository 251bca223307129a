#include "sampling/process_view.h"

#include <algorithm>
#include <array>
#include <utility>

#include "sampling/pid_order.h"
#include "sampling/proc_parsers.h"

namespace treemon {
namespace {

// The kernel cuts the stat name of a process to this many bytes; a name of exactly this length may be longer.
constexpr size_t kKernelNameLimitBytes = 15;
// A stat line is about 300 bytes; names of kernel workers can reach 64.
constexpr size_t kStatBufferBytes = 4096;
constexpr size_t kSmallBufferBytes = 1024;  // io and statm

// The growth of CPU time over the time between two readings; 0 without growth, or when no time has passed (a clock
// that stood still or ran backwards gives no interval to divide by).
float cpuPercentBetween(uint64_t previousTicks, MonotonicTime previousAt, uint64_t ticks, MonotonicTime now,
                        uint64_t ticksPerSecond) {
  const auto elapsedNs = std::chrono::duration_cast<std::chrono::nanoseconds>(now - previousAt).count();
  if (ticks <= previousTicks || elapsedNs <= 0 || ticksPerSecond == 0) return 0.0F;
  const double cpuSeconds = static_cast<double>(ticks - previousTicks) / static_cast<double>(ticksPerSecond);
  return static_cast<float>(cpuSeconds * 1e9 / static_cast<double>(elapsedNs) * 100.0);
}

}  // namespace

std::string statusText(ProcessState state) {
  switch (state.kind) {
    case ProcessStateKind::Idle:
      return "Idle";
    case ProcessStateKind::Run:
      return "Run";
    case ProcessStateKind::Sleep:
      return "Sleep";
    case ProcessStateKind::Stop:
      return "Stop";
    case ProcessStateKind::Zombie:
      return "Zombie";
    case ProcessStateKind::Tracing:
      return "Tracing";
    case ProcessStateKind::Dead:
      return "Dead";
    case ProcessStateKind::Wakekill:
      return "Wakekill";
    case ProcessStateKind::Waking:
      return "Waking";
    case ProcessStateKind::Parked:
      return "Parked";
    case ProcessStateKind::LockBlocked:
      return "LockBlocked";
    case ProcessStateKind::UninterruptibleDiskSleep:
      return "UninterruptibleDiskSleep";
    case ProcessStateKind::Suspended:
      return "Suspended";
    case ProcessStateKind::Unknown:
      break;
  }
  return "Unknown(" + std::to_string(state.unknownCode) + ")";
}

ProcessView::ProcessView(ProcessSource& source, Clock& clock) : source_(source), clock_(clock) {}

ProcessView::ProcessView(ProcessSource& source, Clock& clock, const ProcessView& identities)
    : source_(source), clock_(clock), identities_(&identities) {}

void ProcessView::refreshAll(MeasurementSet measurements) {
  // A machine whose processes cannot be listed has none this time: every record is dropped.
  if (!source_.listPids(pids_)) pids_.clear();
  if (!std::is_sorted(pids_.begin(), pids_.end())) std::sort(pids_.begin(), pids_.end());
  pids_.erase(std::unique(pids_.begin(), pids_.end()), pids_.end());
  refreshSorted(pids_, true, measurements);
}

void ProcessView::refreshListed(std::span<const uint32_t> pids, MeasurementSet measurements) {
  refreshUnsorted(pids, false, measurements);
}

void ProcessView::refreshOnly(std::span<const uint32_t> pids, MeasurementSet measurements) {
  refreshUnsorted(pids, true, measurements);
}

void ProcessView::refreshUnsorted(std::span<const uint32_t> pids, bool dropUnlisted, MeasurementSet measurements) {
  pids_.assign(pids.begin(), pids.end());
  if (!std::is_sorted(pids_.begin(), pids_.end())) std::sort(pids_.begin(), pids_.end());
  pids_.erase(std::unique(pids_.begin(), pids_.end()), pids_.end());
  refreshSorted(pids_, dropUnlisted, measurements);
}

const ViewRecord* ProcessView::lookup(uint32_t pid) const {
  return findInPidOrder(std::span<const ViewRecord>(records_), pid, lookupHint_);
}

size_t ProcessView::processCount() const { return records_.size(); }

std::span<const ViewRecord> ProcessView::records() const { return records_; }

void ProcessView::refreshSorted(std::span<const uint32_t> sortedPids, bool dropUnlisted, MeasurementSet measurements) {
  const KernelConstants constants = source_.constants();
  areConstantsUnchanged_ = constants == constants_;
  constants_ = constants;
  refreshedAt_ = clock_.monotonicNow();
  wallSeconds_ = unixMillis(clock_.wallNow()) / 1000;

  // On a steady machine the pids are exactly those of the records held: they are refreshed where they are, and only
  // the records of processes that could not be read move, to close the gaps.
  const auto isRecordPid = [](uint32_t pid, const ViewRecord& record) { return pid == record.pid; };
  if (std::equal(sortedPids.begin(), sortedPids.end(), records_.begin(), records_.end(), isRecordPid)) {
    size_t kept = 0;
    for (size_t index = 0; index < records_.size(); ++index) {
      if (!refreshOne(records_[index].pid, false, measurements, records_[index], histories_[index])) continue;
      if (kept != index) {
        records_[kept] = std::move(records_[index]);
        histories_[kept] = std::move(histories_[index]);
      }
      ++kept;
    }
    records_.erase(records_.begin() + static_cast<std::ptrdiff_t>(kept), records_.end());
    histories_.erase(histories_.begin() + static_cast<std::ptrdiff_t>(kept), histories_.end());
    return;
  }

  // Otherwise both lists are in ascending pid order, so one merge visits each record once. Records move from
  // records_ to nextRecords_ with their strings, which keeps the names' and arguments' storage from one refresh to
  // the next.
  nextRecords_.clear();
  nextHistories_.clear();
  size_t old = 0;
  const auto carryOver = [&] {
    nextRecords_.push_back(std::move(records_[old]));
    nextHistories_.push_back(std::move(histories_[old]));
  };
  for (const uint32_t pid : sortedPids) {
    for (; old < records_.size() && records_[old].pid < pid; ++old) {
      if (!dropUnlisted) carryOver();
    }
    const bool hasRecord = old < records_.size() && records_[old].pid == pid;
    if (hasRecord) {
      carryOver();
      ++old;
    } else {
      nextRecords_.emplace_back();
      nextHistories_.emplace_back();
    }
    if (!refreshOne(pid, !hasRecord, measurements, nextRecords_.back(), nextHistories_.back())) {
      nextRecords_.pop_back();
      nextHistories_.pop_back();
    }
  }
  for (; old < records_.size(); ++old) {
    if (!dropUnlisted) carryOver();
  }
  std::swap(records_, nextRecords_);
  std::swap(histories_, nextHistories_);
}

bool ProcessView::refreshOne(uint32_t pid, bool isNew, MeasurementSet measurements, ViewRecord& record,
                             RecordHistory& history) {
  if (identities_ == nullptr) return refreshRecord(pid, isNew, measurements, record, history);
  const ViewRecord* identity = identities_->lookup(pid);
  return identity != nullptr && refreshDetailRecord(pid, *identity, measurements, record);
}

bool ProcessView::refreshRecord(uint32_t pid, bool isNew, MeasurementSet measurements, ViewRecord& record,
                                RecordHistory& history) {
  std::array<char, kStatBufferBytes> statBuffer;
  const std::optional<size_t> statBytes = source_.readFile(pid, ProcessFile::Stat, statBuffer);
  if (!statBytes) return false;
  const std::optional<StatFields> stat = parseStat(std::string_view(statBuffer.data(), *statBytes));
  if (!stat) return false;

  // An unchanged start tick count gives the same second as long as the constants stay, as they do for a source's
  // whole life; the division is then spared.
  const uint64_t startTime = !isNew && areConstantsUnchanged_ && history.startTicks == stat->startTicks
                                 ? record.startTimeSeconds
                                 : startTimeSeconds(stat->startTicks, constants_);
  if (!isNew && history.startTicks != stat->startTicks) {
    // The pid now belongs to another process: nothing of the old record may carry over, CPU history least of all.
    isNew = true;
    record = ViewRecord{};
    history = RecordHistory{};
  }
  record.pid = pid;
  record.startTimeSeconds = startTime;
  record.startTicks = stat->startTicks;
  history.startTicks = stat->startTicks;
  record.parent = stat->ppid == 0 ? std::nullopt : std::optional<uint32_t>(stat->ppid);
  // The long name is looked up once per process and again only when the kernel's name changes (after an exec).
  if (isNew || history.kernelName != stat->name) {
    history.kernelName.assign(stat->name);
    record.name = resolveName(pid, stat->name);
  }
  record.runTimeSeconds = wallSeconds_ > startTime ? wallSeconds_ - startTime : 0;
  record.state = linuxProcessState(stat->stateCode);

  if (measurements.cpu) {
    record.cpuTimeMs = ticksToMs(stat->cpuTicks, constants_.clockTicksPerSecond);
    record.cpuPercent = isNew ? 0.0F
                              : cpuPercentBetween(history.cpuTicks, history.readAt, stat->cpuTicks, refreshedAt_,
                                                  constants_.clockTicksPerSecond);
  } else {
    record.cpuTimeMs = 0;
    record.cpuPercent = 0.0F;
  }
  // Kept even when CPU was not asked for, so the next refresh that asks measures from this one.
  history.cpuTicks = stat->cpuTicks;
  history.readAt = refreshedAt_;

  uint64_t residentPages = 0;
  if (measurements.memory) {
    // stat's resident figure sums the kernel's per-CPU counters only roughly, which on a large machine is off by
    // megabytes; statm gives the exact sum. Only the few processes of a detail view pay for the extra read.
    std::array<char, kSmallBufferBytes> statmBuffer;
    const std::optional<size_t> statmBytes = source_.readFile(pid, ProcessFile::Statm, statmBuffer);
    const std::optional<StatmFields> statm =
        statmBytes ? parseStatm(std::string_view(statmBuffer.data(), *statmBytes)) : std::nullopt;
    residentPages = statm ? statm->residentPages : stat->residentPages;
  }
  record.residentBytes = multiplySaturating(residentPages, constants_.pageSizeBytes);
  record.virtualBytes = measurements.memory ? stat->virtualBytes : 0;

  readStorageCounters(pid, measurements, record);
  readArguments(pid, measurements, record);
  return true;
}

bool ProcessView::refreshDetailRecord(uint32_t pid, const ViewRecord& identity, MeasurementSet measurements,
                                      ViewRecord& record) {
  record.pid = pid;
  record.parent = identity.parent;
  record.name.assign(identity.name);
  record.startTimeSeconds = identity.startTimeSeconds;
  record.startTicks = identity.startTicks;
  record.runTimeSeconds = identity.runTimeSeconds;
  record.state = identity.state;
  record.cpuTimeMs = measurements.cpu ? identity.cpuTimeMs : 0;
  record.cpuPercent = measurements.cpu ? identity.cpuPercent : 0.0F;

  record.residentBytes = 0;
  record.virtualBytes = 0;
  if (measurements.memory) {
    // statm can be read for any process while it lives, so a failed read means the process that the identities'
    // stat read found is gone: the pid then gets no record, as it would had stat been read here again.
    std::array<char, kSmallBufferBytes> statmBuffer;
    const std::optional<size_t> statmBytes = source_.readFile(pid, ProcessFile::Statm, statmBuffer);
    if (!statmBytes) return false;
    // statm's total is the figure stat gives as its virtual size, counted in pages.
    if (const std::optional<StatmFields> statm = parseStatm(std::string_view(statmBuffer.data(), *statmBytes))) {
      record.residentBytes = multiplySaturating(statm->residentPages, constants_.pageSizeBytes);
      record.virtualBytes = multiplySaturating(statm->totalPages, constants_.pageSizeBytes);
    }
  }

  readStorageCounters(pid, measurements, record);
  readArguments(pid, measurements, record);
  return true;
}

void ProcessView::readStorageCounters(uint32_t pid, MeasurementSet measurements, ViewRecord& record) {
  IoFields io;
  if (measurements.storageIo) {
    std::array<char, kSmallBufferBytes> ioBuffer;
    // Refused for another user's process without privilege: the counters stay 0, the record stays.
    if (const std::optional<size_t> ioBytes = source_.readFile(pid, ProcessFile::Io, ioBuffer)) {
      io = parseIo(std::string_view(ioBuffer.data(), *ioBytes));
    }
  }
  record.storageReadBytes = io.readBytes;
  record.storageWriteBytes = io.writeBytes;
}

void ProcessView::readArguments(uint32_t pid, MeasurementSet measurements, ViewRecord& record) {
  if (measurements.arguments) {
    splitArguments(readLargeFile(pid, ProcessFile::Cmdline), record.arguments);
  } else {
    record.arguments.clear();
  }
}

std::string ProcessView::resolveName(uint32_t pid, std::string_view kernelName) {
  if (kernelName.size() != kKernelNameLimitBytes) return std::string(kernelName);
  // The executable's own file name first; the exe link is refused for other users' processes, argv[0] is not.
  const std::string_view executable = lastPathComponent(executablePath(readLargeFile(pid, ProcessFile::Executable)));
  if (executable.size() > kKernelNameLimitBytes && executable.starts_with(kernelName)) return std::string(executable);
  const std::string_view argument = lastPathComponent(firstArgument(readLargeFile(pid, ProcessFile::Cmdline)));
  if (argument.size() > kKernelNameLimitBytes && argument.starts_with(kernelName)) return std::string(argument);
  return std::string(kernelName);
}

std::string_view ProcessView::readLargeFile(uint32_t pid, ProcessFile file) {
  largeBuffer_.resize(kMaxArgumentReadBytes);
  const std::optional<size_t> bytes = source_.readFile(pid, file, largeBuffer_);
  return bytes ? std::string_view(largeBuffer_.data(), *bytes) : std::string_view();
}

}  // namespace treemon
