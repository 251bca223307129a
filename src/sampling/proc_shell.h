// The system calls that reading /proc takes, behind an interface, so that the policy over them (which descriptors
// to keep, when a listing may be reused, what proves a binding) can be driven by a scripted kernel in tests. A
// shell decides nothing: each call is one system call (or a fixed few) and reports its errno unchanged. Owned by the
// one source that uses it, on the main thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "sampling/process_source.h"

namespace treemon {

// A descriptor, or the errno of the open that failed.
struct OpenOutcome {
  int fd = -1;
  int error = 0;
  bool ok() const { return fd >= 0; }
};

// Bytes read, or the errno of the read that failed.
struct ReadOutcome {
  size_t bytes = 0;
  int error = 0;  // 0 when the read succeeded, with bytes possibly 0
  bool ok() const { return error == 0; }
};

// The machine-wide files a source may read beside the per-process ones.
enum class KernelFile : uint8_t {
  Stat,       // /proc/stat: its "processes" line counts every task made since boot
  MountInfo,  // /proc/self/mountinfo: how /proc is mounted, and a poll that wakes when any mount changes
};

class ProcShell {
 public:
  virtual ~ProcShell() = default;

  // The tick rate, page size and boot instant, read from the kernel at the call.
  virtual KernelConstants readConstants() = 0;
  // The soft limit on open descriptors.
  virtual size_t descriptorLimit() = 0;

  // Appends the pid of every numbered entry of /proc to pids, in the directory's order. 0, or the errno.
  virtual int listDirectory(std::vector<uint32_t>& pids) = 0;
  // Opens PID/stat, statm, io or cmdline (not the exe link).
  virtual OpenOutcome open(uint32_t pid, ProcessFile file) = 0;
  virtual OpenOutcome open(KernelFile file) = 0;
  // One read at offset 0: the kernel writes each of these files whole into a read that has room for it.
  virtual ReadOutcome readFromStart(int fd, std::span<char> buffer) = 0;
  // The target of PID/exe, cut to the buffer.
  virtual ReadOutcome readExecutableLink(uint32_t pid, std::span<char> buffer) = 0;
  virtual void close(int fd) = 0;
  // Whether the mount table changed since the descriptor was opened or last asked, without waiting.
  virtual bool hasMountTableChanged(int mountInfoFd) = 0;
  // Makes one task and waits for its end, so a reader of the fork count can see whether the count moves.
  virtual void makeTask() = 0;
};

}  // namespace treemon
