// A kernel in memory behind the /proc shell, for driving the read policy through pid reuse, exits between a listing
// and a read, failures that are not exits, descriptor limits and fork counts that lie. Owned by one test, on its
// thread.
#pragma once

#include <cerrno>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "sampling/proc_shell.h"

namespace treemon {

class ScriptedKernel final : public ProcShell {
 public:
  // How the "processes" line of /proc/stat behaves.
  enum class ForkCount { Live, Static, Zero, Missing, Unreadable };

  static constexpr const char* kPlainProcMount = "22 1 0:21 / /proc rw,nosuid - proc proc rw\n";
  static constexpr const char* kHidingProcMount = "22 1 0:21 / /proc rw,nosuid - proc proc rw,hidepid=2\n";

  // Each spawn is a task the count sees, as is makeTask.
  void spawn(uint32_t pid) {
    processes_[pid] = Process{++nextStartTicks_};
    countTask();
  }
  void exit(uint32_t pid) { processes_.erase(pid); }
  // A process that /proc leaves out of listings although its files can be opened (hidepid from another angle).
  void hideFromListing(uint32_t pid) { hidden_[pid] = true; }
  void showInListing(uint32_t pid) { hidden_.erase(pid); }
  // The next open of pid's stat fails with error (ENOMEM, EACCES, ...); 0 clears it.
  void failNextStatOpen(uint32_t pid, int error) { failingStatOpens_[pid] = error; }
  // A task counted now whose pid the next listing still misses, as a weakly ordered CPU may show it; the listing
  // after that sees it.
  void spawnSeenLate(uint32_t pid) {
    countTask();
    lateSpawns_.push_back(pid);
  }
  // The next read of pid's stat through a descriptor fails with error.
  void failNextStatRead(uint32_t pid, int error) { failingStatReads_[pid] = error; }
  void countTask() {
    if (forkCountMode == ForkCount::Live) ++forkCount_;
  }
  void remount(std::string table) {
    mountTable = std::move(table);
    ++mountGeneration_;
  }

  ForkCount forkCountMode = ForkCount::Live;
  size_t descriptorLimitValue = 1024;  // the soft limit the policy is told
  size_t openLimit = 1024;             // how many descriptors can really be open: the rest of the process has some
  std::string mountTable = kPlainProcMount;
  size_t directoryReads = 0;
  size_t tasksMade = 0;
  size_t kernelStatReads = 0;
  size_t processStatReads = 0;  // reads of a process's stat, held or opened afresh

  size_t openDescriptorCount() const { return fds_.size(); }

  KernelConstants readConstants() override { return KernelConstants{}; }
  size_t descriptorLimit() override { return descriptorLimitValue; }

  int listDirectory(std::vector<uint32_t>& pids) override {
    ++directoryReads;
    for (const auto& [pid, process] : processes_) {
      if (!hidden_.contains(pid)) pids.push_back(pid);
    }
    for (const uint32_t pid : lateSpawns_) processes_[pid] = Process{++nextStartTicks_};
    lateSpawns_.clear();
    return 0;
  }

  OpenOutcome open(uint32_t pid, ProcessFile file) override {
    if (file == ProcessFile::Stat) {
      if (const auto failing = failingStatOpens_.find(pid); failing != failingStatOpens_.end()) {
        const int error = failing->second;
        failingStatOpens_.erase(failing);
        return OpenOutcome{-1, error};
      }
    }
    const auto process = processes_.find(pid);
    if (process == processes_.end()) return OpenOutcome{-1, ENOENT};
    return take(OpenFile{pid, process->second.startTicks, false, false, 0, file});
  }

  OpenOutcome open(KernelFile file) override {
    if (file == KernelFile::Stat && forkCountMode == ForkCount::Unreadable) return OpenOutcome{-1, EACCES};
    OpenFile kernelFile{0, 0, true};
    kernelFile.isMountTable = file == KernelFile::MountInfo;
    kernelFile.mountGeneration = mountGeneration_;
    return take(kernelFile);
  }

  ReadOutcome readFromStart(int fd, std::span<char> buffer) override {
    const auto found = fds_.find(fd);
    if (found == fds_.end()) return ReadOutcome{0, EBADF};
    const OpenFile& file = found->second;
    std::string text;
    if (file.isKernel) {
      kernelStatReads += file.isMountTable ? 0 : 1;
      text = file.isMountTable ? mountTable : kernelStatText();
    } else {
      processStatReads += file.file == ProcessFile::Stat ? 1 : 0;
      if (const auto failing = failingStatReads_.find(file.pid); failing != failingStatReads_.end()) {
        const int error = failing->second;
        failingStatReads_.erase(failing);
        return ReadOutcome{0, error};
      }
      const auto process = processes_.find(file.pid);
      if (process == processes_.end() || process->second.startTicks != file.startTicks) return ReadOutcome{0, ESRCH};
      text = statText(file.pid, file.startTicks);
    }
    const size_t bytes = std::min(text.size(), buffer.size());
    std::copy_n(text.data(), bytes, buffer.data());
    return ReadOutcome{bytes, 0};
  }

  ReadOutcome readExecutableLink(uint32_t pid, std::span<char>) override {
    return ReadOutcome{0, processes_.contains(pid) ? 0 : ENOENT};
  }

  void close(int fd) override { fds_.erase(fd); }

  bool hasMountTableChanged(int fd) override {
    auto found = fds_.find(fd);
    if (found == fds_.end()) return true;
    const bool changed = found->second.mountGeneration != mountGeneration_;
    found->second.mountGeneration = mountGeneration_;
    return changed;
  }

  void makeTask() override {
    ++tasksMade;
    countTask();
  }

  static std::string statText(uint32_t pid, uint64_t startTicks) {
    return std::to_string(pid) + " (proc) S 1 1 1 0 -1 4194560 0 0 0 0 0 0 0 0 20 0 1 0 " +
           std::to_string(startTicks) + " 1000 10 18446744073709551615";
  }

 private:
  struct Process {
    uint64_t startTicks = 0;
  };
  struct OpenFile {
    uint32_t pid = 0;
    uint64_t startTicks = 0;  // the process the descriptor was opened for
    bool isKernel = false;
    bool isMountTable = false;
    uint64_t mountGeneration = 0;
    ProcessFile file = ProcessFile::Stat;
  };

  OpenOutcome take(OpenFile file) {
    if (fds_.size() >= openLimit) return OpenOutcome{-1, EMFILE};
    const int fd = nextFd_++;
    fds_[fd] = file;
    return OpenOutcome{fd, 0};
  }

  std::string kernelStatText() const {
    const std::string cpu = "cpu  1 2 3 4 5 6 7 0 0 0\nintr 12345 0 1\nctxt 999\nbtime 1700000000\n";
    switch (forkCountMode) {
      case ForkCount::Zero:
        return cpu + "processes 0\n";
      case ForkCount::Missing:
        return cpu;
      default:
        return cpu + "processes " + std::to_string(forkCount_) + "\nprocs_running 1\n";
    }
  }

  std::map<uint32_t, Process> processes_;
  std::map<uint32_t, bool> hidden_;
  std::map<uint32_t, int> failingStatOpens_;
  std::map<uint32_t, int> failingStatReads_;
  std::vector<uint32_t> lateSpawns_;
  std::map<int, OpenFile> fds_;
  int nextFd_ = 3;
  uint64_t nextStartTicks_ = 1000;
  uint64_t forkCount_ = 5000;
  uint64_t mountGeneration_ = 0;
};

}  // namespace treemon
