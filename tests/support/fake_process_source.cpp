/*
 * Plays a machine's process table from memory. Tests edit the live processes, refreshTable copies
 * them into the table, and readStats and readDetails then answer only for a process that is still
 * the one the table lists. A generation number given out by addProcess tells successive holders of
 * a pid apart. Reads therefore need a refresh first; a pid added, replaced or removed since then
 * keeps the default status. Time is counted in refreshes, each standing for one second of CPU
 * measurement.
 */
#include "support/fake_process_source.h"

#include <algorithm>

namespace treemon {

// Each call uses up a generation, even for a pid that exists, so the result is a new process to
// the reads and any starved flag is gone. To change a process without replacing it, edit it
// through process().
FakeProcess& FakeProcessSource::addProcess(uint32_t pid, FakeProcess process) {
  Entry& entry = processes_[pid];
  entry = Entry{.process = std::move(process), .generation = nextGeneration_++};
  return entry.process;
}

FakeProcess& FakeProcessSource::process(uint32_t pid) { return processes_.at(pid).process; }

void FakeProcessSource::removeProcess(uint32_t pid) { processes_.erase(pid); }

// Only the start is set; parent, name, arguments and CPU time are back at their defaults, and the
// caller fills in what it needs.
FakeProcess& FakeProcessSource::reusePid(uint32_t pid, uint64_t startTimeSeconds) {
  FakeProcess next;
  next.startTimeSeconds = startTimeSeconds;
  return addProcess(pid, std::move(next));
}

void FakeProcessSource::failForWantOfDescriptors(uint32_t pid, bool fails) { processes_.at(pid).isStarved = fails; }

// Counts requests, including those that found no process; a pid never asked for gives 0.
int FakeProcessSource::statReadCount(uint32_t pid) const {
  const auto found = statReads_.find(pid);
  return found == statReads_.end() ? 0 : found->second;
}

int FakeProcessSource::detailReadCount(uint32_t pid) const {
  const auto found = detailReads_.find(pid);
  return found == detailReads_.end() ? 0 : found->second;
}

uint64_t FakeProcessSource::startTicks(const FakeProcess& process) const {
  return process.startTimeSeconds * kTicksPerSecond + process.startTicksIntoSecond;
}

TableRefresh FakeProcessSource::refreshTable() {
  // Counts a failed listing too, so CPU time is later spread over that second as well.
  ++refreshCount_;
  TableRefresh changes;
  std::vector<TableEntry> next;
  std::map<uint32_t, uint64_t> generations;
  if (!listingFails_) {
    changes.isListed = true;
    for (const auto& [pid, entry] : processes_) {
      if (hidden_.contains(pid)) continue;
      // A process whose reads fail for want of descriptors keeps the entry it had, as the real source keeps it.
      if (entry.isStarved) {
        const uint32_t starved = pid;  // a structured binding cannot be captured before C++20's full support
        const auto kept =
            std::find_if(table_.begin(), table_.end(), [starved](const TableEntry& e) { return e.pid == starved; });
        // The kept entry has its old parent and start, and its old generation goes with it. A
        // starved process that was not in the table before gets no entry.
        if (kept != table_.end()) {
          next.push_back(*kept);
          generations[pid] = tableGenerations_[pid];
        }
        continue;
      }
      next.push_back(TableEntry{pid, entry.process.ppid, startTicks(entry.process), entry.process.startTimeSeconds});
      generations[pid] = entry.generation;
      // A process entering the table is read then, as the real source reads a new process's stat.
      LastRead& last = lastReads_[pid];
      // A known process keeps its earlier baseline, so the CPU time used since its last stat read
      // is still to be reported.
      if (last.generation != entry.generation)
        last = LastRead{entry.generation, entry.process.cpuTimeMs, refreshCount_};
    }
  }
  // Replaced only after the loop, which looks up starved processes in the old table and its
  // generations. After a failed listing both end up empty.
  table_ = std::move(next);
  tableGenerations_ = std::move(generations);
  // Removed after the table was built, so the entry is still listed but reading it finds nothing.
  for (const uint32_t pid : vanishing_) processes_.erase(pid);
  vanishing_.clear();
  return changes;
}

// Gives null if the pid is not in the table, has gone since, or is now held by a process of
// another generation.
const FakeProcessSource::Entry* FakeProcessSource::tableProcess(uint32_t pid) const {
  const auto generation = tableGenerations_.find(pid);
  const auto found = processes_.find(pid);
  if (generation == tableGenerations_.end() || found == processes_.end()) return nullptr;
  return found->second.generation == generation->second ? &found->second : nullptr;
}

void FakeProcessSource::readStats(std::span<const uint32_t> pids, std::vector<ProcessStat>& stats) {
  stats.assign(pids.size(), ProcessStat{});
  for (size_t at = 0; at < pids.size(); ++at) {
    const uint32_t pid = pids[at];
    ++statReads_[pid];
    ProcessStat& stat = stats[at];
    stat.pid = pid;
    const auto found = processes_.find(pid);
    // Tested before the lookup below, so that a starved process reads as Unknown and not like one
    // that has gone.
    if (found != processes_.end() && found->second.isStarved && tableGenerations_.contains(pid)) {
      stat.status = ReadStatus::Unknown;
      continue;
    }
    const Entry* entry = tableProcess(pid);
    if (entry == nullptr) continue;
    const FakeProcess& process = entry->process;
    stat.status = ReadStatus::Proved;
    stat.ppid = process.ppid;
    stat.startTicks = startTicks(process);
    stat.startTimeSeconds = process.startTimeSeconds;
    stat.state = process.state;
    stat.cpuTimeMs = process.cpuTimeMs;
    stat.name = process.name;
    LastRead& last = lastReads_[pid];
    const bool isSameProcess = last.generation == entry->generation;
    const uint64_t seconds = refreshCount_ - last.refresh;
    // Milliseconds per second divided by 10 are percent: 500 ms over one refresh give 50, over two
    // 25. The comparison keeps the unsigned difference from wrapping, and a second read within one
    // refresh gives 0 instead of dividing by zero.
    stat.cpuPercent = isSameProcess && seconds > 0 && process.cpuTimeMs > last.cpuTimeMs
                          ? static_cast<float>(process.cpuTimeMs - last.cpuTimeMs) / 10.0F / static_cast<float>(seconds)
                          : 0.0F;
    last = LastRead{entry->generation, process.cpuTimeMs, refreshCount_};
  }
}

// Follows the same rules as readStats but leaves the CPU baseline alone, so the order of the two
// reads does not matter.
void FakeProcessSource::readDetails(std::span<const uint32_t> pids, std::vector<ProcessDetail>& details) {
  details.assign(pids.size(), ProcessDetail{});
  for (size_t at = 0; at < pids.size(); ++at) {
    const uint32_t pid = pids[at];
    ++detailReads_[pid];
    ProcessDetail& detail = details[at];
    detail.pid = pid;
    const auto found = processes_.find(pid);
    if (found != processes_.end() && found->second.isStarved && tableGenerations_.contains(pid)) {
      detail.status = ReadStatus::Unknown;
      continue;
    }
    const Entry* entry = tableProcess(pid);
    if (entry == nullptr) continue;
    const FakeProcess& process = entry->process;
    detail.status = ReadStatus::Proved;
    detail.residentBytes = process.residentBytes;
    detail.virtualBytes = process.virtualBytes;
    detail.storageReadBytes = process.readBytes;
    detail.storageWriteBytes = process.writeBytes;
    // Every argument ends in a zero byte, the last one included, as in /proc/<pid>/cmdline; no
    // arguments give an empty string.
    for (const std::string& argument : process.arguments) {
      detail.cmdline += argument;
      detail.cmdline += '\0';
    }
  }
}

// Lists the live processes, not the table, so it needs no refresh and shows starved ones too. On
// failure the list is left empty.
bool FakeProcessSource::listProcesses(std::vector<ListedProcess>& processes) {
  processes.clear();
  if (listingFails_) return false;
  for (const auto& [pid, entry] : processes_) {
    if (!hidden_.contains(pid)) processes.push_back(ListedProcess{pid, entry.process.ppid, entry.process.name});
  }
  return true;
}

}  // namespace treemon
