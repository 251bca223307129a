// The ProcessSource of a Linux machine: the only code that touches /proc. The Sampler or a query owns it on the main
// thread; it holds /proc open, and the per-process files of listed processes too, as long as it lives.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "sampling/process_source.h"

namespace treemon {

// Raises the soft limit on open descriptors toward the hard one, so a busy machine's stat files can all stay open.
// Called once at start-up; failures leave the limit as it was.
void raiseOpenFileLimit();

class LinuxProcessSource final : public ProcessSource {
 public:
  // Reads the boot time, the tick rate and the page size once, so start times never move between passes.
  LinuxProcessSource();
  ~LinuxProcessSource() override;
  LinuxProcessSource(const LinuxProcessSource&) = delete;
  LinuxProcessSource& operator=(const LinuxProcessSource&) = delete;

  KernelConstants constants() const override;
  // Also forgets the held descriptors of processes that are no longer listed. /proc is read again only when the
  // machine has made a task since the latest listing: without a new task no pid can appear or change hands, so the
  // latest listing less the processes whose reads found them gone is what a new one would show.
  bool listPids(std::vector<uint32_t>& pids) override;
  // The stat, statm, io and cmdline files of a listed process are opened at their first read and re-read at offset
  // 0 afterwards; the exe link, and the files of unlisted processes, are read afresh each time. Out of
  // descriptors, the held ones are given up, never the read.
  std::optional<size_t> readFile(uint32_t pid, ProcessFile file, std::span<char> buffer) override;
  void releaseUnreadDetailFiles() override;

  size_t heldDescriptorCount() const;
  // How many times /proc itself was read for a listing.
  size_t directoryListingCount() const;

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

  // One listed process. A held descriptor refers to the process it was opened for, never to a later one that reuses
  // the pid: once that process is gone, its reads fail. All held descriptors of an entry are of one process: stat
  // is opened first, and a detail file is kept only when the held stat still reads after the detail file was
  // opened, which proves that the pid did not change hands in between.
  struct HeldFiles {
    uint32_t pid = 0;
    std::array<int, kHeldFileCount> fds{-1, -1, -1, -1};  // by ProcessFile; -1 until the first read opens one
    bool isDetailRead = false;                            // statm, io or cmdline read since the latest release
    Binding binding = Binding::Unbound;
    // The bound process's start, kept only while its stat is not held (descriptors ran out): a file opened afresh
    // is then that process's when a stat read after it still shows this start.
    std::optional<uint64_t> startTicks;
  };

  std::optional<uint64_t> readForkCount();
  bool listDirectory(std::vector<uint32_t>& pids);
  void reuseListing(std::vector<uint32_t>& pids);
  // Takes note of a failed open or read of a listed process's stat (errno, or 0 for a read of nothing) and returns
  // whether it shows the process gone. Any other failure (out of memory, out of descriptors) says nothing about
  // the process, so the next listing reads /proc again.
  bool recordStatFailure(int error);
  std::optional<size_t> bind(HeldFiles& held, std::span<char> buffer);
  std::optional<size_t> readBound(HeldFiles& held, ProcessFile file, std::span<char> buffer);
  // Whether the bound process still holds the pid, read after a file of it was opened afresh.
  bool isStillBound(HeldFiles& held);
  void markGone(HeldFiles& held);
  void closeHeld(int& fd);
  void keepOrClose(HeldFiles& held, size_t slot, int fd);
  // Opens a file of a process below /proc; on EMFILE or ENFILE it gives up the held descriptors and tries once more.
  int openProcessFile(uint32_t pid, const char* file);
  std::optional<size_t> readFresh(uint32_t pid, ProcessFile file, std::span<char> buffer);
  void releaseHeldDescriptors();
  // The entry of pid in held_, if listed. Views read in ascending pid order, so the entry after the previous one
  // found is tried first, and a pass over the machine finds each entry in one step.
  HeldFiles* findHeld(uint32_t pid);

  KernelConstants constants_;
  int procFd_ = -1;
  std::vector<char> directoryBuffer_;
  std::vector<HeldFiles> held_;  // ascending pid: the processes of the latest listing
  std::vector<HeldFiles> nextHeld_;
  size_t nextHeldHint_ = 0;               // where findHeld looks first
  std::array<char, 1024> statScratch_{};  // stat read only to witness a binding; the start field lies well within
  size_t heldLimit_ = 0;                  // the soft limit less a reserve, and never above heldCap_
  size_t heldCap_ = SIZE_MAX;             // lowered each time descriptors run out
  size_t openHeldCount_ = 0;
  // Whether a listing may be reused: /proc hides no process from us, so only a new task changes what it lists.
  bool mayReuseListing_ = false;
  int kernelStatFd_ = -1;  // /proc/stat, for the machine's fork count
  std::vector<char> kernelStatBuffer_;
  std::optional<uint64_t> listedForkCount_;  // read just before the latest listing of the directory
  bool mustReadDirectory_ = true;
  size_t directoryListingCount_ = 0;
};

}  // namespace treemon
