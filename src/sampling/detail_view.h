// The detail view: memory sizes, storage counters and arguments of the processes a pass reports, read from their
// statm, io and cmdline. It borrows identity from an IdentityView refreshed since the source's latest listing, so
// that the source binds both views' reads of a pid to one process. Owned by the Sampler on the main thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sampling/identity_view.h"
#include "sampling/process_record.h"
#include "sampling/process_source.h"

namespace treemon {

// One reported process's detail at the latest refresh. Values the kernel refused are 0 or empty.
struct DetailRecord {
  uint32_t pid = 0;
  uint64_t residentBytes = 0;
  uint64_t virtualBytes = 0;
  uint64_t storageReadBytes = 0;
  uint64_t storageWriteBytes = 0;
  std::string cmdline;  // the raw argument vector, each argument ending in a NUL; see kMaxArgumentReadBytes
  // The cmdline read back the same bytes as at this pid's refresh in the previous pass: its texts can be reused.
  bool isCmdlineUnchanged = false;
};

class DetailView {
 public:
  // source must outlive this view. Creating a view reads nothing.
  explicit DetailView(ProcessSource& source);

  // Exactly the listed pids that identities holds: records of other pids are removed. A listed pid whose process
  // has gone since identities read it (its pid maybe taken) gets no record.
  void refresh(std::span<const uint32_t> pids, const IdentityView& identities);

  const DetailRecord* lookup(uint32_t pid) const;
  size_t processCount() const { return records_.size(); }
  // Ascending pid.
  std::span<const DetailRecord> records() const { return records_; }

 private:
  // One file of one process as read into arena_: where, and how many bytes; nothing when the read failed.
  struct FileRead {
    size_t offset = 0;
    std::optional<size_t> bytes;
  };
  // One process's reads of the current batch. io and cmdline are not read when statm failed.
  struct ProcessReads {
    uint32_t pid = 0;
    FileRead statm;
    FileRead io;
    FileRead cmdline;
  };
  // A batch of processes is read before any of its records is touched; see refresh.
  static constexpr size_t kBatch = 32;
  static constexpr size_t kSmallFileBytes = 1024;  // statm and io are read into this much each
  // Room for one process's largest reads with more to spare for a batch of ordinary ones.
  static constexpr size_t kArenaBytes = 2 * kMaxArgumentReadBytes;

  // Reads the files of pids_[from] onwards until the batch or the arena is full; returns where the next batch starts.
  size_t readBatch(size_t from, const IdentityView& identities);
  std::string_view bytesOf(const FileRead& read) const {
    return read.bytes ? std::string_view(arena_.get() + read.offset, *read.bytes) : std::string_view();
  }
  void applyReads(const ProcessReads& reads, bool isNew, DetailRecord& record) const;

  ProcessSource& source_;
  std::vector<DetailRecord> records_;
  // Scratch kept from refresh to refresh, so refreshing the same tree allocates nothing.
  std::vector<uint32_t> pids_;
  std::vector<DetailRecord> nextRecords_;
  std::vector<uint32_t> refuted_;
  std::unique_ptr<char[]> arena_;  // the files of the current batch, one after another
  std::vector<ProcessReads> batch_;
  uint64_t pageSizeBytes_ = 0;
  mutable size_t lookupHint_ = 0;
};

}  // namespace treemon
