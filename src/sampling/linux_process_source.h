// The ProcessSource of a Linux machine: the only code that touches /proc. The Sampler or a query owns it on the main
// thread; it holds /proc open, and each listed process's stat file too, as long as it lives.
#pragma once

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
  // Also forgets the held stat descriptors of processes that are no longer listed.
  bool listPids(std::vector<uint32_t>& pids) override;
  // The stat file of a listed process is opened once and re-read at offset 0 afterwards; every other file is
  // opened, read and closed. Out of descriptors, the held ones are given up, never the read.
  std::optional<size_t> readFile(uint32_t pid, ProcessFile file, std::span<char> buffer) override;

  size_t heldDescriptorCount() const;

 private:
  // A held stat descriptor refers to the process it was opened for, never to a later one that reuses the pid: once
  // that process is gone, reads fail and the descriptor is closed.
  struct HeldStat {
    uint32_t pid = 0;
    int fd = -1;  // -1 until the first read opens it
  };

  std::optional<size_t> readHeldStat(HeldStat& held, std::span<char> buffer);
  // Opens a file of a process below /proc; on EMFILE or ENFILE it gives up the held descriptors and tries once more.
  int openProcessFile(uint32_t pid, const char* file);
  void releaseHeldDescriptors();

  KernelConstants constants_;
  int procFd_ = -1;
  std::vector<char> directoryBuffer_;
  std::vector<HeldStat> held_;  // ascending pid: the processes of the latest listing
  std::vector<HeldStat> nextHeld_;
  size_t heldLimit_ = 0;   // the soft limit less a reserve, and never above heldCap_
  size_t heldCap_ = SIZE_MAX;  // lowered each time descriptors run out
  size_t openHeldCount_ = 0;
};

}  // namespace treemon
