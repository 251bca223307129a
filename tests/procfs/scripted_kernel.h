// A kernel in memory behind the /proc shell, for driving the reader through spawns, exits and zombies, re-parenting,
// pid reuse and wrap, a cursor that lies or moves back, pid descriptors refused, /proc that hides processes and
// descriptors that run out. Owned by one test, on its thread.
//
// Its model: every process has a generation of its own. A file descriptor is of the generation that held the pid
// when it was opened and fails with ESRCH once that generation is reaped; a pid descriptor is readable once its
// generation has ended (a zombie included). Threads take pids from the cursor but are never listed.
#pragma once

#include <cerrno>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "procfs/proc_shell.h"

namespace treemon {

class ScriptedKernel final : public ProcShell {
 public:
  static constexpr const char* kPlainProcMount = "22 1 0:21 / /proc rw,nosuid - proc proc rw\n";
  static constexpr const char* kHidingProcMount = "22 1 0:21 / /proc rw,nosuid - proc proc rw,hidepid=2\n";
  static constexpr uint32_t kOwnPid = 500;

  struct Process {
    uint64_t generation = 0;
    uint64_t startTicks = 0;
    uint32_t ppid = 0;
    std::string name = "p";
    char state = 'S';
    uint64_t cpuTicks = 0;
    uint64_t residentPages = 0;
    std::vector<std::string> arguments;
    bool isReaped = false;
  };

  enum class Cursor { Live, Frozen, Missing };

  ScriptedKernel() {
    spawn(1, 0);
    spawn(kOwnPid, 1);
  }

  // A process on the given pid, started now; the cursor moves to it when it lies above.
  Process& spawn(uint32_t pid, uint32_t ppid) {
    // A pid is handed out again only once its holder was reaped.
    if (processes_.contains(pid)) reap(pid);
    Process& process = processes_[pid];
    process = Process{};
    process.generation = ++nextGeneration_;
    process.startTicks = ++nextStartTicks_;
    process.ppid = ppid;
    if (cursorMode == Cursor::Live && pid > cursor_) cursor_ = pid;
    return process;
  }
  // A pid handed out below the cursor: a wrapped namespace, or a pid given by the creator.
  Process& spawnBelowCursor(uint32_t pid, uint32_t ppid) {
    const uint32_t cursor = cursor_;
    Process& process = spawn(pid, ppid);
    cursor_ = cursor;
    return process;
  }
  // The cursor wraps: the next pids handed out start low again.
  void wrapCursorTo(uint32_t pid) { cursor_ = pid; }
  // Threads take pids but are never listed.
  void startThreads(uint32_t count) {
    if (cursorMode == Cursor::Live) cursor_ += count;
  }
  // The process ends: its children go to the reaper (a subreaper above it, else init); it stays a zombie until
  // reap, unless reaped at once.
  void exit(uint32_t pid, bool isReapedAtOnce = true) {
    Process& process = processes_.at(pid);
    process.state = 'Z';
    ended_.insert(process.generation);
    for (auto& [child, other] : processes_) {
      if (other.ppid == pid && child != pid) other.ppid = reaperFor(pid);
    }
    if (isReapedAtOnce) reap(pid);
  }
  void reap(uint32_t pid) {
    ended_.insert(processes_.at(pid).generation);
    reaped_.insert(processes_.at(pid).generation);
    processes_.erase(pid);
  }
  void setSubreaper(uint32_t pid) { subreapers_.insert(pid); }
  void hideFromListing(uint32_t pid) { hidden_.insert(pid); }
  void showInListing(uint32_t pid) { hidden_.erase(pid); }
  // The next open of pid's stat fails with error (ENOMEM, EACCES, ...).
  void failNextStatOpen(uint32_t pid, int error) { failingStatOpens_[pid] = error; }
  void remount(std::string table) {
    mountTable = std::move(table);
    ++mountGeneration_;
  }
  bool has(uint32_t pid) const { return processes_.contains(pid); }
  Process& process(uint32_t pid) { return processes_.at(pid); }
  const std::map<uint32_t, Process>& processes() const { return processes_; }
  // What a reader of every process's stat would list now, as (pid, ppid, start ticks).
  std::vector<TableEntry> visibleTable() const {
    std::vector<TableEntry> table;
    for (const auto& [pid, process] : processes_) {
      if (!hidden_.contains(pid)) table.push_back(TableEntry{pid, process.ppid, process.startTicks, 0});
    }
    return table;
  }

