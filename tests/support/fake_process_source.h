// An in-memory process table behind the ProcessSource seam, for tests of views and of the Sampler. Owned by the test
// and used on its thread; it writes each file in the kernel's format from the process's fields at every read.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "sampling/sampling.h"

namespace treemon {

struct FakeProcess {
  uint32_t ppid = 0;          // 0: no parent
  std::string name = "fake";  // the stat name, which the real kernel cuts to 15 bytes
  char state = 'S';
  uint64_t startTimeSeconds = 1'700'000'000;  // since the epoch; at or after the boot time
  uint64_t startTicksIntoSecond = 0;          // further clock ticks within that second
  uint64_t userTicks = 0;
  uint64_t systemTicks = 0;
  uint64_t virtualBytes = 0;
  uint64_t residentPages = 0;
  uint64_t readBytes = 0;
  uint64_t writeBytes = 0;
  std::vector<std::string> arguments{};  // empty, as for a kernel thread or a zombie
  std::string executable{};              // the exe link's target; empty: the link cannot be read
};

class FakeProcessSource final : public ProcessSource {
 public:
  // The ManualClock starts an hour after this boot time.
  static constexpr uint64_t kBootTimeSeconds = 1'700'000'000;
  static constexpr KernelConstants kConstants{
      .clockTicksPerSecond = 100, .pageSizeBytes = 4096, .bootTimeUnixNs = kBootTimeSeconds * 1'000'000'000};

  // Replaces any process that had the pid.
  FakeProcess& addProcess(uint32_t pid, FakeProcess process = {});
  FakeProcess& process(uint32_t pid);
  void removeProcess(uint32_t pid);
  // The pid now belongs to a new process, started at startTimeSeconds, with no CPU time used yet.
  FakeProcess& reusePid(uint32_t pid, uint64_t startTimeSeconds);

  // Reads of that file fail from now on, as for another user's process or a file gone with its process.
  void refuse(uint32_t pid, ProcessFile file);
  // While set, every read of the pid fails the way a read fails when descriptors run out: saying nothing of the
  // process.
  void failForWantOfDescriptors(uint32_t pid, bool fails) { processes_.at(pid).isStarved = fails; }
  // Serves these bytes instead of the file written from the process's fields.
  void setFileText(uint32_t pid, ProcessFile file, std::string text);
  // The next listing shows the process; right after it, the process is gone.
  void vanishAfterListing(uint32_t pid);
  // While set, the machine's processes cannot be listed.
  void failListing(bool fails) { listingFails_ = fails; }
  void setConstants(KernelConstants constants) { constants_ = constants; }

  // Read attempts of that file of that pid, refused ones included.
  int readCount(uint32_t pid, ProcessFile file) const;
  int releaseCount() const { return releaseCount_; }

  KernelConstants constants() const override { return constants_; }
  // Descending pid order, so a view cannot lean on the kernel's ascending order.
  bool listPids(std::vector<uint32_t>& pids) override;
  void requireFreshListing() override { ++freshListingRequests_; }
  int freshListingRequests() const { return freshListingRequests_; }
  // Binds a listed pid to its process as the real source does: once the process that was read first after the
  // listing is replaced or removed, reads of the pid fail until the next listing.
  std::optional<size_t> readFile(uint32_t pid, ProcessFile file, std::span<char> buffer) override;
  void releaseUnreadDetailFiles() override { ++releaseCount_; }
  bool isLatestFailureFinal() const override { return isLatestFailureFinal_; }
  // The proof at the end of the next deferred reads refutes the pid, as the real source does for a pid taken over
  // after a detail file of it was opened afresh; its reads themselves succeed.
  void refuteNextDeferredReadsOf(uint32_t pid) { toRefute_.push_back(pid); }
  void startDeferredReads() override { isDeferring_ = true; }
  void finishDeferredReads(std::vector<uint32_t>& refuted) override {
    refuted.clear();
    if (isDeferring_) refuted.swap(toRefute_);
    isDeferring_ = false;
  }

 private:
  struct Entry {
    uint64_t generation = 0;  // a new one for every process given the pid
    FakeProcess process;
    std::array<bool, 5> isRefused{};
    bool isStarved = false;
    std::map<ProcessFile, std::string> fileTexts;
  };

  std::string fileText(const Entry& entry, uint32_t pid, ProcessFile file) const;

  KernelConstants constants_ = kConstants;
  std::map<uint32_t, Entry> processes_;
  std::vector<uint32_t> vanishing_;
  std::map<std::pair<uint32_t, ProcessFile>, int> readCounts_;
  std::map<uint32_t, std::optional<uint64_t>> bindings_;  // the latest listing's pids; the generation read first
  uint64_t nextGeneration_ = 1;
  int releaseCount_ = 0;
  int freshListingRequests_ = 0;
  bool listingFails_ = false;
  bool isLatestFailureFinal_ = true;
  bool isDeferring_ = false;
  std::vector<uint32_t> toRefute_;  // ascending
};

}  // namespace treemon
