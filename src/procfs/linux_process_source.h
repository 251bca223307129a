// The ProcessSource of a Linux machine: the /proc shell with the reader's policy over it. The Sampler or a query owns
// it on the main thread; it holds /proc open, a pid descriptor per process of the machine and the files of the
// reported processes, as long as it lives and its budget of descriptors allows.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "base/base.h"
#include "procfs/linux_proc_shell.h"
#include "procfs/proc_reader.h"
#include "procfs/process_source.h"

namespace treemon {

class LinuxProcessSource final : public ProcessSource {
 public:
  // Reads the boot time, the tick rate and the page size once, so start times never move between passes.
  LinuxProcessSource() = default;

  KernelConstants constants() const override { return reader_.constants(); }
  TableRefresh refreshTable() override { return reader_.refreshTable(); }
  std::span<const TableEntry> table() const override { return reader_.table(); }
  void readStats(std::span<const uint32_t> pids, std::vector<ProcessStat>& stats) override {
    reader_.readStats(pids, stats);
  }
  void readDetails(std::span<const uint32_t> pids, std::vector<ProcessDetail>& details) override {
    reader_.readDetails(pids, details);
  }
  bool listProcesses(std::vector<ListedProcess>& processes) override { return reader_.listProcesses(processes); }

  size_t heldDescriptorCount() const { return reader_.heldDescriptorCount(); }
  size_t heldFileCount(uint32_t pid) const { return reader_.heldFileCount(pid); }
  size_t fullListingCount() const { return reader_.fullListingCount(); }
  bool isListingPartial() const { return reader_.isListingPartial(); }

 private:
  // The reader measures CPU growth between readings of the machine's own monotonic clock.
  SystemClock clock_;
  LinuxProcShell shell_;
  ProcReader reader_{shell_, clock_};
};

}  // namespace treemon