  Cursor cursorMode = Cursor::Live;
  bool arePidDescriptorsSupported = true;
  bool isOwnNamespace = true;
  bool doesSeekLand = true;
  bool isListingRefused = false;       // every listing of /proc fails
  size_t descriptorLimitValue = 4096;  // the soft limit the reader is told
  size_t openLimit = 4096;             // how many descriptors can really be open: the rest of the process has some
  std::string mountTable = kPlainProcMount;
  std::set<ProcessFile> absentFiles;  // files this kernel does not have for any process (io without its accounting)
  // Runs right after a pid descriptor is opened, so a test can hand the pid out again before the stat read.
  std::function<void(uint32_t)> afterPidDescriptorOpen;
  // Runs right after a process file is opened, so a test can hand the pid out again before the reader's proof.
  std::function<void(uint32_t, ProcessFile)> afterFileOpen;
  size_t directoryListings = 0;
  size_t listedEntries = 0;
  size_t tasksMade = 0;
  size_t tasksOfOthersBesideOurs = 0;  // the next this many tasks treemon makes are each followed by another's
  size_t closeAllCalls = 0;
  std::map<uint32_t, size_t> statReads;  // reads of a process's stat, held or opened afresh

  size_t openDescriptorCount() const { return fds_.size(); }
  uint32_t cursor() const { return cursor_; }

  KernelConstants readConstants() override { return KernelConstants{}; }
  size_t descriptorLimit() override { return descriptorLimitValue; }
  uint32_t ownPid() override { return kOwnPid; }
  int holdDirectory() override {
    if (directoryFd_ >= 0) return 0;
    const OpenOutcome opened = allocate(Descriptor{.kind = Kind::Directory});
    if (!opened.ok()) return opened.error;
    directoryFd_ = opened.fd;
    return 0;
  }
  void releaseDirectory() override {
    if (directoryFd_ >= 0) close(directoryFd_);
    directoryFd_ = -1;
  }
  int listDirectory(uint32_t firstPid, uint32_t lastPid, std::vector<uint32_t>& pids) override {
    // Without a held /proc the listing takes a descriptor for itself.
    if (directoryFd_ < 0 && fds_.size() >= openLimit) return EMFILE;
    if (isListingRefused) return EACCES;
    ++directoryListings;
    const uint32_t first = doesSeekLand ? firstPid : 1;
    for (const auto& [pid, process] : processes_) {
      if (pid < first || hidden_.contains(pid)) continue;
      pids.push_back(pid);
      ++listedEntries;
      if (pid > lastPid) break;
    }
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
    const auto found = processes_.find(pid);
    if (found == processes_.end() || hidden_.contains(pid) || absentFiles.contains(file)) {
      return OpenOutcome{-1, ENOENT};
    }
    const OpenOutcome opened =
        allocate(Descriptor{.kind = Kind::File, .pid = pid, .file = file, .generation = found->second.generation});
    if (opened.ok() && afterFileOpen) afterFileOpen(pid, file);
    return opened;
  }
  OpenOutcome open(KernelFile file) override {
    if (file == KernelFile::PidCursor && cursorMode == Cursor::Missing) return OpenOutcome{-1, ENOENT};
    return allocate(Descriptor{.kind = file == KernelFile::PidCursor ? Kind::Cursor : Kind::MountTable,
                               .generation = mountGeneration_});
  }
  ReadOutcome readFromStart(int fd, std::span<char> buffer) override {
    const auto found = fds_.find(fd);
    if (found == fds_.end()) return ReadOutcome{0, EBADF};
    Descriptor& descriptor = found->second;
    std::string text;
    if (descriptor.kind == Kind::Cursor) {
      text = std::to_string(cursor_) + "\n";
    } else if (descriptor.kind == Kind::MountTable) {
      descriptor.generation = mountGeneration_;
      text = mountTable;
    } else if (descriptor.kind == Kind::File) {
      if (reaped_.contains(descriptor.generation)) return ReadOutcome{0, ESRCH};
      const Process& process = processes_.at(descriptor.pid);
      if (descriptor.file == ProcessFile::Stat) ++statReads[descriptor.pid];
      text = fileText(descriptor.pid, process, descriptor.file);
    } else {
      return ReadOutcome{0, EINVAL};
    }
    const size_t bytes = std::min(text.size(), buffer.size());
    std::copy_n(text.data(), bytes, buffer.data());
    return ReadOutcome{bytes, 0};
  }
  ReadOutcome readExecutableLink(uint32_t pid, std::span<char> buffer) override {
    const auto found = processes_.find(pid);
    if (found == processes_.end()) return ReadOutcome{0, ENOENT};
    const std::string text = "/usr/bin/" + found->second.name;
    const size_t bytes = std::min(text.size(), buffer.size());
    std::copy_n(text.data(), bytes, buffer.data());
    return ReadOutcome{bytes, 0};
  }
  ReadOutcome readSelfLink(std::span<char> buffer) override {
    const std::string text = std::to_string(isOwnNamespace ? kOwnPid : kOwnPid + 7000);
    std::copy_n(text.data(), text.size(), buffer.data());
    return ReadOutcome{text.size(), 0};
  }
  void close(int fd) override {
    for (auto& [watch, members] : watches_) members.erase(fd);
    fds_.erase(fd);
  }
  void closeAll(std::span<int> fds) override {
    ++closeAllCalls;
    for (const int fd : fds) close(fd);
  }
  bool hasMountTableChanged(int mountInfoFd) override {
    Descriptor& descriptor = fds_.at(mountInfoFd);
    const bool hasChanged = descriptor.generation != mountGeneration_;
    descriptor.generation = mountGeneration_;
    return hasChanged;
  }
  uint32_t makeTask() override {
    ++tasksMade;
    startThreads(1);
    const uint32_t task = cursor_ + (cursorMode == Cursor::Live ? 0 : 1);
    if (tasksOfOthersBesideOurs > 0) {
      --tasksOfOthersBesideOurs;
      startThreads(1);
    }
    return task;
  }
  OpenOutcome openPidDescriptor(uint32_t pid) override {
    if (!arePidDescriptorsSupported) return OpenOutcome{-1, ENOSYS};
    const auto found = processes_.find(pid);
    if (found == processes_.end()) return OpenOutcome{-1, ESRCH};
    const OpenOutcome opened = allocate(Descriptor{.kind = Kind::PidFd, .generation = found->second.generation});
    if (opened.ok() && afterPidDescriptorOpen) afterPidDescriptorOpen(pid);
    return opened;
  }
  OpenOutcome createExitWatch() override {
    const OpenOutcome opened = allocate(Descriptor{.kind = Kind::Watch});
    if (opened.ok()) watches_[opened.fd];
    return opened;
  }
  int watchExit(int watchFd, int pidFd, uint64_t key) override {
    if (!fds_.contains(pidFd) || fds_.at(pidFd).kind != Kind::PidFd) return EINVAL;
    watches_.at(watchFd)[pidFd] = key;
    return 0;
  }
  ReadOutcome readyExits(int watchFd, std::span<uint64_t> keys) override {
    size_t count = 0;
    for (const auto& [pidFd, key] : watches_.at(watchFd)) {
      if (count == keys.size()) break;
      if (ended_.contains(fds_.at(pidFd).generation)) keys[count++] = key;
    }
    return ReadOutcome{count, 0};
  }
  int pollExited(std::span<const int> pidFds, std::span<uint8_t> hasExited) override {
    for (size_t at = 0; at < pidFds.size(); ++at) {
      const auto found = fds_.find(pidFds[at]);
      hasExited[at] =
          found != fds_.end() && found->second.kind == Kind::PidFd && ended_.contains(found->second.generation);
    }
    return 0;
  }

