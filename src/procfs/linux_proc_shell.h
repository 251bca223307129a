// The ProcShell of a Linux machine: the only code that makes system calls on /proc. Owned by the LinuxProcessSource
// on the main thread; it holds /proc itself open while the reader asks it to.
#pragma once

#include <poll.h>
#include <sys/epoll.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "procfs/proc_shell.h"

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
  uint32_t ownPid() override;
  int holdDirectory() override;
  void releaseDirectory() override;
  int listDirectory(uint32_t firstPid, uint32_t lastPid, std::vector<uint32_t>& pids) override;
  OpenOutcome open(uint32_t pid, ProcessFile file) override;
  OpenOutcome open(KernelFile file) override;
  ReadOutcome readFromStart(int fd, std::span<char> buffer) override;
  ReadOutcome readExecutableLink(uint32_t pid, std::span<char> buffer) override;
  ReadOutcome readSelfLink(std::span<char> buffer) override;
  void close(int fd) override;
  void closeAll(std::span<int> fds) override;
  bool hasMountTableChanged(int mountInfoFd) override;
  uint32_t makeTask() override;
  OpenOutcome openPidDescriptor(uint32_t pid) override;
  OpenOutcome createExitWatch() override;
  int watchExit(int watchFd, int pidFd, uint64_t key) override;
  ReadOutcome readyExits(int watchFd, std::span<uint64_t> keys) override;
  int pollExited(std::span<const int> pidFds, std::span<uint8_t> hasExited) override;

 private:
  int procFd_ = -1;  // while held
  std::vector<char> directoryBuffer_;
  std::vector<epoll_event> events_;
  std::vector<pollfd> polled_;
};

}  // namespace treemon
