// The listing that the benchmarks' kernel baselines share with the process source: getdents64 on a /proc
// descriptor held open and reused. Owned by one benchmark on its thread.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <cstdint>
#include <string>
#include <vector>

namespace treemon {

class ProcLister {
 public:
  ProcLister() : procFd_(open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC)), buffer_(64 * 1024) {}
  ~ProcLister() { close(procFd_); }
  ProcLister(const ProcLister&) = delete;
  ProcLister& operator=(const ProcLister&) = delete;

  int procFd() const { return procFd_; }

  const std::vector<uint32_t>& list() {
    pids_.clear();
    lseek(procFd_, 0, SEEK_SET);
    for (ssize_t bytes; (bytes = getdents64(procFd_, buffer_.data(), buffer_.size())) > 0;) {
      for (ssize_t offset = 0; offset < bytes;) {
        const auto* entry = reinterpret_cast<const dirent64*>(buffer_.data() + offset);
        offset += entry->d_reclen;
        uint32_t pid = 0;
        const char* end = entry->d_name + std::char_traits<char>::length(entry->d_name);
        if (entry->d_name[0] >= '1' && entry->d_name[0] <= '9' && std::from_chars(entry->d_name, end, pid).ptr == end) {
          pids_.push_back(pid);
        }
      }
    }
    return pids_;
  }

 private:
  int procFd_;
  std::vector<char> buffer_;
  std::vector<uint32_t> pids_;
};

}  // namespace treemon
