#include "sampling/detail_view.h"

#include <algorithm>
#include <array>
#include <utility>

#include "sampling/pid_order.h"
#include "sampling/proc_parsers.h"

namespace treemon {
namespace {

constexpr size_t kSmallBufferBytes = 1024;  // io and statm

}  // namespace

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
  for (const uint32_t pid : pids_) {
    if (identities.lookup(pid) == nullptr) continue;
    while (old < records_.size() && records_[old].pid < pid) ++old;
    const bool isNew = old == records_.size() || records_[old].pid != pid;
    if (isNew) {
      nextRecords_.emplace_back();
    } else {
      nextRecords_.push_back(std::move(records_[old++]));
    }
    if (!refreshRecord(pid, isNew, nextRecords_.back())) nextRecords_.pop_back();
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

bool DetailView::refreshRecord(uint32_t pid, bool isNew, DetailRecord& record) {
  record.pid = pid;
  // statm can be read for any process while it lives, so a failed read means the process that the identities'
  // stat read found is gone: the pid then gets no record, as it would had stat been read here again.
  std::array<char, kSmallBufferBytes> buffer;
  const std::optional<size_t> statmBytes = source_.readFile(pid, ProcessFile::Statm, buffer);
  if (!statmBytes) return false;
  record.residentBytes = 0;
  record.virtualBytes = 0;
  // statm's total is the figure stat gives as its virtual size, counted in pages.
  if (const std::optional<StatmFields> statm = parseStatm(std::string_view(buffer.data(), *statmBytes))) {
    record.residentBytes = multiplySaturating(statm->residentPages, pageSizeBytes_);
    record.virtualBytes = multiplySaturating(statm->totalPages, pageSizeBytes_);
  }

  // Refused for another user's process without privilege: the counters stay 0, the record stays.
  IoFields io;
  if (const std::optional<size_t> ioBytes = source_.readFile(pid, ProcessFile::Io, buffer)) {
    io = parseIo(std::string_view(buffer.data(), *ioBytes));
  }
  record.storageReadBytes = io.readBytes;
  record.storageWriteBytes = io.writeBytes;

  largeBuffer_.resize(kMaxArgumentReadBytes);
  const std::optional<size_t> cmdlineBytes = source_.readFile(pid, ProcessFile::Cmdline, largeBuffer_);
  const std::string_view cmdline =
      cmdlineBytes ? std::string_view(largeBuffer_.data(), *cmdlineBytes) : std::string_view();
  // Compared byte for byte, so a command line rewritten in place shows at the next pass.
  record.isCmdlineUnchanged = !isNew && cmdline == record.cmdline;
  if (!record.isCmdlineUnchanged) record.cmdline.assign(cmdline);
  return true;
}

}  // namespace treemon
