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
  // Reads the boot time, the tick rate and the page size once; the boot time the kernel reports is recomputed from
  // the wall clock at every read and wobbles by a second, which would move start times and with them identities.
  LinuxProcessSource();
  ~LinuxProcessSource() override;
  LinuxProcessSource(const LinuxProcessSource&) = delete;
  LinuxProcessSource& operator=(const LinuxProcessSource&) = delete;

  KernelConstants constants() const override;
  // Also forgets the held descriptors of processes that are no longer listed, and the statm, io and cmdline
  // descriptors of processes whose detail nobody read since the listing before.
  bool listPids(std::vector<uint32_t>& pids) override;
  // The stat, statm, io and cmdline files of a listed process are opened at their first read and re-read at offset
  // 0 afterwards; the exe link, and the files of unlisted processes, are read afresh each time. Out of
  // descriptors, the held ones are given up, never the read.
  std::optional<size_t> readFile(uint32_t pid, ProcessFile file, std::span<char> buffer) override;

  size_t heldDescriptorCount() const;

 private:
  // Stat, Statm, Io and Cmdline, the files that can be held, index fds by their ProcessFile value; all but stat are
  // read only by detail views.
  static constexpr size_t kHeldFileCount = 4;
  static constexpr size_t kFirstDetailFile = static_cast<size_t>(ProcessFile::Statm);
  static_assert(static_cast<size_t>(ProcessFile::Stat) == 0 && static_cast<size_t>(ProcessFile::Io) == 2 &&
                static_cast<size_t>(ProcessFile::Cmdline) == kHeldFileCount - 1);

  // The held descriptors of one listed process. Each refers to the process it was opened for, never to a later one
  // that reuses the pid: once that process is gone, its reads fail, so two held files never mix two processes.
  struct HeldFiles {
    uint32_t pid = 0;
    std::array<int, kHeldFileCount> fds{-1, -1, -1, -1};  // by ProcessFile; -1 until the first read opens one
    bool isDetailRead = false;                            // statm, io or cmdline read since the latest listing
  };

  std::optional<size_t> readHeld(HeldFiles& held, ProcessFile file, std::span<char> buffer);
  void closeHeld(int& fd);
  // Opens a file of a process below /proc; on EMFILE or ENFILE it gives up the held descriptors and tries once more.
  int openProcessFile(uint32_t pid, const char* file);
  void releaseHeldDescriptors();

  KernelConstants constants_;
  int procFd_ = -1;
  std::vector<char> directoryBuffer_;
  std::vector<HeldFiles> held_;  // ascending pid: the processes of the latest listing
  std::vector<HeldFiles> nextHeld_;
  size_t heldLimit_ = 0;       // the soft limit less a reserve, and never above heldCap_
  size_t heldCap_ = SIZE_MAX;  // lowered each time descriptors run out
  size_t openHeldCount_ = 0;
};

}  // namespace treemon
