// The ProcShell of a Linux machine: the only code that makes system calls on /proc. Owned by the LinuxProcessSource
// on the main thread; it holds /proc itself open for as long as it lives.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "sampling/proc_shell.h"

namespace treemon {

// Raises the soft limit on open descriptors toward the hard one, so a busy machine's stat files can all stay open.
// Called once at start-up; failures leave the limit as it was.
void raiseOpenFileLimit();

class LinuxProcShell final : public ProcShell {
 public:
  LinuxProcShell();
  ~LinuxProcShell() override;
  LinuxProcShell(const LinuxProcShell&) = delete;
  LinuxProcShell& operator=(const LinuxProcShell&) = delete;

  KernelConstants readConstants() override;
  size_t descriptorLimit() override;
  int listDirectory(std::vector<uint32_t>& pids) override;
  OpenOutcome open(uint32_t pid, ProcessFile file) override;
  OpenOutcome open(KernelFile file) override;
  ReadOutcome readFromStart(int fd, std::span<char> buffer) override;
  ReadOutcome readExecutableLink(uint32_t pid, std::span<char> buffer) override;
  void close(int fd) override;
  bool hasMountTableChanged(int mountInfoFd) override;
  void makeTask() override;

 private:
  // /proc, opened again at the next call when it could not be opened (descriptors ran out, say).
  int procFd();

  int procFd_ = -1;
  std::vector<char> directoryBuffer_;
};

}  // namespace treemon
