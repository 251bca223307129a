// The policy over the /proc shell: which descriptors a source keeps open between passes, whom each pid's reads
// answer for, when a listing may be reused (listing_reuse.h states why that is exact), how many descriptors it may
// hold and when it gives them back. It makes no system call itself, so a scripted kernel drives it in tests. Owned by
// the source on the main thread; the shell and the clock must outlive it.
//
// Identity
// --------
// A descriptor on a /proc/PID file refers to the process it was opened for, never to a later one that reuses the
// pid: once that process has exited, its reads fail. So the first successful stat read of a listed pid binds the pid
// to the process that holds it then, and until the next listing every read of that pid is of that process (or
// fails), even when a newer process takes the pid meanwhile. A held stat descriptor is the witness of the binding:
// a file of the pid opened afresh is the bound process's only when the held stat still reads after the open. Without
// a held stat (descriptors ran out), the bound process's start ticks are the witness instead: a stat opened after
// the file must show the same start.
//
// Deferred proof. A process holds its pid without a break from its creation until it is reaped, so one witness
// read after several opens proves them all: between startDeferredReads and finishDeferredReads the detail files
// opened afresh are proved once per process, at the end. Often none is needed. The fork count read for the pass's
// listing was read before any binding of the pass; if it reads the same once the detail files are opened, no task
// was made meanwhile, so no pid changed hands and every file opened of a bound pid was of its bound process (or
// failed to open). This rests on the count's premises (listing_reuse.h): it is used only while trusted, and the
// kernel counts a task in the same locked step that attaches its pid, a store seen long before the reads of a pass
// end. Where the count moved, was not read or is not trusted, each process is proved by its own witness.
//
// Descriptors
// -----------
// Held descriptors are only a saving. They stay kDescriptorReserve below the soft limit; when an open fails for want
// of descriptors, all held ones are given up (the optional /proc/stat and mount-table descriptors with them) and at
// most half as many are held from then on. A file that will not be held is closed before its witness is opened, so
// one descriptor to spare is enough for a whole pass.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "sampling/clock.h"
#include "sampling/listing_reuse.h"
#include "sampling/proc_shell.h"
#include "sampling/process_source.h"

namespace treemon {

class ProcReadPolicy final : public ProcessSource {
 public:
  // Descriptors left to the rest of treemon and to the files opened for one read only.
  static constexpr size_t kDescriptorReserve = 64;

  // Reads the kernel constants once, so start times never move between passes.
  ProcReadPolicy(ProcShell& shell, Clock& clock);
  ~ProcReadPolicy() override;
  ProcReadPolicy(const ProcReadPolicy&) = delete;
  ProcReadPolicy& operator=(const ProcReadPolicy&) = delete;

  KernelConstants constants() const override { return constants_; }
  // Also forgets the held descriptors of processes that are no longer listed.
  bool listPids(std::vector<uint32_t>& pids) override;
  void requireFreshListing() override { reuse_.mustListNext(); }
  // The stat, statm, io and cmdline files of a listed process are opened at their first read and re-read at offset
  // 0 afterwards; the exe link, and the files of unlisted processes, are read afresh each time.
  std::optional<size_t> readFile(uint32_t pid, ProcessFile file, std::span<char> buffer) override;
  void releaseUnreadDetailFiles() override;
  void startDeferredReads() override;
  void finishDeferredReads(std::vector<uint32_t>& refuted) override;
  bool isLatestFailureFinal() const override { return isLatestFailureFinal_; }

  // Descriptors held on process files, the kernel files left out.
  size_t heldDescriptorCount() const {
    return openHeldCount_ - (kernelStat_.fd >= 0 ? 1 : 0) - (mountTable_.fd >= 0 ? 1 : 0);
  }
  // How many times /proc itself was read for a listing.
  size_t directoryListingCount() const { return directoryListingCount_; }

 private:
  // Stat, Statm, Io and Cmdline, the files that can be held, index fds by their ProcessFile value; all but stat are
  // read only by detail views.
  static constexpr size_t kHeldFileCount = 4;
  static constexpr size_t kStatSlot = static_cast<size_t>(ProcessFile::Stat);
  static constexpr size_t kFirstDetailFile = static_cast<size_t>(ProcessFile::Statm);
  static_assert(kStatSlot == 0 && static_cast<size_t>(ProcessFile::Io) == 2 &&
                static_cast<size_t>(ProcessFile::Cmdline) == kHeldFileCount - 1);

