// The reads of one process of the table: its stat, its detail files and their proof, its complete name, and the
// listing of the whole machine for the process table. The argument they rest on is stated in proc_reader.h.
#include "procfs/proc_reader.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <utility>

namespace treemon {
namespace {

// statm and io are read into this much each
constexpr size_t kSmallFileBytes = 1024;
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

ProcReader::StatOutcome ProcReader::readEntryStat(TableEntry& entry, EntryState& state, bool shouldHold,
                                                  bool isNewEntry) {
  std::optional<std::string_view> line;
  int& statFd = state.fds[kStatSlot];
  bool hasHeldProcessEnded = false;
  if (statFd >= 0) {
    const ReadOutcome read = shell_.readFromStart(statFd, statBuffer_);
    if (read.ok() && read.bytes > 0) {
      line = std::string_view(statBuffer_.data(), read.bytes);
    } else if (!isFinalFailure(read.error)) {
      return StatOutcome::Unknown;
    } else {
      // The process it was opened for has ended, and every file of it held with it; a newer one may have the pid.
      for (int& fd : state.fds) closeHeld(fd);
      state.parsedStat.clear();
      hasHeldProcessEnded = true;
    }
  }
  if (!line) {
    int error = 0;
    // A process watched through its pid descriptor swaps it for its held stat, so holding costs no descriptor.
    line = readStatAfresh(entry.pid, statFd, shouldHold && (canHold() || state.pidFd >= 0), error);
    if (!line) return isFinalFailure(error) ? StatOutcome::Gone : StatOutcome::Unknown;
    if (statFd >= 0) {
      if (!state.isHolder) {
        state.isHolder = true;
        holders_.push_back(entry.pid);
      }
      // A held stat answers for its process at every refresh with one read, which a reported process needs anyway:
      // its pid descriptor would only take one more descriptor.
      if (state.pidFd >= 0) {
        closeHeld(state.pidFd);
        isPolledStale_ = true;
      }
    }
  }
  if (isRefreshing_) state.statReadAt = refreshNumber_;
  if (!isNewEntry && !state.isEndSignalled && !state.parsedStat.empty() && parsesAlike(*line, state.parsedStat)) {
    // The same parent, name, start, state and CPU time as at the last read: a process that did not run.
    state.cpuPercent = 0.0F;
    state.cpuReadAt = readingAt_;
    return StatOutcome::Same;
  }
  const std::optional<StatFields> stat = parseStat(*line);
  // A line cut short: its process ended during the read.
  if (!stat) return StatOutcome::Gone;
  // A start tick is 10 ms, within which a pid can be handed out again. A process known to have ended does not run
  // again, so a live one on its pid is another, whatever its start.
  const bool isEndKnown = hasHeldProcessEnded || std::exchange(state.isEndSignalled, false) || hasEnded(state.state);
  if (!isNewEntry &&
      (stat->startTicks != entry.startTicks || (isEndKnown && !hasEnded(linuxProcessState(stat->stateCode))))) {
    for (int& fd : state.fds) closeHeld(fd);
    return StatOutcome::Replaced;
  }
  stat_ = *stat;
  applyStat(entry, state, *stat, isNewEntry);
  if (statFd >= 0) {
    state.parsedStat.assign(line->substr(0, stat->parsedBytes));
  } else {
    state.parsedStat.clear();
  }
  return StatOutcome::Same;
}

void ProcReader::applyStat(TableEntry& entry, EntryState& state, const StatFields& stat, bool isNewEntry) {
  if (isNewEntry) {
    entry.startTicks = stat.startTicks;
    entry.startTimeSeconds = startTimeSeconds(stat.startTicks, constants_);
  }
  entry.ppid = stat.ppid;
  state.state = linuxProcessState(stat.stateCode);
  if (state.kernelName != stat.name) {
    state.kernelName.assign(stat.name);
    state.name.clear();
  }
  // 0 at the refresh that makes the entry; later, the growth since the process was last read.
  state.cpuPercent = isNewEntry || state.addedAt == refreshNumber_
                         ? 0.0F
                         : cpuPercentBetween(state.cpuTicks, state.cpuReadAt, stat.cpuTicks, readingAt_,
                                             constants_.clockTicksPerSecond);
  state.cpuTicks = stat.cpuTicks;
  state.cpuReadAt = readingAt_;
}

std::optional<std::string_view> ProcReader::readStatAfresh(uint32_t pid, int& heldFd, bool shouldHold, int& error) {
  const OpenOutcome opened = openProcessFile(pid, ProcessFile::Stat);
  if (!opened.ok()) {
    error = opened.error;
    return std::nullopt;
  }
  const ReadOutcome read = shell_.readFromStart(opened.fd, statBuffer_);
  // Only cmdline may be empty (a kernel thread, a zombie); an empty stat means its process is gone.
  if (!read.ok() || read.bytes == 0) {
    closeTransient(opened.fd);
    error = read.error;
    return std::nullopt;
  }
  if (shouldHold) {
    heldFd = opened.fd;
    ++openProcessFileCount_;
  } else {
    closeTransient(opened.fd);
  }
  return std::string_view(statBuffer_.data(), read.bytes);
}

bool ProcReader::isStillHeld(const TableEntry& entry, EntryState& state) {
  if (state.fds[kStatSlot] >= 0) {
    const ReadOutcome read = shell_.readFromStart(state.fds[kStatSlot], statBuffer_);
    return read.ok() && read.bytes > 0;
  }
  if (state.pidFd >= 0) {
    const int pidFd = state.pidFd;
    uint8_t hasExited = 1;
    if (shell_.pollExited(std::span<const int>(&pidFd, 1), std::span<uint8_t>(&hasExited, 1)) == 0) {
      return hasExited == 0;
    }
  }
  int unused = -1;
  int error = 0;
  const std::optional<std::string_view> line = readStatAfresh(entry.pid, unused, false, error);
  const std::optional<StatFields> stat = line ? parseStat(*line) : std::nullopt;
  return stat && stat->startTicks == entry.startTicks;
}

void ProcReader::resolveName(const TableEntry& entry, EntryState& state) {
  state.name = state.kernelName;
  if (state.kernelName.size() != kKernelNameLimitBytes) return;
  largeBuffer_.resize(kMaxArgumentReadBytes);
  // The executable's own file name first; the exe link is refused for other users' processes, argv[0] is not.
  std::string candidate;
  const ReadOutcome link = shell_.readExecutableLink(entry.pid, largeBuffer_);
  const std::string_view executable =
      link.ok() ? lastPathComponent(executablePath(std::string_view(largeBuffer_.data(), link.bytes)))
                : std::string_view();
  if (executable.size() > kKernelNameLimitBytes && executable.starts_with(state.kernelName)) {
    candidate.assign(executable);
  } else {
    const OpenOutcome opened = openProcessFile(entry.pid, ProcessFile::Cmdline);
    if (opened.ok()) {
      const ReadOutcome read = shell_.readFromStart(opened.fd, largeBuffer_);
      closeTransient(opened.fd);
      const std::string_view argument =
          read.ok() ? lastPathComponent(firstArgument(std::string_view(largeBuffer_.data(), read.bytes)))
                    : std::string_view();
      if (argument.size() > kKernelNameLimitBytes && argument.starts_with(state.kernelName)) {
        candidate.assign(argument);
      }
    }
  }
  if (!candidate.empty() && isStillHeld(entry, state)) state.name = std::move(candidate);
}

void ProcReader::readStats(std::span<const uint32_t> pids, std::vector<ProcessStat>& stats) {
  readingAt_ = clock_.monotonicNow();
  stats.resize(pids.size());
  size_t hint = 0;
  for (size_t at = 0; at < pids.size(); ++at) {
    ProcessStat& out = stats[at];
    out.pid = pids[at];
    out.status = ReadStatus::Gone;
    const std::optional<size_t> index = findIndex(pids[at], hint);
    if (!index) continue;
    TableEntry& entry = table_[*index];
    EntryState& state = states_[*index];
    noteAsked(entry.pid, state);
    if (state.statReadAt != refreshNumber_) {
      const StatOutcome outcome = readEntryStat(entry, state, true, false);
      if (outcome == StatOutcome::Unknown) out.status = ReadStatus::Unknown;
      if (outcome != StatOutcome::Same) continue;
    }
    if (state.name.empty()) resolveName(entry, state);
    out.status = ReadStatus::Proved;
    out.ppid = entry.ppid;
    out.startTicks = entry.startTicks;
    out.startTimeSeconds = entry.startTimeSeconds;
    out.state = state.state;
    out.cpuTimeMs = ticksToMs(state.cpuTicks, constants_.clockTicksPerSecond);
    out.cpuPercent = state.cpuPercent;
    out.name.assign(state.name);
  }
  closeTransients();
}

std::optional<size_t> ProcReader::readHeldFile(EntryState& state, ProcessFile file, std::span<char> buffer,
                                               int& error) {
  int& fd = state.fds[static_cast<size_t>(file)];
  const ReadOutcome read = shell_.readFromStart(fd, buffer);
  if (read.ok()) return read.bytes;
  // Reaped, or refusing us since an exec; the error tells which.
  closeHeld(fd);
  error = read.error;
  return std::nullopt;
}

std::optional<size_t> ProcReader::readFileAfresh(const TableEntry& entry, EntryState& state, ProcessFile file,
                                                 std::span<char> buffer, bool mayHold, int& error) {
  const OpenOutcome opened = openProcessFile(entry.pid, file);
  if (!opened.ok()) {
    error = opened.error;
    return std::nullopt;
  }
  const ReadOutcome read = shell_.readFromStart(opened.fd, buffer);
  // Held when allowed (it is closed again if the proof fails); otherwise closed with others, or before the next
  // open where that may need the one descriptor to spare.
  int& fd = state.fds[static_cast<size_t>(file)];
  if (mayHold) {
    fd = opened.fd;
    ++openProcessFileCount_;
  } else {
    closeTransient(opened.fd);
  }
  if (!read.ok()) {
    closeHeld(fd);
    error = read.error;
    return std::nullopt;
  }
  return read.bytes;
}

void ProcReader::readDetails(std::span<const uint32_t> pids, std::vector<ProcessDetail>& details) {
  details.resize(pids.size());
  proofIndexes_.clear();
  largeBuffer_.resize(kMaxArgumentReadBytes);
  std::array<char, kSmallFileBytes> statmBuffer{};
  std::array<char, kSmallFileBytes> ioBuffer{};
  size_t hint = 0;
  struct DetailFile {
    ProcessFile file;
    std::span<char> buffer;
    std::optional<size_t> bytes;
    bool wasHeld;
  };
  for (size_t at = 0; at < pids.size(); ++at) {
    ProcessDetail& out = details[at];
    out = ProcessDetail{.status = ReadStatus::Gone, .pid = pids[at], .cmdline = std::move(out.cmdline)};
    out.cmdline.clear();
    const std::optional<size_t> index = findIndex(pids[at], hint);
    if (!index) continue;
    const TableEntry& entry = table_[*index];
    EntryState& state = states_[*index];
    noteAsked(entry.pid, state);
    state.isDetailAsked = true;

    // The files that are not held are opened first, so that a held file read after them proves them: a held
    // descriptor reads only while its process has not been reaped, and until then no other process has its pid.
    std::array<DetailFile, 3> files{DetailFile{ProcessFile::Statm, statmBuffer, std::nullopt, false},
                                    DetailFile{ProcessFile::Io, ioBuffer, std::nullopt, false},
                                    DetailFile{ProcessFile::Cmdline, largeBuffer_, std::nullopt, false}};
    bool wasOpenedAfresh = false;
    bool mayHaveGone = false;  // an open failed as it would for a reaped process: the proof tells
    std::optional<ReadStatus> failure;
    for (DetailFile& file : files) {
      file.wasHeld = state.fds[static_cast<size_t>(file.file)] >= 0;
      if (file.wasHeld) continue;
      int error = 0;
      // statm first, for every process the budget allows: one held file proves the others opened afresh. io and
      // cmdline are held only while the budget keeps room for a statm of every process of the batch.
      const bool mayHold = file.file == ProcessFile::Statm ? canHold() : canHold(pids.size());
      file.bytes = readFileAfresh(entry, state, file.file, file.buffer, mayHold, error);
      wasOpenedAfresh = wasOpenedAfresh || file.bytes.has_value();
      if (file.bytes) continue;
      // statm can be read for any process while it lives; io and cmdline are not asked for once it failed.
      if (file.file == ProcessFile::Statm) {
        failure = isFinalFailure(error) ? ReadStatus::Gone : ReadStatus::Unknown;
        break;
      }
      mayHaveGone = mayHaveGone || isFinalFailure(error);
    }
    bool isProvedByHeldRead = false;
    for (DetailFile& file : files) {
      if (failure) break;
      if (!file.wasHeld) continue;
      int error = 0;
      file.bytes = readHeldFile(state, file.file, file.buffer, error);
      isProvedByHeldRead = isProvedByHeldRead || file.bytes.has_value();
      if (!file.bytes && (file.file == ProcessFile::Statm || isFinalFailure(error))) {
        failure = isFinalFailure(error) ? ReadStatus::Gone : ReadStatus::Unknown;
      }
    }
    if (failure) {
      // What was opened afresh may be of a process that took the pid since: none of it is kept.
      for (const DetailFile& file : files) {
        if (!file.wasHeld) closeHeld(state.fds[static_cast<size_t>(file.file)]);
      }
      out.status = *failure;
      continue;
    }
    if (const std::optional<StatmFields> sizes =
            parseStatm(std::string_view(statmBuffer.data(), files[0].bytes.value_or(0)))) {
      out.residentBytes = multiplySaturating(sizes->residentPages, constants_.pageSizeBytes);
      out.virtualBytes = multiplySaturating(sizes->totalPages, constants_.pageSizeBytes);
    }
    // Refused for another user's process without privilege: the counters stay 0, the detail stays.
    const IoFields counters = parseIo(std::string_view(ioBuffer.data(), files[1].bytes.value_or(0)));
    out.storageReadBytes = counters.readBytes;
    out.storageWriteBytes = counters.writeBytes;
    if (files[2].bytes) out.cmdline.assign(largeBuffer_.data(), *files[2].bytes);
    out.status = ReadStatus::Proved;
    if ((wasOpenedAfresh || mayHaveGone) && !isProvedByHeldRead) proofIndexes_.push_back(at);
  }
  closeTransients();
  if (proofIndexes_.empty()) return;

  // Files opened afresh are the process's only if it still held its pid after the opens: one poll of the pid
  // descriptors answers for every process that has one, after all of the batch's opens.
  proofFds_.clear();
  hint = 0;
  for (const size_t at : proofIndexes_) proofFds_.push_back(states_[*findIndex(details[at].pid, hint)].pidFd);
  proofExited_.assign(proofFds_.size(), 1);
  const bool isPolled = std::any_of(proofFds_.begin(), proofFds_.end(), [](int fd) { return fd >= 0; }) &&
                        shell_.pollExited(proofFds_, proofExited_) == 0;
  hint = 0;
  for (size_t proof = 0; proof < proofIndexes_.size(); ++proof) {
    ProcessDetail& out = details[proofIndexes_[proof]];
    const size_t index = *findIndex(out.pid, hint);
    const bool isProved =
        isPolled && proofFds_[proof] >= 0 ? proofExited_[proof] == 0 : isStillHeld(table_[index], states_[index]);
    if (isProved) continue;
    // Read of a process that took the pid after the table's: nothing of it is kept.
    for (size_t slot = kStatSlot + 1; slot < kHeldFileCount; ++slot) closeHeld(states_[index].fds[slot]);
    out = ProcessDetail{.status = ReadStatus::Gone, .pid = out.pid, .cmdline = std::move(out.cmdline)};
    out.cmdline.clear();
  }
  closeTransients();
}

bool ProcReader::listProcesses(std::vector<ListedProcess>& processes) {
  processes.clear();
  std::vector<uint32_t> pids;
  if (shell_.listDirectory(1, std::numeric_limits<uint32_t>::max(), pids) != 0) return false;
  std::sort(pids.begin(), pids.end());
  pids.erase(std::unique(pids.begin(), pids.end()), pids.end());
  processes.reserve(pids.size());
  for (const uint32_t pid : pids) {
    int unused = -1;
    int error = 0;
    const std::optional<std::string_view> line = readStatAfresh(pid, unused, false, error);
    const std::optional<StatFields> stat = line ? parseStat(*line) : std::nullopt;
    if (!stat) continue;
    // A listing of its own: the entry exists for this call only, and the table is left as it was.
    TableEntry entry{.pid = pid, .ppid = stat->ppid, .startTicks = stat->startTicks};
    EntryState state;
    state.kernelName.assign(stat->name);
    resolveName(entry, state);
    processes.push_back(ListedProcess{.pid = pid, .ppid = stat->ppid, .name = std::move(state.name)});
  }
  closeTransients();
  return true;
}

}  // namespace treemon
