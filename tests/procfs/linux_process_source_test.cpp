// The /proc reader against the real kernel: every figure is compared with one the test reads itself, from
// processes the test starts, kills and reaps.
#include "procfs/linux_process_source.h"

#include <fcntl.h>

#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <array>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "procfs/proc_parsers.h"

namespace treemon {
namespace {

// The two reads of one process, as a pass makes them.
struct Seen {
  ProcessStat stat;
  ProcessDetail detail;
};

std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Field n of /proc/PID/stat as proc(5) numbers them (3 is the state), read without treemon's parser.
std::string statField(pid_t pid, int field) {
  const std::string text = readText("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return {};
  std::istringstream rest(text.substr(close + 2));
  std::string token;
  for (int i = 3; i <= field && rest >> token; ++i) {
  }
  return token;
}

std::string kernelName(pid_t pid) {
  const std::string text = readText("/proc/" + std::to_string(pid) + "/stat");
  const size_t open = text.find('(');
  const size_t close = text.rfind(')');
  return open == std::string::npos || close == std::string::npos ? "" : text.substr(open + 1, close - open - 1);
}

uint64_t statNumber(pid_t pid, int field) { return std::strtoull(statField(pid, field).c_str(), nullptr, 10); }

// utime + stime in ms, as the test computes it.
uint64_t ownCpuTimeMs(pid_t pid) {
  return (statNumber(pid, 14) + statNumber(pid, 15)) * 1000 / static_cast<uint64_t>(sysconf(_SC_CLK_TCK));
}

uint64_t ownBootTime() {
  std::istringstream in(readText("/proc/stat"));
  std::string key;
  uint64_t value = 0;
  while (in >> key) {
    if (key == "btime" && in >> value) return value;
  }
  return 0;
}

uint64_t ioField(pid_t pid, const std::string& key) {
  std::istringstream in(readText("/proc/" + std::to_string(pid) + "/io"));
  std::string name;
  uint64_t value = 0;
  while (in >> name >> value) {
    if (name == key + ":") return value;
  }
  return 0;
}

// A bound against a hung child on a loaded machine, not a measurement.
bool waitUntil(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

uint64_t unixSecondsNow() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

// These tests hand pids out again by writing the pid cursor, which moves it back for every process of the pid
// namespace, and some check that the cursor alone found every new process. Run side by side (ctest -j), one test's
// write would break another's premise; an exclusive lock on one file runs them one at a time across processes.
class CursorLock {
 public:
  CursorLock() : fd_(open("/tmp/treemon-pid-cursor-tests.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0666)) {
    if (fd_ >= 0) flock(fd_, LOCK_EX);
  }
  ~CursorLock() {
    if (fd_ >= 0) close(fd_);
  }
  CursorLock(const CursorLock&) = delete;
  CursorLock& operator=(const CursorLock&) = delete;

 private:
  int fd_;
};

class LinuxProcessSourceTest : public ::testing::Test {
 protected:
  ~LinuxProcessSourceTest() override {
    while (!children_.empty()) end(children_.back());
    for (const pid_t stray : strays_) kill(stray, SIGKILL);
    if (!tempDir_.empty()) std::filesystem::remove_all(tempDir_);
  }

  // Kills and reaps a child and forgets it. Tests beside this one hand pids out again on purpose, so a pid once
  // reaped soon names another test's process, which a later kill would hit: only unreaped children are signalled.
  void end(pid_t pid) {
    const auto child = std::find(children_.begin(), children_.end(), pid);
    if (child == children_.end()) return;
    children_.erase(child);
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }

  pid_t startChild(const std::function<void()>& body) {
    const pid_t pid = fork();
    if (pid == 0) {
      body();
      _exit(0);
    }
    if (pid > 0) children_.push_back(pid);
    return pid;
  }

  // A child that sleeps, given the pid if the kernel hands it out again (writing ns_last_pid needs privilege); on a
  // busy machine another process may take it first, so the caller checks what it got.
  pid_t startSleepingChildAt(pid_t pid) {
    {
      std::ofstream lastPid("/proc/sys/kernel/ns_last_pid");
      lastPid << pid - 1;
    }
    return startChild([] { pause(); });
  }

  // Returns once the child runs the new program, so its name and arguments are those of the program.
  pid_t startProgram(const std::string& path, std::vector<std::string> arguments) {
    const pid_t pid = startChild([&] {
      std::vector<char*> argv;
      for (std::string& argument : arguments) argv.push_back(argument.data());
      argv.push_back(nullptr);
      execv(path.c_str(), argv.data());
      _exit(127);
    });
    const std::string expectedName = std::filesystem::path(path).filename().string().substr(0, 15);
    EXPECT_TRUE(waitUntil([&] { return kernelName(pid) == expectedName && statField(pid, 3) == "S"; }))
        << "the child never ran " << path;
    return pid;
  }

  pid_t startSleeper() { return startProgram("/bin/sleep", {"/bin/sleep", "1000"}); }

  pid_t startBusyLoop() {
    return startChild([] {
      for (;;) asm volatile("" ::: "memory");
    });
  }

  const std::string& tempDir() {
    if (tempDir_.empty()) {
      std::string pattern = (std::filesystem::temp_directory_path() / "treemon-test-XXXXXX").string();
      if (mkdtemp(pattern.data()) != nullptr) tempDir_ = pattern;
    }
    return tempDir_;
  }

  // A pass over the machine that reports pid.
  Seen refreshed(pid_t pid) {
    source.refreshTable();
    return readNow(pid);
  }
  Seen readNow(pid_t pid) {
    const uint32_t pids[] = {static_cast<uint32_t>(pid)};
    source.readStats(pids, stats_);
    source.readDetails(pids, details_);
    EXPECT_EQ(stats_[0].status, ReadStatus::Proved) << "no stat for pid " << pid;
    EXPECT_EQ(details_[0].status, ReadStatus::Proved) << "no detail for pid " << pid;
    return Seen{stats_[0], details_[0]};
  }
  const TableEntry* inTable(pid_t pid) {
    size_t hint = 0;
    return findInPidOrder(source.table(), static_cast<uint32_t>(pid), hint);
  }
  ReadStatus statusOf(pid_t pid) {
    const uint32_t pids[] = {static_cast<uint32_t>(pid)};
    source.readStats(pids, stats_);
    return stats_[0].status;
  }
  ReadStatus detailStatusOf(pid_t pid) {
    const uint32_t pids[] = {static_cast<uint32_t>(pid)};
    source.readDetails(pids, details_);
    return details_[0].status;
  }

  CursorLock cursorLock_;  // first, so that it is taken before and released after everything else
  LinuxProcessSource source;

  // A process of the test's that is not its child (an orphan handed to init): killed at the end, never reaped here.
  void killAtEnd(pid_t pid) { strays_.push_back(pid); }

 private:
  std::vector<pid_t> children_;
  std::vector<pid_t> strays_;
  std::string tempDir_;
  std::vector<ProcessStat> stats_;
  std::vector<ProcessDetail> details_;
};

TEST_F(LinuxProcessSourceTest, ReadsTheKernelConstantsOnce) {
  const KernelConstants constants = source.constants();
  EXPECT_EQ(constants.clockTicksPerSecond, static_cast<uint64_t>(sysconf(_SC_CLK_TCK)));
  EXPECT_EQ(constants.pageSizeBytes, static_cast<uint64_t>(sysconf(_SC_PAGESIZE)));
  // The kernel's btime is the same instant cut to the second.
  EXPECT_NEAR(static_cast<double>(constants.bootTimeUnixNs / 1'000'000'000), static_cast<double>(ownBootTime()), 1.0);
}

TEST_F(LinuxProcessSourceTest, GivesTheStartSecondOfAProcessExactly) {
  using Ns = std::chrono::nanoseconds;
  constexpr int64_t kSecondNs = 1'000'000'000;
  constexpr int64_t kMarginNs = 50'000'000;
  const auto wallNs = [] {
    return std::chrono::duration_cast<Ns>(std::chrono::system_clock::now().time_since_epoch()).count();
  };
  // The child's start lies between the two readings; when both fall in one second, far enough from its edges for
  // the kernel's tick to stay inside, that second is the only right answer.
  for (int attempt = 0; attempt < 40; ++attempt) {
    const int64_t beforeNs = wallNs();
    const pid_t pid = startChild([] { pause(); });
    const int64_t afterNs = wallNs();
    const int64_t second = beforeNs / kSecondNs;
    if (afterNs / kSecondNs != second || beforeNs % kSecondNs < kMarginNs ||
        afterNs % kSecondNs > kSecondNs - kMarginNs) {
      std::this_thread::sleep_for(std::chrono::milliseconds(37));
      continue;
    }
    EXPECT_EQ(refreshed(pid).stat.startTimeSeconds, static_cast<uint64_t>(second));
    return;
  }
  GTEST_SKIP() << "no fork fell inside one second away from its edges";
}

TEST_F(LinuxProcessSourceTest, ReportsASleepingChildAsTheTestReadsIt) {
  const uint64_t before = unixSecondsNow();
  const pid_t pid = startSleeper();
  const uint64_t after = unixSecondsNow();
  const Seen seen = refreshed(pid);
  const ProcessStat& record = seen.stat;

  EXPECT_EQ(record.ppid, static_cast<uint32_t>(getpid()));
  EXPECT_EQ(record.name, "sleep");
  EXPECT_EQ(record.state, ProcessState{ProcessStateKind::Sleep});
  EXPECT_EQ(seen.detail.cmdline, std::string_view("/bin/sleep\0"
                                                  "1000\0",
                                                  16));
  EXPECT_GE(record.startTimeSeconds + 1, before);
  EXPECT_LE(record.startTimeSeconds, after + 1);
  const uint64_t ownStart = ownBootTime() + statNumber(pid, 22) / static_cast<uint64_t>(sysconf(_SC_CLK_TCK));
  EXPECT_NEAR(static_cast<double>(record.startTimeSeconds), static_cast<double>(ownStart), 1.0);

  // status gives the same sizes in kB, through another file of the kernel. A program just started may still be
  // faulting pages in, so the figures count only when status reads the same before and after the refresh.
  const std::string statusPath = "/proc/" + std::to_string(pid) + "/status";
  std::string statusBefore;
  ProcessDetail sized;
  ASSERT_TRUE(waitUntil([&] {
    statusBefore = readText(statusPath);
    sized = refreshed(pid).detail;
    return readText(statusPath) == statusBefore;
  }));
  const auto statusKb = [&](const std::string& key) {
    const size_t at = statusBefore.find("\n" + key + ":");
    return at == std::string::npos ? 0 : std::strtoull(statusBefore.c_str() + at + key.size() + 2, nullptr, 10);
  };
  EXPECT_EQ(sized.virtualBytes, statusKb("VmSize") * 1024);
  EXPECT_EQ(sized.residentBytes, statusKb("VmRSS") * 1024);
  EXPECT_GT(sized.residentBytes, 0U);

  for (int i = 0; i < 3; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(refreshed(pid).stat.startTimeSeconds, record.startTimeSeconds) << "start time moved at refresh " << i;
  }
}

TEST_F(LinuxProcessSourceTest, ReportsTheSchedulingStates) {
  const pid_t sleeping = startSleeper();
  const pid_t busy = startBusyLoop();
  const pid_t stopped = startSleeper();
  kill(stopped, SIGSTOP);
  int status = 0;
  waitpid(stopped, &status, WUNTRACED);
  const pid_t zombie = startChild([] {});
  siginfo_t info{};
  waitid(P_PID, static_cast<id_t>(zombie), &info, WEXITED | WNOWAIT);  // exited, not reaped
  ASSERT_TRUE(waitUntil([&] { return statField(busy, 3) == "R"; }));

  const struct {
    std::string_view row;
    pid_t pid;
    ProcessStateKind kind;
  } cases[] = {
      {"sleeping", sleeping, ProcessStateKind::Sleep},
      {"busy", busy, ProcessStateKind::Run},
      {"stopped", stopped, ProcessStateKind::Stop},
      {"zombie", zombie, ProcessStateKind::Zombie},
  };
  source.refreshTable();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.row);
    EXPECT_EQ(readNow(c.pid).stat.state, ProcessState{c.kind});
  }
  const Seen dead = refreshed(zombie);
  EXPECT_TRUE(dead.detail.cmdline.empty()) << "a zombie's command falls back to its name";
  EXPECT_EQ(dead.detail.residentBytes, 0U);
  EXPECT_FALSE(dead.stat.name.empty());
}

TEST_F(LinuxProcessSourceTest, MeasuresTheCpuOfABusyLoop) {
  const pid_t busy = startBusyLoop();
  ASSERT_TRUE(waitUntil([&] { return ownCpuTimeMs(busy) > 0; }));
  EXPECT_EQ(refreshed(busy).stat.cpuPercent, 0.0F) << "the refresh that makes its entry";
  const uint64_t ownBeforeMs = ownCpuTimeMs(busy);
  const auto startedAt = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const uint64_t ownAfterMs = ownCpuTimeMs(busy);
  const double ownPercent =
      static_cast<double>(ownAfterMs - ownBeforeMs) * 100.0 /
      static_cast<double>(
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - startedAt).count());
  const ProcessStat record = refreshed(busy).stat;
  const uint64_t ownLatestMs = ownCpuTimeMs(busy);

  EXPECT_GE(record.cpuTimeMs, ownAfterMs);
  EXPECT_LE(record.cpuTimeMs, ownLatestMs);
  // The two intervals differ by the time between the readings; the loop shares two cores with whatever else runs,
  // so how much it gets is the machine's business: the figure is held to the kernel's own account, not to a floor.
  EXPECT_NEAR(record.cpuPercent, ownPercent, 15.0);
  EXPECT_GT(record.cpuPercent, 0.0F);
  EXPECT_LT(record.cpuPercent, 120.0F);
}

TEST_F(LinuxProcessSourceTest, CountsStorageBytesWrittenAndSynced) {
  constexpr size_t kFileBytes = 1 << 20;
  for (const char* directory : {"/tmp", "/var/tmp"}) {
    const std::string path = std::string(directory) + "/treemon-io-" + std::to_string(getpid());
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t writer = startChild([&] {
      const std::vector<char> block(4096, 'w');
      const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      for (size_t written = 0; fd >= 0 && written < kFileBytes; written += block.size()) {
        if (write(fd, block.data(), block.size()) < 0) break;
      }
      if (fd >= 0) fsync(fd);
      if (fd >= 0) close(fd);
      [[maybe_unused]] const ssize_t signalled = write(ready[1], "x", 1);
      pause();
    });
    char byte = 0;
    ASSERT_EQ(read(ready[0], &byte, 1), 1);
    close(ready[0]);
    close(ready[1]);
    unlink(path.c_str());
    const uint64_t ownWritten = ioField(writer, "write_bytes");
    if (ownWritten == 0) continue;  // this file system does not account writes to the process

    const ProcessDetail record = refreshed(writer).detail;
    EXPECT_EQ(record.storageWriteBytes, ownWritten);
    EXPECT_GE(record.storageWriteBytes, kFileBytes);
    EXPECT_EQ(record.storageReadBytes, ioField(writer, "read_bytes"));
    return;
  }
  GTEST_SKIP() << "the kernel accounts no storage writes on /tmp or /var/tmp here";
}

TEST_F(LinuxProcessSourceTest, KeepsArgumentsWithSpacesAndNonAscii) {
  const std::vector<std::string> arguments = {"sleep with spaces \xC3\xBCn\xC3\xAF\xE2\x9C\x93 \xFF", "1000"};
  const pid_t pid = startProgram("/bin/sleep", arguments);
  const Seen seen = refreshed(pid);
  EXPECT_EQ(seen.detail.cmdline, arguments[0] + '\0' + arguments[1] + '\0');
  EXPECT_EQ(seen.stat.name, "sleep");
}

TEST_F(LinuxProcessSourceTest, ReportsATwentyByteExecutableNameWhole) {
  ASSERT_FALSE(tempDir().empty());
  const std::string name = "twenty-byte-name-xyz";
  ASSERT_EQ(name.size(), 20U);
  const std::string path = tempDir() + "/" + name;
  std::filesystem::copy_file("/bin/sleep", path);
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);

  const struct {
    std::string_view row;
    std::string argument0;
  } cases[] = {
      {"argv[0] is the path", path},
      {"argv[0] says something else", "renamed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.row);
    const pid_t pid = startProgram(path, {c.argument0, "1000"});
    EXPECT_EQ(kernelName(pid), name.substr(0, 15));
    EXPECT_EQ(refreshed(pid).stat.name, name);
  }
}

TEST_F(LinuxProcessSourceTest, DropsAProcessThatExited) {
  const pid_t pid = startSleeper();
  source.refreshTable();
  ASSERT_NE(inTable(pid), nullptr);
  end(pid);
  EXPECT_EQ(detailStatusOf(pid), ReadStatus::Gone) << "ended since the refresh";
  source.refreshTable();
  EXPECT_EQ(inTable(pid), nullptr);
  EXPECT_EQ(statusOf(pid), ReadStatus::Gone);
  EXPECT_EQ(readNow(getpid()).stat.ppid, static_cast<uint32_t>(getppid()));
}

// Where the kernel allows it, a refresh lists /proc from the pid cursor and learns of exits from pid descriptors:
// a process started since the latest refresh must appear, one ended must go, the rest stay, and no whole listing
// is made for it.
TEST_F(LinuxProcessSourceTest, APartialRefreshFindsNewProcessesAndDropsEndedOnes) {
  const pid_t exiting = startSleeper();
  const pid_t orphanParent = startChild([] {
    if (fork() == 0) {
      pause();
      _exit(0);
    }
    pause();
  });
  std::string orphan;
  ASSERT_TRUE(waitUntil([&] {
    orphan = readText("/proc/" + std::to_string(orphanParent) + "/task/" + std::to_string(orphanParent) + "/children");
    return !orphan.empty();
  }));
  killAtEnd(static_cast<pid_t>(std::stoi(orphan)));
  source.refreshTable();
  source.refreshTable();
  if (!source.isListingPartial()) GTEST_SKIP() << "this kernel or its /proc does not allow partial listings";
  const size_t fullListings = source.fullListingCount();
  ASSERT_NE(inTable(exiting), nullptr);
  std::vector<uint32_t> orphans;
  for (const TableEntry& entry : source.table()) {
    if (entry.ppid == static_cast<uint32_t>(orphanParent)) orphans.push_back(entry.pid);
  }
  ASSERT_EQ(orphans.size(), 1U);
  end(exiting);
  end(orphanParent);  // its child goes to init, or to a subreaper above this test
  const pid_t started = startSleeper();
  source.refreshTable();
  EXPECT_EQ(inTable(exiting), nullptr);
  ASSERT_NE(inTable(started), nullptr);
  EXPECT_EQ(inTable(started)->ppid, static_cast<uint32_t>(getpid()));
  ASSERT_NE(inTable(static_cast<pid_t>(orphans[0])), nullptr);
  EXPECT_EQ(inTable(static_cast<pid_t>(orphans[0]))->ppid, statNumber(static_cast<pid_t>(orphans[0]), 4));
  EXPECT_NE(inTable(static_cast<pid_t>(orphans[0]))->ppid, static_cast<uint32_t>(orphanParent));
  EXPECT_NE(inTable(getpid()), nullptr);
  EXPECT_EQ(source.fullListingCount(), fullListings);
}

TEST_F(LinuxProcessSourceTest, ReadsTheNewProcessWhenAPidIsReused) {
  const pid_t first = startSleeper();
  refreshed(first);
  ASSERT_GT(source.heldDescriptorCount(), 0U);
  end(first);
  const pid_t second = startSleepingChildAt(first);
  if (second != first) GTEST_SKIP() << "the pid could not be reused here";
  ASSERT_TRUE(waitUntil([&] { return statField(second, 3) == "S"; }));
  const Seen seen = refreshed(second);
#ifndef TREEMON_UNDER_EMULATOR
  // Under qemu-user this test's own /proc entries describe the emulated program while the kernel names its fork
  // after the emulator, so the two names differ there for a reason that is not treemon's.
  EXPECT_EQ(seen.stat.name, kernelName(getpid()));
#endif
  EXPECT_EQ(seen.stat.state, ProcessState{ProcessStateKind::Sleep});
  // The sleeper's held statm, io and cmdline descriptors must not answer for the new process: it has the command
  // line the kernel gives for it, this test's own.
  EXPECT_EQ(seen.detail.cmdline, readText("/proc/" + std::to_string(second) + "/cmdline"));
}

// The table holds the sleeper; the sleeper exits and a newer process takes the pid before the detail files are
// first opened. Those opens find the newer process, and the proof after them must refute them: the pid is not
// reported for the sleeper.
TEST_F(LinuxProcessSourceTest, DetailFilesOpenedAfterThePidChangedHandsAreNotReported) {
  const pid_t first = startSleeper();
  source.refreshTable();
  ASSERT_NE(inTable(first), nullptr);
  end(first);
  const pid_t second = startSleepingChildAt(first);
  if (second != first) GTEST_SKIP() << "the pid could not be reused here";
  EXPECT_EQ(detailStatusOf(first), ReadStatus::Gone);
}

// What the reader's proofs rest on: a descriptor of /proc/PID/... reads only the process it was opened for.
TEST_F(LinuxProcessSourceTest, AHeldDescriptorOfAnExitedProcessFailsToRead) {
  const pid_t pid = startSleeper();
  const std::string statPath = "/proc/" + std::to_string(pid) + "/stat";
  const int raw = open(statPath.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(raw, 0);
  refreshed(pid);
  refreshed(pid);  // stat, statm, io and cmdline are held from now on

  end(pid);
  char byte = 0;
  EXPECT_LT(pread(raw, &byte, 1, 0), 1) << "the kernel's own descriptor of the reaped process";
  close(raw);
  const pid_t successor = startSleepingChildAt(pid);
  const bool isReused = successor == pid;
  if (isReused) {
    ASSERT_TRUE(waitUntil([&] { return statField(successor, 3) == "S"; }));
  }
  EXPECT_EQ(statusOf(pid), ReadStatus::Gone) << "until the next refresh the pid answers only for the table's process";
  EXPECT_EQ(detailStatusOf(pid), ReadStatus::Gone);
  if (!isReused) GTEST_SKIP() << "the pid could not be reused here; the exited process's reads failed";
  source.refreshTable();
  // The kernel cuts names to 15 bytes, which treemon completes (the test's own under qemu-user is the emulator's).
  EXPECT_TRUE(readNow(successor).stat.name.starts_with(kernelName(successor)));
}

TEST_F(LinuxProcessSourceTest, ReReadsHeldDetailFilesFreshAfterAnExec) {
  int go[2];
  ASSERT_EQ(pipe(go), 0);
  const pid_t pid = startChild([&] {
    close(go[1]);
    char byte = 0;
    if (::read(go[0], &byte, 1) == 1) execl("/bin/sleep", "sleep", "999", "1", static_cast<char*>(nullptr));
    _exit(127);
  });
  close(go[0]);
  ASSERT_TRUE(waitUntil([&] { return statField(pid, 3) == "S"; }));
  source.refreshTable();
  const std::string cmdlinePath = "/proc/" + std::to_string(pid) + "/cmdline";
  for (const std::string_view phase : {"before the exec", "after the exec"}) {
    SCOPED_TRACE(phase);
    const Seen seen = refreshed(pid);
    EXPECT_EQ(seen.detail.cmdline, readText(cmdlinePath));
    EXPECT_EQ(seen.detail.storageReadBytes, ioField(pid, "read_bytes"));
    EXPECT_TRUE(seen.stat.name.starts_with(kernelName(pid))) << seen.stat.name;
    // stat, statm, io and cmdline: each read through one descriptor, kept across the exec.
    EXPECT_EQ(source.heldFileCount(static_cast<uint32_t>(pid)), 4U);
    if (phase == "before the exec") {
      ASSERT_EQ(write(go[1], "x", 1), 1);
      ASSERT_TRUE(waitUntil([&] { return kernelName(pid) == "sleep" && statField(pid, 3) == "S"; }));
    }
  }
  close(go[1]);
  EXPECT_EQ(refreshed(pid).detail.cmdline, std::string("sleep\0"
                                                       "999\0"
                                                       "1\0",
                                                       12));
}

TEST_F(LinuxProcessSourceTest, FallsBackToOpenReadCloseWhenDescriptorsRunOut) {
  source.refreshTable();
  const size_t held = source.heldDescriptorCount();
  ASSERT_GT(held, 0U);
  const pid_t late = startSleeper();

  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  // Standard input may be closed under a test runner, so the table is filled with copies of a descriptor of our own.
  const int probe = open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(probe, 0);
  rlimit lowered = saved;
  lowered.rlim_cur = static_cast<rlim_t>(probe) + 8;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
  std::vector<int> filler{probe};
  for (int fd = dup(probe); fd >= 0; fd = dup(probe)) filler.push_back(fd);

  source.refreshTable();
  const bool sawLate = inTable(late) != nullptr;
  const bool sawSelf = inTable(getpid()) != nullptr;
  const size_t heldAfter = source.heldDescriptorCount();
  const uint32_t pids[] = {static_cast<uint32_t>(late)};
  std::vector<ProcessDetail> details;
  source.readDetails(pids, details);
  for (const int fd : filler) close(fd);
  setrlimit(RLIMIT_NOFILE, &saved);

  EXPECT_TRUE(sawLate);
  EXPECT_TRUE(sawSelf);
  EXPECT_EQ(details[0].status, ReadStatus::Proved);
  EXPECT_EQ(details[0].cmdline, std::string_view("/bin/sleep\0"
                                                 "1000\0",
                                                 16))
      << "detail files read all the same";
  EXPECT_GT(details[0].residentBytes, 0U);
  // How many are given up when an open fails is the reader's policy, held to the scripted kernel; here other
  // processes of the machine come and go meanwhile, so only the bound holds.
  EXPECT_LE(heldAfter, held + 1);
  source.refreshTable();
  EXPECT_NE(inTable(late), nullptr);
}

TEST(RaiseOpenFileLimit, RaisesTheSoftLimitTowardTheHardOne) {
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  if (saved.rlim_max <= 256) GTEST_SKIP() << "the hard limit leaves nothing to raise";
  rlimit lowered = saved;
  lowered.rlim_cur = 256;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
  raiseOpenFileLimit();
  rlimit raised{};
  getrlimit(RLIMIT_NOFILE, &raised);
  setrlimit(RLIMIT_NOFILE, &saved);
  EXPECT_EQ(raised.rlim_cur, std::min<rlim_t>(saved.rlim_max, 1 << 20));
}

}  // namespace
}  // namespace treemon
