#include "sampling/detail_view.h"

#include <algorithm>
#include <utility>

#include "sampling/pid_order.h"
#include "sampling/proc_parsers.h"

namespace treemon {

DetailView::DetailView(ProcessSource& source) : source_(source) {}

const DetailRecord* DetailView::lookup(uint32_t pid) const {
  return findInPidOrder(std::span<const DetailRecord>(records_), pid, lookupHint_);
}

void DetailView::refresh(std::span<const uint32_t> pids, const IdentityView& identities) {
  pageSizeBytes_ = source_.constants().pageSizeBytes;
  pids_.assign(pids.begin(), pids.end());
  if (!std::is_sorted(pids_.begin(), pids_.end())) std::sort(pids_.begin(), pids_.end());
  pids_.erase(std::unique(pids_.begin(), pids_.end()), pids_.end());

  // Records move from records_ to nextRecords_ with their strings, which keeps the command lines' storage from one
  // refresh to the next.
  nextRecords_.clear();
  // The source may prove at the end, once, that the files it opened afresh were of the processes identities read.
  source_.startDeferredReads();
  size_t old = 0;
  for (size_t next = 0; next < pids_.size();) {
    // A batch's files are all read before any of its records is touched. Each read's system call pushes the
    // records and the previous command lines out of the caches; refreshed one after another, they come back
    // together instead of one miss at a time behind every read.
    next = readBatch(next, identities);
    for (const ProcessReads& reads : batch_) {
      // A failed statm read means the process that the identities' stat read found is gone: no record, as it
      // would have none had stat been read here again.
      if (!reads.statm.bytes) continue;
      while (old < records_.size() && records_[old].pid < reads.pid) ++old;
      const bool isNew = old == records_.size() || records_[old].pid != reads.pid;
      if (isNew) {
        nextRecords_.emplace_back();
      } else {
        nextRecords_.push_back(std::move(records_[old++]));
      }
      applyReads(reads, isNew, nextRecords_.back());
    }
  }
  source_.finishDeferredReads(refuted_);
  if (!refuted_.empty()) {
    // Read of a process that took the pid after identities read it: no record, as for a pid whose statm failed.
    std::erase_if(nextRecords_, [this](const DetailRecord& record) {
      return std::binary_search(refuted_.begin(), refuted_.end(), record.pid);
    });
  }
  std::swap(records_, nextRecords_);
}

size_t DetailView::readBatch(size_t from, const IdentityView& identities) {
  if (!arena_) arena_ = std::make_unique_for_overwrite<char[]>(kArenaBytes);
  batch_.clear();
  size_t used = 0;
  const auto read = [&](uint32_t pid, ProcessFile file, size_t roomBytes) {
    FileRead fileRead{used, source_.readFile(pid, file, std::span<char>(arena_.get() + used, roomBytes))};
    used += fileRead.bytes.value_or(0);
    return fileRead;
  };
  // A batch ends early when the room left could not take the largest reads of one more process.
  size_t next = from;
  for (; next < pids_.size() && batch_.size() < kBatch &&
         kArenaBytes - used >= 2 * kSmallFileBytes + kMaxArgumentReadBytes;
       ++next) {
    const uint32_t pid = pids_[next];
    if (identities.lookup(pid) == nullptr) continue;
    ProcessReads& reads = batch_.emplace_back();
    reads.pid = pid;
    // statm can be read for any process while it lives; io and cmdline are not asked for once it failed.
    reads.statm = read(pid, ProcessFile::Statm, kSmallFileBytes);
    if (!reads.statm.bytes) continue;
    reads.io = read(pid, ProcessFile::Io, kSmallFileBytes);
    reads.cmdline = read(pid, ProcessFile::Cmdline, kMaxArgumentReadBytes);
  }
  return next;
}

void DetailView::applyReads(const ProcessReads& reads, bool isNew, DetailRecord& record) const {
  record.pid = reads.pid;
  record.residentBytes = 0;
  record.virtualBytes = 0;
  // statm's total is the figure stat gives as its virtual size, counted in pages.
  if (const std::optional<StatmFields> statm = parseStatm(bytesOf(reads.statm))) {
    record.residentBytes = multiplySaturating(statm->residentPages, pageSizeBytes_);
    record.virtualBytes = multiplySaturating(statm->totalPages, pageSizeBytes_);
  }
  // Refused for another user's process without privilege: the counters stay 0, the record stays.
  const IoFields io = parseIo(bytesOf(reads.io));
  record.storageReadBytes = io.readBytes;
  record.storageWriteBytes = io.writeBytes;
  // Compared byte for byte, so a command line rewritten in place shows at the next pass.
  const std::string_view cmdline = bytesOf(reads.cmdline);
  record.isCmdlineUnchanged = !isNew && cmdline == record.cmdline;
  if (!record.isCmdlineUnchanged) record.cmdline.assign(cmdline);
}

}  // namespace treemon