 private:
  enum class Kind { File, PidFd, Watch, Cursor, MountTable, Directory };
  struct Descriptor {
    Kind kind = Kind::File;
    uint32_t pid = 0;
    ProcessFile file = ProcessFile::Stat;
    uint64_t generation = 0;
  };

  uint32_t reaperFor(uint32_t pid) const {
    for (uint32_t ancestor = processes_.at(pid).ppid; ancestor != 0 && processes_.contains(ancestor);
         ancestor = processes_.at(ancestor).ppid) {
      if (subreapers_.contains(ancestor)) return ancestor;
      if (ancestor == processes_.at(ancestor).ppid) break;
    }
    return 1;
  }
  OpenOutcome allocate(Descriptor descriptor) {
    if (fds_.size() >= openLimit) return OpenOutcome{-1, EMFILE};
    const int fd = nextFd_++;
    fds_[fd] = descriptor;
    return OpenOutcome{fd, 0};
  }
  static std::string fileText(uint32_t pid, const Process& process, ProcessFile file) {
    switch (file) {
      case ProcessFile::Stat:
        return std::to_string(pid) + " (" + process.name + ") " + process.state + " " + std::to_string(process.ppid) +
               " 1 1 0 -1 0 0 0 0 0 " + std::to_string(process.cpuTicks) + " 0 0 0 20 0 1 0 " +
               std::to_string(process.startTicks) + " 4096 " + std::to_string(process.residentPages) + " 1000\n";
      case ProcessFile::Statm:
        return "10 " + std::to_string(process.residentPages) + " 0 0 0 0 0\n";
      case ProcessFile::Io:
        return "rchar: 0\nwchar: 0\nread_bytes: 7\nwrite_bytes: 9\n";
      case ProcessFile::Cmdline: {
        std::string text;
        for (const std::string& argument : process.arguments) text += argument + '\0';
        return text;
      }
      case ProcessFile::Executable:
        break;
    }
    return {};
  }

  std::map<uint32_t, Process> processes_;
  std::set<uint64_t> ended_;   // generations whose pid descriptors are readable
  std::set<uint64_t> reaped_;  // generations whose files fail
  std::set<uint32_t> hidden_;
  std::set<uint32_t> subreapers_;
  std::map<uint32_t, int> failingStatOpens_;
  std::map<int, Descriptor> fds_;
  std::map<int, std::map<int, uint64_t>> watches_;  // watch fd -> pid fd -> key
  uint64_t nextGeneration_ = 0;
  uint64_t nextStartTicks_ = 1000;
  uint64_t mountGeneration_ = 0;
  uint32_t cursor_ = 0;
  int nextFd_ = 3;
  int directoryFd_ = -1;
};

}  // namespace treemon
