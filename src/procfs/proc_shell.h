// The system calls that reading /proc takes, behind an interface, so that the policy over them (which descriptors
// to keep, when a listing may be partial, what proves a read is of the process the table holds) can be driven by a
// scripted kernel in tests. A shell decides nothing: each call is one system call (or a fixed few) and reports its
// errno unchanged. Owned by the one reader that uses it, on the main thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "procfs/process_source.h"

namespace treemon {

// The per-process files a reader reads; their formats are those of the Linux /proc files of the same names.
enum class ProcessFile : uint8_t {
  Stat,        // one line: pid, (name), state, parent, times, sizes
  Statm,       // memory sizes in pages: total, resident, ...
  Io,          // "key: value" lines with read_bytes and write_bytes
  Cmdline,     // the argument vector, each argument ending in a NUL byte
  Executable,  // the path of the executable (the target of the exe link)
};

// The machine-wide files a reader may read beside the per-process ones.
enum class KernelFile : uint8_t {
  MountInfo,  // /proc/self/mountinfo: how /proc is mounted, and a poll that wakes when any mount changes
  PidCursor,  // /proc/sys/kernel/ns_last_pid: the pid the pid namespace handed out last, threads included
};

// A descriptor, or the errno of the call that failed.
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

class ProcShell {
 public:
  virtual ~ProcShell() = default;

  // The tick rate, page size and boot instant, read from the kernel at the call.
  virtual KernelConstants readConstants() = 0;
  // The soft limit on open descriptors.
  virtual size_t descriptorLimit() = 0;
  // treemon's own pid, in its own pid namespace.
  virtual uint32_t ownPid() = 0;

  // Keeps /proc itself open (0, or the errno), or lets it go. While it is not kept, every call that needs it opens it
  // for the call alone, so a reader with one descriptor to spare can still list and read.
  virtual int holdDirectory() = 0;
  virtual void releaseDirectory() = 0;

  // Appends the pids of the numbered entries of /proc from firstPid on, in the directory's (ascending) order, up to
  // lastPid and the first one above it, if any. The position of pid p in /proc is 258 + p, so the listing starts there
  // rather than at the top. 0, or the errno.
  virtual int listDirectory(uint32_t firstPid, uint32_t lastPid, std::vector<uint32_t>& pids) = 0;
  // Opens PID/stat, statm, io or cmdline (not the exe link).
  virtual OpenOutcome open(uint32_t pid, ProcessFile file) = 0;
  virtual OpenOutcome open(KernelFile file) = 0;
  // One read at offset 0: the kernel writes each of these files whole into a read that has room for it.
  virtual ReadOutcome readFromStart(int fd, std::span<char> buffer) = 0;
  // The target of PID/exe, cut to the buffer.
  virtual ReadOutcome readExecutableLink(uint32_t pid, std::span<char> buffer) = 0;
  // The target of /proc/self: treemon's pid as the pid namespace of this /proc numbers it.
  virtual ReadOutcome readSelfLink(std::span<char> buffer) = 0;
  virtual void close(int fd) = 0;
  // Closes every descriptor of fds, which it may reorder: where the kernel allows, each run of consecutive numbers
  // in one call, as a pass may close thousands of files it opened for one read.
  virtual void closeAll(std::span<int> fds) = 0;
  // Whether the mount table changed since the descriptor was opened or last asked, without waiting.
  virtual bool hasMountTableChanged(int mountInfoFd) = 0;
  // Makes one task and waits for its end, so a reader of the pid cursor can see whether the cursor moves to it.
  // Returns the task's pid (its thread id), 0 when no task could be made.
  virtual uint32_t makeTask() = 0;

  // A descriptor that becomes readable when the process holding pid now has ended (pidfd_open).
  virtual OpenOutcome openPidDescriptor(uint32_t pid) = 0;
  // A set of pid descriptors that says which have become readable (epoll).
  virtual OpenOutcome createExitWatch() = 0;
  // Adds a pid descriptor to the set, to be named by key when it becomes readable. 0, or the errno.
  virtual int watchExit(int watchFd, int pidFd, uint64_t key) = 0;
  // Fills the front of keys with those of descriptors of the set that are readable now, without waiting, and
  // returns how many; a full span means there may be more. Nothing, as an errno, when the call fails.
  virtual ReadOutcome readyExits(int watchFd, std::span<uint64_t> keys) = 0;
  // Sets hasExited[i] for every pid descriptor that is readable now, without waiting. 0, or the errno.
  virtual int pollExited(std::span<const int> pidFds, std::span<uint8_t> hasExited) = 0;
};

}  // namespace treemon
