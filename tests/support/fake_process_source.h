// An in-memory process table behind the ProcessSource seam, for tests of the Sampler and of the commands: a table
// of values, read as the kernel's figures would be. Owned by the test and used on its thread.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "procfs/procfs.h"

namespace treemon {

struct FakeProcess {
  uint32_t ppid = 0;          // 0: no parent
  std::string name = "fake";  // complete, as the source hands names out
  ProcessState state{ProcessStateKind::Sleep};
  uint64_t startTimeSeconds = 1'700'000'000;  // since the epoch
  uint64_t startTicksIntoSecond = 0;          // further clock ticks within that second
  uint64_t cpuTimeMs = 0;
  uint64_t residentBytes = 0;
  uint64_t virtualBytes = 0;
  uint64_t readBytes = 0;
  uint64_t writeBytes = 0;
  std::vector<std::string> arguments{};  // empty, as for a kernel thread or a zombie
};

class FakeProcessSource final : public ProcessSource {
 public:
  static constexpr uint64_t kTicksPerSecond = 100;

  // Replaces any process that had the pid.
  FakeProcess& addProcess(uint32_t pid, FakeProcess process = {});
  FakeProcess& process(uint32_t pid);
  void removeProcess(uint32_t pid);
  // The pid now belongs to a new process, started at startTimeSeconds, with no CPU time used yet.
  FakeProcess& reusePid(uint32_t pid, uint64_t startTimeSeconds);

  // The process cannot be read at all, as /proc may refuse another user's: it is not in the table.
  void hide(uint32_t pid) { hidden_.insert(pid); }
  // While set, every read of the pid is Unknown, as when descriptors run out: it says nothing of the process.
  void failForWantOfDescriptors(uint32_t pid, bool fails);
  // The next refresh puts the process in the table; right after it, the process is gone.
  void vanishAfterRefresh(uint32_t pid) { vanishing_.push_back(pid); }
  // While set, the machine's processes cannot be listed.
  void failListing(bool fails) { listingFails_ = fails; }

  // How many times the pid's stat and detail were asked for.
  int statReadCount(uint32_t pid) const;
  int detailReadCount(uint32_t pid) const;

  KernelConstants constants() const override { return KernelConstants{.clockTicksPerSecond = kTicksPerSecond}; }
  // CPU percent as the real source measures it: the growth since the process was last read (or entered the table),
  // over the time since; the fake's clock is the number of refreshes, a second each.
  TableRefresh refreshTable() override;
  std::span<const TableEntry> table() const override { return table_; }
  void readStats(std::span<const uint32_t> pids, std::vector<ProcessStat>& stats) override;
  void readDetails(std::span<const uint32_t> pids, std::vector<ProcessDetail>& details) override;
  bool listProcesses(std::vector<ListedProcess>& processes) override;

 private:
  struct Entry {
    FakeProcess process;
    uint64_t generation = 0;  // a new one for every process given the pid
    bool isStarved = false;
  };
  struct LastRead {
    uint64_t generation = 0;
    uint64_t cpuTimeMs = 0;
    uint64_t refresh = 0;
  };

  uint64_t startTicks(const FakeProcess& process) const;
  // The entry of the table's process for pid, if that process still holds the pid.
  const Entry* tableProcess(uint32_t pid) const;

  std::map<uint32_t, Entry> processes_;
  std::set<uint32_t> hidden_;
  std::vector<uint32_t> vanishing_;
  std::vector<TableEntry> table_;
  std::map<uint32_t, uint64_t> tableGenerations_;  // the process each table entry is of
  std::map<uint32_t, LastRead> lastReads_;
  std::map<uint32_t, int> statReads_;
  std::map<uint32_t, int> detailReads_;
  uint64_t nextGeneration_ = 1;
  uint64_t refreshCount_ = 0;
  bool listingFails_ = false;
};

}  // namespace treemon