  // Whom the pid's reads answer for since the latest listing.
  enum class Binding : uint8_t {
    Unbound,  // nothing read yet: the next read binds the process that holds the pid then
    Bound,    // every read is of the bound process
    Gone,     // the bound process has exited: every read fails until the next listing
  };

  // One listed process. All held descriptors of an entry are of one process: stat is opened first, and a detail
  // file is kept only while the held stat witnesses it.
  struct HeldFiles {
    uint32_t pid = 0;
    std::array<int, kHeldFileCount> fds{-1, -1, -1, -1};  // by ProcessFile; -1 until the first read opens one
    bool isDetailRead = false;                            // statm, io or cmdline read since the latest release
    Binding binding = Binding::Unbound;
    std::optional<uint64_t> startTicks;  // the witness while the bound process's stat is not held
  };

  // A kernel file held open across listings, when the budget allows.
  struct KernelFileHolder {
    int fd = -1;
    std::vector<char> buffer;
  };

  // Merges a fresh listing (ascending) into held_; returns how many of its pids the previous listing lacked.
  size_t keepListed(std::span<const uint32_t> pids);
  void reuseListing(std::vector<uint32_t>& pids);
  // Opens /proc/stat and the mount table for the listing's decision while the budget has room for both.
  bool holdKernelFiles();
  std::optional<uint64_t> readForkCount();
  // Whether the processes /proc shows may have changed without a new task since the latest listing.
  bool mayVisibilityHaveChanged();
  // Reads the whole of a held kernel file, growing its buffer; nothing when it cannot.
  std::optional<std::string_view> readWhole(KernelFileHolder& file);
  // Takes note of a failed open or read of a listed process's stat (errno, or 0 for a read of nothing) and returns
  // whether it shows the process gone.
  bool recordStatFailure(int error);
  std::optional<size_t> bind(HeldFiles& held, std::span<char> buffer);
  std::optional<size_t> readBound(HeldFiles& held, ProcessFile file, std::span<char> buffer);
  // Whether the bound process still holds the pid, read after a file of it was opened afresh.
  bool isStillBound(HeldFiles& held);
  void markGone(HeldFiles& held);
  void closeHeld(int& fd);
  bool canHold(const HeldFiles& held, size_t slot) const;
  // Opens a file of a process; out of descriptors, it gives up the held ones and tries once more.
  OpenOutcome openProcessFile(uint32_t pid, ProcessFile file);
  std::optional<size_t> readFresh(uint32_t pid, ProcessFile file, std::span<char> buffer);
  void releaseHeldDescriptors();
  // The entry of pid in held_, if listed. Views read in ascending pid order, so the entry after the previous one
  // found is tried first, and a pass over the machine finds each entry in one step.
  HeldFiles* findHeld(uint32_t pid);

  ProcShell& shell_;
  Clock& clock_;
  KernelConstants constants_;
  ListingReuse reuse_;
  std::vector<HeldFiles> held_;  // ascending pid: the processes of the latest listing
  std::vector<HeldFiles> nextHeld_;
  size_t nextHeldHint_ = 0;               // where findHeld looks first
  std::array<char, 1024> statScratch_{};  // stat read only to witness a binding; the start field lies well within
  size_t heldLimit_ = 0;                  // the soft limit less the reserve, and never above heldCap_
  size_t heldCap_ = SIZE_MAX;             // lowered each time descriptors run out
  size_t openHeldCount_ = 0;              // process files and kernel files
  KernelFileHolder kernelStat_;
  KernelFileHolder mountTable_;
  bool hidesProcesses_ = true;  // as the mount table said when it was last read
  std::optional<uint64_t> listingForkCount_;  // read for the latest listing's decision, before its bindings
  bool isDeferring_ = false;
  std::vector<uint32_t> awaitingWitness_;  // pids with files opened afresh since startDeferredReads, unproved
  size_t directoryListingCount_ = 0;
  bool isLatestFailureFinal_ = true;
};

}  // namespace treemon
