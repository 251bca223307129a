// The detail view: memory sizes, storage counters and arguments of the processes a pass reports, read from their
// statm, io and cmdline. It borrows identity from an IdentityView refreshed since the source's latest listing, so
// that the source binds both views' reads of a pid to one process. Owned by the Sampler on the main thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "sampling/identity_view.h"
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
  bool refreshRecord(uint32_t pid, bool isNew, DetailRecord& record);

  ProcessSource& source_;
  std::vector<DetailRecord> records_;
  // Scratch kept from refresh to refresh, so refreshing the same tree allocates nothing.
  std::vector<uint32_t> pids_;
  std::vector<DetailRecord> nextRecords_;
  std::vector<uint32_t> refuted_;
  std::vector<char> largeBuffer_;
  uint64_t pageSizeBytes_ = 0;
  mutable size_t lookupHint_ = 0;
};

}  // namespace treemon
