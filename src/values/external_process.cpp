#include "values/external_process.h"

#include <algorithm>
#include <utility>

namespace treemon {
namespace {

// Arrivals number the entries added between two folds in 31 bits; a fold comes before they run out.
constexpr uint32_t kMostArrivals = (uint32_t{1} << 31) - 1;

constexpr size_t kLeastGrownRoom = 16;

}  // namespace

ExternalProcessSet::ExternalProcessSet(std::initializer_list<ExternalProcess> processes) {
  Builder builder(processes.size());
  for (const ExternalProcess& process : processes) builder.add(process);
  *this = std::move(builder).finish();
}

ExternalProcessSet::Builder::Builder(size_t mostDistinctPids) { entries_.reserve(mostDistinctPids); }

void ExternalProcessSet::Builder::add(const ExternalProcess& process) {
  if (entries_.size() == entries_.capacity() || nextArrival_ == kMostArrivals) fold();
  if (entries_.size() == entries_.capacity()) {
    // More different pids than the room was taken for: correct, at the cost of a copy.
    entries_.reserve(std::max(kLeastGrownRoom, entries_.capacity() + entries_.capacity() / 2));
  }
  if (!entries_.empty() && process.pid < entries_.back().pid) isInOrder_ = false;
  Entry entry;
  entry.pid = process.pid;
  entry.arrival = nextArrival_++ & kMostArrivals;
  entry.hasStartTime = process.startTimeMs.has_value() ? 1 : 0;
  entry.startTimeMs = process.startTimeMs.value_or(0);
  entries_.push_back(entry);
}

void ExternalProcessSet::Builder::fold() {
  // Sorted by pid and then by arrival, the entries of one pid stand together, the latest last; the folded ones,
  // arrival 0, are older than every entry added since. Sorting in place takes no memory beside the room.
  if (!isInOrder_) {
    std::sort(entries_.begin(), entries_.end(),
              [](const Entry& a, const Entry& b) { return a.pid != b.pid ? a.pid < b.pid : a.arrival < b.arrival; });
  }
  size_t kept = 0;
  for (size_t index = 0; index < entries_.size(); ++index) {
    if (index + 1 < entries_.size() && entries_[index + 1].pid == entries_[index].pid) continue;
    entries_[kept] = entries_[index];
    entries_[kept].arrival = 0;
    ++kept;
  }
  entries_.resize(kept);
  nextArrival_ = 1;
  isInOrder_ = true;
}

ExternalProcessSet ExternalProcessSet::Builder::finish() && {
  fold();
  // A list that named few pids many times leaves most of its room unused, which the set would keep for the run.
  if (entries_.size() < entries_.capacity() / 2) entries_.shrink_to_fit();
  ExternalProcessSet set;
  set.entries_ = std::move(entries_);
  return set;
}

}  // namespace treemon
