// The ProcessSource of a Linux machine: the /proc shell with the read policy over it. The Sampler or a query owns it
// on the main thread; it holds /proc open, and the per-process files of listed processes too, as long as it lives.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "sampling/clock.h"
#include "sampling/linux_proc_shell.h"
#include "sampling/proc_read_policy.h"
#include "sampling/process_source.h"

namespace treemon {

class LinuxProcessSource final : public ProcessSource {
 public:
  // Reads the boot time, the tick rate and the page size once, so start times never move between passes.
  LinuxProcessSource() = default;

  KernelConstants constants() const override { return policy_.constants(); }
  bool listPids(std::vector<uint32_t>& pids) override { return policy_.listPids(pids); }
  void requireFreshListing() override { policy_.requireFreshListing(); }
  std::optional<size_t> readFile(uint32_t pid, ProcessFile file, std::span<char> buffer) override {
    return policy_.readFile(pid, file, buffer);
  }
  void startDeferredReads() override { policy_.startDeferredReads(); }
  void finishDeferredReads(std::vector<uint32_t>& refuted) override { policy_.finishDeferredReads(refuted); }
  void releaseUnreadDetailFiles() override { policy_.releaseUnreadDetailFiles(); }

  size_t heldDescriptorCount() const { return policy_.heldDescriptorCount(); }
  size_t directoryListingCount() const { return policy_.directoryListingCount(); }

 private:
  // The policy's age bound on a reused listing is measured on the machine's own monotonic clock.
  SystemClock clock_;
  LinuxProcShell shell_;
  ProcReadPolicy policy_{shell_, clock_};
};

}  // namespace treemon
