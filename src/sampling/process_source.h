// The seam between process views and the kernel: list the pids, read one file of one pid into the caller's buffer.
// The Sampler (or a query) owns the one source and every view reading through it, all on the main thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace treemon {

// The per-process files a view reads; their formats are those of the Linux /proc files of the same names.
enum class ProcessFile : uint8_t {
  Stat,        // one line: pid, (name), state, parent, times, sizes
  Statm,       // memory sizes in pages: total, resident, ...
  Io,          // "key: value" lines with read_bytes and write_bytes
  Cmdline,     // the argument vector, each argument ending in a NUL byte
  Executable,  // the path of the executable (the target of the exe link)
};

// Fixed for the life of a source, so a process's start time cannot move from one refresh to the next.
struct KernelConstants {
  uint64_t clockTicksPerSecond = 100;
  uint64_t pageSizeBytes = 4096;
  uint64_t bootTimeUnixNs = 0;  // nanoseconds since the Unix epoch, so start seconds are not rounded twice
  bool operator==(const KernelConstants&) const = default;
};

class ProcessSource {
 public:
  virtual ~ProcessSource() = default;

  virtual KernelConstants constants() const = 0;

  // Replaces pids with the pid of every process of the machine, in no promised order. False, with pids empty, when
  // the machine's processes cannot be listed at all.
  virtual bool listPids(std::vector<uint32_t>& pids) = 0;
  // The next listing reads the machine's process table itself, whatever the source would otherwise reuse: a decision
  // that lasts (binding the watched root) must not rest on a listing that may be out of date.
  virtual void requireFreshListing() {}

  // Fills the front of buffer with the file's bytes and returns how many; a file longer than the buffer is cut.
  // Nothing when the process is gone or the file is refused.
  //
  // Identity: the first successful read of a pid after a listing that showed it binds the pid to the process that
  // holds it then. Until the next listing every read of that pid is of that process, or fails once it has exited,
  // even when a newer process has taken the pid. So all the files a pass reads of one pid describe one process,
  // and the pass never has to read stat twice to make sure. Pids the latest listing did not show are read afresh
  // and bind nothing.
  virtual std::optional<size_t> readFile(uint32_t pid, ProcessFile file, std::span<char> buffer) = 0;

  // A file that a source opens afresh is the bound process's only if that process still holds the pid after the
  // open, which takes a read after it to prove. Between these two calls the source may leave that proof to the end:
  // finishDeferredReads then puts into refuted (ascending) every pid whose reads since startDeferredReads may have
  // been of a newer process, and the caller discards what it read of them. Reads of stat and of the executable are
  // proved at once as ever. A source whose reads need no proof refutes nothing.
  virtual void startDeferredReads() {}
  virtual void finishDeferredReads(std::vector<uint32_t>& refuted) { refuted.clear(); }

  // Whether the latest read that gave nothing showed its process gone (or its file refused for good). False when
  // the failure says nothing about the process, as when descriptors or memory ran out: a view then keeps what it
  // knew of the process rather than drop it as if it did not exist.
  virtual bool isLatestFailureFinal() const { return true; }

  // Gives back whatever the source keeps open for the statm, io and cmdline files of processes whose detail no
  // read asked for since the previous call, so a tree the host stopped watching frees them. The Sampler calls it
  // once at the end of each pass; nothing else (a listing for the process table, say) lets them go.
  virtual void releaseUnreadDetailFiles() = 0;
};

}  // namespace treemon
