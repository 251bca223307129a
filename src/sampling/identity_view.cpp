#include "sampling/identity_view.h"

#include <algorithm>
#include <utility>

#include "sampling/pid_order.h"
#include "sampling/proc_parsers.h"

namespace treemon {
namespace {

// The kernel cuts the stat name of a process to this many bytes; a name of exactly this length may be longer.
constexpr size_t kKernelNameLimitBytes = 15;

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

IdentityView::IdentityView(ProcessSource& source, Clock& clock) : source_(source), clock_(clock) {}

void IdentityView::refreshAll() {
  // A machine whose processes cannot be listed has none this time: every record is dropped.
  if (!source_.listPids(pids_)) pids_.clear();
  if (!std::is_sorted(pids_.begin(), pids_.end())) std::sort(pids_.begin(), pids_.end());
  pids_.erase(std::unique(pids_.begin(), pids_.end()), pids_.end());
  refreshSorted(pids_);
}

const IdentityRecord* IdentityView::lookup(uint32_t pid) const {
  return findInPidOrder(std::span<const IdentityRecord>(records_), pid, lookupHint_);
}

void IdentityView::refreshSorted(std::span<const uint32_t> sortedPids) {
  const KernelConstants constants = source_.constants();
  areConstantsUnchanged_ = constants == constants_;
  constants_ = constants;
  refreshedAt_ = clock_.monotonicNow();
  wallSeconds_ = unixMillis(clock_.wallNow()) / 1000;

  // On a steady machine the pids are exactly those of the records held: they are refreshed where they are, and only
  // the records of processes that could not be read move, to close the gaps.
  const auto isRecordPid = [](uint32_t pid, const IdentityRecord& record) { return pid == record.pid; };
  if (std::equal(sortedPids.begin(), sortedPids.end(), records_.begin(), records_.end(), isRecordPid)) {
    size_t kept = 0;
    for (size_t index = 0; index < records_.size(); ++index) {
      const StatRead& stat = statAt(sortedPids, index);
      if (!refreshRecord(records_[index].pid, stat, false, records_[index], histories_[index]) && stat.isFailureFinal) {
        continue;
      }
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
  // records_ to nextRecords_ with their strings, which keeps the names' storage from one refresh to the next.
  nextRecords_.clear();
  nextHistories_.clear();
  size_t old = 0;
  for (size_t position = 0; position < sortedPids.size(); ++position) {
    const uint32_t pid = sortedPids[position];
    const StatRead& stat = statAt(sortedPids, position);
    while (old < records_.size() && records_[old].pid < pid) ++old;
    const bool hasRecord = old < records_.size() && records_[old].pid == pid;
    if (hasRecord) {
      nextRecords_.push_back(std::move(records_[old]));
      nextHistories_.push_back(std::move(histories_[old]));
      ++old;
    } else {
      nextRecords_.emplace_back();
      nextHistories_.emplace_back();
    }
    // A process that could not be read for a reason that says nothing about it keeps the record it had.
    if (!refreshRecord(pid, stat, !hasRecord, nextRecords_.back(), nextHistories_.back()) &&
        (!hasRecord || stat.isFailureFinal)) {
      nextRecords_.pop_back();
      nextHistories_.pop_back();
    }
  }
  std::swap(records_, nextRecords_);
  std::swap(histories_, nextHistories_);
}

const IdentityView::StatRead& IdentityView::statAt(std::span<const uint32_t> sortedPids, size_t position) {
  // The stat lines are read a batch ahead of their records: the records of a batch are then refreshed one after
  // another while they and the lines are still in the caches, rather than each right after the kernel's own work
  // on its file has pushed them out.
  if (position == 0 || position >= batchStart_ + statReads_.size()) {
    if (!statArena_) statArena_ = std::make_unique_for_overwrite<char[]>(kStatArenaBytes);
    batchStart_ = position;
    statReads_.clear();
    // Lines are packed one after another; a batch ends early when the room left could not take a line of the
    // largest size.
    size_t used = 0;
    for (size_t next = position;
         next < sortedPids.size() && statReads_.size() < kStatBatch && kStatArenaBytes - used >= kStatBufferBytes;
         ++next) {
      const std::optional<size_t> bytes = source_.readFile(sortedPids[next], ProcessFile::Stat,
                                                           std::span<char>(statArena_.get() + used, kStatBufferBytes));
      statReads_.push_back(
          StatRead{used, bytes.value_or(0), bytes.has_value(), bytes.has_value() || source_.isLatestFailureFinal()});
      used += bytes.value_or(0);
    }
  }
  return statReads_[position - batchStart_];
}

bool IdentityView::refreshRecord(uint32_t pid, const StatRead& read, bool isNew, IdentityRecord& record,
                                 RecordHistory& history) {
  if (!read.isRead) return false;
  const std::string_view statLine(statArena_.get() + read.offset, read.bytes);
  if (!isNew && areConstantsUnchanged_ && parsesAlike(statLine, history.parsedStat)) {
    // The same parent, name, start, state and CPU time as at the last refresh: a process that did not run.
    record.runTimeSeconds = runTimeSeconds(record.startTimeSeconds);
    record.cpuPercent = 0.0F;
    history.readAt = refreshedAt_;
    return true;
  }
  const std::optional<StatFields> stat = parseStat(statLine);
  if (!stat) return false;

  if (!isNew && record.startTicks != stat->startTicks) {
    // The pid now belongs to another process: nothing of the old record may carry over, CPU history least of all.
    isNew = true;
    record = IdentityRecord{};
    history = RecordHistory{};
  }
  // An unchanged start tick count gives the same second as long as the constants stay, as they do for a source's
  // whole life; the division is then spared.
  if (isNew || !areConstantsUnchanged_) record.startTimeSeconds = startTimeSeconds(stat->startTicks, constants_);
  record.pid = pid;
  record.startTicks = stat->startTicks;
  record.parent = stat->ppid == 0 ? std::nullopt : std::optional<uint32_t>(stat->ppid);
  // The long name is looked up once per process and again only when the kernel's name changes (after an exec).
  if (isNew || history.kernelName != stat->name) {
    history.kernelName.assign(stat->name);
    record.name = resolveName(pid, stat->name);
  }
  record.runTimeSeconds = runTimeSeconds(record.startTimeSeconds);
  record.state = linuxProcessState(stat->stateCode);
  record.cpuTimeMs = ticksToMs(stat->cpuTicks, constants_.clockTicksPerSecond);
  record.cpuPercent = isNew ? 0.0F
                            : cpuPercentBetween(history.cpuTicks, history.readAt, stat->cpuTicks, refreshedAt_,
                                                constants_.clockTicksPerSecond);
  history.cpuTicks = stat->cpuTicks;
  history.readAt = refreshedAt_;
  history.parsedStat.assign(statLine.substr(0, stat->parsedBytes));
  return true;
}

std::string IdentityView::resolveName(uint32_t pid, std::string_view kernelName) {
  if (kernelName.size() != kKernelNameLimitBytes) return std::string(kernelName);
  // The executable's own file name first; the exe link is refused for other users' processes, argv[0] is not.
  const std::string_view executable = lastPathComponent(executablePath(readLargeFile(pid, ProcessFile::Executable)));
  if (executable.size() > kKernelNameLimitBytes && executable.starts_with(kernelName)) return std::string(executable);
  const std::string_view argument = lastPathComponent(firstArgument(readLargeFile(pid, ProcessFile::Cmdline)));
  if (argument.size() > kKernelNameLimitBytes && argument.starts_with(kernelName)) return std::string(argument);
  return std::string(kernelName);
}

std::string_view IdentityView::readLargeFile(uint32_t pid, ProcessFile file) {
  largeBuffer_.resize(kMaxArgumentReadBytes);
  const std::optional<size_t> bytes = source_.readFile(pid, file, largeBuffer_);
  return bytes ? std::string_view(largeBuffer_.data(), *bytes) : std::string_view();
}

}  // namespace treemon
