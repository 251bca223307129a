// The processes outside the watched tree that the host names by pid and, optionally, by start time. Plain values:
// commands carry them, the monitoring state keeps them, and snapshots report the matched ones. A set is built on the
// intake thread and moved to the main thread whole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <optional>
#include <vector>

namespace treemon {

struct ExternalProcess {
  uint32_t pid = 0;
  std::optional<uint64_t> startTimeMs;  // ms since the Unix epoch; none names the process by pid alone
  bool operator==(const ExternalProcess&) const = default;
};

// The host's external processes: at most one entry per pid, in ascending pid order, 16 bytes each. One command line
// may name millions, most of them perhaps the same pid again, so a set is never built from a list of all of them:
// a Builder folds the entries in as they are read, in room taken once.
class ExternalProcessSet {
 private:
  struct Entry {
    uint32_t pid = 0;
    uint32_t arrival : 31 = 0;  // the order of the entries added since the last fold; 0 once folded
    uint32_t hasStartTime : 1 = 0;
    uint64_t startTimeMs = 0;  // when hasStartTime
    bool operator==(const Entry&) const = default;
  };

 public:
  class Builder;

  // Walks the set in ascending pid order, handing out each entry as an ExternalProcess.
  class Iterator {
   public:
    using iterator_category = std::input_iterator_tag;
    using value_type = ExternalProcess;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = ExternalProcess;

    Iterator() = default;
    ExternalProcess operator*() const {
      return ExternalProcess{at_->pid, at_->hasStartTime ? std::optional<uint64_t>(at_->startTimeMs) : std::nullopt};
    }
    Iterator& operator++() {
      ++at_;
      return *this;
    }
    Iterator operator++(int) {
      Iterator before = *this;
      ++at_;
      return before;
    }
    bool operator==(const Iterator&) const = default;

   private:
    friend class ExternalProcessSet;
    explicit Iterator(const Entry* at) : at_(at) {}
    const Entry* at_ = nullptr;
  };
  using iterator = Iterator;
  using const_iterator = Iterator;
  using value_type = ExternalProcess;

  ExternalProcessSet() = default;
  // One entry per pid; of two entries of one pid the later wins, as in a command.
  ExternalProcessSet(std::initializer_list<ExternalProcess> processes);

  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  Iterator begin() const { return Iterator(entries_.data()); }
  Iterator end() const { return Iterator(entries_.data() + entries_.size()); }
  bool operator==(const ExternalProcessSet&) const = default;

 private:
  std::vector<Entry> entries_;  // ascending pid, one per pid, every arrival 0
};

// Folds entries into a set as they come, the later of two entries of one pid winning. Entries are appended to room
// taken once; when it is full they are sorted by pid and arrival and the last of each pid is kept, which gives the
// room of the repeated ones back. A list of one pid named a million times so costs its room, not a million entries.
class ExternalProcessSet::Builder {
 public:
  // Takes room for `mostDistinctPids` entries. Given at least the number of different pids that will be added, the
  // room is never outgrown and folding stays cheap; more still fold correctly, by growing.
  explicit Builder(size_t mostDistinctPids);

  void add(const ExternalProcess& process);
  ExternalProcessSet finish() &&;

 private:
  void fold();

  std::vector<Entry> entries_;  // the folded ones first, arrival 0, then those added since, in arrival order
  uint32_t nextArrival_ = 1;
  bool isInOrder_ = true;  // no entry has a smaller pid than the one before it, so sorting would change nothing
};

}  // namespace treemon
