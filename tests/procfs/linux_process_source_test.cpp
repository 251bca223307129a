// The /proc reader against the real kernel: every figure is compared with one the test reads itself, from
// processes the test starts, kills and reaps.
#include "sampling/linux_process_source.h"

#include <fcntl.h>

#include <signal.h>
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

#include "sampling/proc_parsers.h"
#include "sampling/process_sample.h"
#include "sampling/detail_view.h"
#include "sampling/identity_view.h"

namespace treemon {
namespace {

// Both views' records of one process, as a pass reads them.
struct Seen {
  IdentityRecord identity;
  DetailRecord detail;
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

class LinuxProcessSourceTest : public ::testing::Test {
 protected:
  ~LinuxProcessSourceTest() override {
    while (!children_.empty()) end(children_.back());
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
    view.refreshAll();
    const std::vector<uint32_t> listed = {static_cast<uint32_t>(pid)};
    detail.refresh(listed, view);
    const IdentityRecord* identity = view.lookup(static_cast<uint32_t>(pid));
    const DetailRecord* found = detail.lookup(static_cast<uint32_t>(pid));
    EXPECT_NE(identity, nullptr) << "no record for pid " << pid;
    EXPECT_NE(found, nullptr) << "no detail for pid " << pid;
    return Seen{identity ? *identity : IdentityRecord{}, found ? *found : DetailRecord{}};
  }

  LinuxProcessSource source;
  SystemClock clock;
  IdentityView view{source, clock};
  DetailView detail{source};

 private:
  std::vector<pid_t> children_;
  std::string tempDir_;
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
    EXPECT_EQ(refreshed(pid).identity.startTimeSeconds, static_cast<uint64_t>(second));
    return;
  }
  GTEST_SKIP() << "no fork fell inside one second away from its edges";
}

TEST_F(LinuxProcessSourceTest, ReportsASleepingChildAsTheTestReadsIt) {
  const uint64_t before = unixSecondsNow();
  const pid_t pid = startSleeper();
  const uint64_t after = unixSecondsNow();
  const Seen seen = refreshed(pid);
  const IdentityRecord& record = seen.identity;

  EXPECT_EQ(record.parent, static_cast<uint32_t>(getpid()));
  EXPECT_EQ(record.name, "sleep");
  EXPECT_EQ(record.state, ProcessState{ProcessStateKind::Sleep});
  EXPECT_EQ(seen.detail.cmdline, std::string_view("/bin/sleep\0" "1000\0", 16));
  EXPECT_GE(record.startTimeSeconds + 1, before);
  EXPECT_LE(record.startTimeSeconds, after + 1);
  const uint64_t ownStart = ownBootTime() + statNumber(pid, 22) / static_cast<uint64_t>(sysconf(_SC_CLK_TCK));
  EXPECT_NEAR(static_cast<double>(record.startTimeSeconds), static_cast<double>(ownStart), 1.0);
  EXPECT_LE(record.runTimeSeconds, unixSecondsNow() - record.startTimeSeconds + 1);

  // status gives the same sizes in kB, through another file of the kernel. A program just started may still be
  // faulting pages in, so the figures count only when status reads the same before and after the refresh.
  const std::string statusPath = "/proc/" + std::to_string(pid) + "/status";
  std::string statusBefore;
  DetailRecord sized;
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
    EXPECT_EQ(refreshed(pid).identity.startTimeSeconds, record.startTimeSeconds) << "start time moved at refresh " << i;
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
  view.refreshAll();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.row);
    const IdentityRecord* record = view.lookup(static_cast<uint32_t>(c.pid));
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->state, ProcessState{c.kind});
  }
  const Seen dead = refreshed(zombie);
  EXPECT_TRUE(dead.detail.cmdline.empty());
  EXPECT_EQ(dead.detail.residentBytes, 0U);
  const ProcessSample sample = makeProcessSample(static_cast<uint32_t>(zombie), dead.identity, dead.detail);
  EXPECT_EQ(sample.status, "Zombie");
  EXPECT_EQ(sample.command, sample.name) << "a zombie's command falls back to its name";
  EXPECT_FALSE(sample.name.empty());
}

TEST_F(LinuxProcessSourceTest, MeasuresTheCpuOfABusyLoop) {
  const pid_t busy = startBusyLoop();
  ASSERT_TRUE(waitUntil([&] { return ownCpuTimeMs(busy) > 0; }));
  EXPECT_EQ(refreshed(busy).identity.cpuPercent, 0.0F) << "first refresh of the record";
  const uint64_t ownBeforeMs = ownCpuTimeMs(busy);
  const auto startedAt = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const uint64_t ownAfterMs = ownCpuTimeMs(busy);
  const double ownPercent =
      static_cast<double>(ownAfterMs - ownBeforeMs) * 100.0 /
      static_cast<double>(
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - startedAt).count());
  const IdentityRecord record = refreshed(busy).identity;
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

    const DetailRecord record = refreshed(writer).detail;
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
  EXPECT_EQ(seen.identity.name, "sleep");
  EXPECT_EQ(makeProcessSample(static_cast<uint32_t>(pid), seen.identity, seen.detail).command,
            "sleep with spaces \xC3\xBCn\xC3\xAF\xE2\x9C\x93 \xEF\xBF\xBD 1000");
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
    EXPECT_EQ(refreshed(pid).identity.name, name);
  }
}

TEST_F(LinuxProcessSourceTest, DropsAProcessThatExited) {
  const pid_t pid = startSleeper();
  view.refreshAll();
  ASSERT_NE(view.lookup(static_cast<uint32_t>(pid)), nullptr);
  end(pid);
  view.refreshAll();
  EXPECT_EQ(view.lookup(static_cast<uint32_t>(pid)), nullptr);
  const std::vector<uint32_t> listed = {static_cast<uint32_t>(pid), static_cast<uint32_t>(getpid())};
  detail.refresh(listed, view);
  EXPECT_EQ(detail.lookup(static_cast<uint32_t>(pid)), nullptr);
  ASSERT_NE(detail.lookup(static_cast<uint32_t>(getpid())), nullptr);
  EXPECT_EQ(view.lookup(static_cast<uint32_t>(getpid()))->parent, static_cast<uint32_t>(getppid()));
}

TEST_F(LinuxProcessSourceTest, ListsAProcessStartedSinceTheLatestListing) {
  std::vector<uint32_t> pids;
  ASSERT_TRUE(source.listPids(pids));
  const pid_t pid = startSleeper();
  ASSERT_TRUE(source.listPids(pids));
  EXPECT_NE(std::find(pids.begin(), pids.end(), static_cast<uint32_t>(pid)), pids.end());
}

// Once no task has been made anywhere across two listings, the source lists from what it holds instead of reading
// /proc; a process that exited meanwhile must still drop out, and a live one stay. Any other process of the machine
// may start a task at any moment, which makes the source read /proc again: the test then tries anew.
TEST_F(LinuxProcessSourceTest, AListingWithoutNewTasksDropsTheExitedAndKeepsTheRest) {
  const auto isListed = [](const std::vector<uint32_t>& pids, pid_t pid) {
    return std::find(pids.begin(), pids.end(), static_cast<uint32_t>(pid)) != pids.end();
  };
  std::vector<uint32_t> pids;
  for (int attempt = 0; attempt < 50; ++attempt) {
    const pid_t exiting = startSleeper();
    const pid_t staying = startSleeper();
    view.refreshAll();
    view.refreshAll();
    ASSERT_NE(view.lookup(static_cast<uint32_t>(exiting)), nullptr);
    const size_t listings = source.directoryListingCount();
    end(exiting);
    view.refreshAll();
    const bool isExitedKept = view.lookup(static_cast<uint32_t>(exiting)) != nullptr;
    ASSERT_TRUE(source.listPids(pids));
    // A task made since may have taken the pid (tests beside this one hand pids out again on purpose): then it is
    // rightly there, and this attempt shows nothing.
    if (kill(exiting, 0) == 0 || errno == EPERM) continue;
    EXPECT_FALSE(isExitedKept);
    EXPECT_NE(view.lookup(static_cast<uint32_t>(staying)), nullptr);
    EXPECT_FALSE(isListed(pids, exiting));
    EXPECT_TRUE(isListed(pids, staying));
    EXPECT_TRUE(isListed(pids, getpid()));
    if (source.directoryListingCount() == listings) return;
  }
  GTEST_SKIP() << "tasks were made between every two listings here; /proc was read each time";
}

TEST_F(LinuxProcessSourceTest, ReadsTheNewProcessWhenAPidIsReused) {
  const pid_t first = startSleeper();
  view.refreshAll();
  detail.refresh(std::vector<uint32_t>{static_cast<uint32_t>(first)}, view);
  ASSERT_NE(detail.lookup(static_cast<uint32_t>(first)), nullptr);
  ASSERT_GT(source.heldDescriptorCount(), 0U);
  end(first);
  const pid_t second = startSleepingChildAt(first);
  if (second != first) GTEST_SKIP() << "the pid could not be reused here";
  ASSERT_TRUE(waitUntil([&] { return statField(second, 3) == "S"; }));
  const Seen seen = refreshed(second);
#ifndef TREEMON_UNDER_EMULATOR
  // Under qemu-user this test's own /proc entries describe the emulated program while the kernel names its fork
  // after the emulator, so the two names differ there for a reason that is not treemon's.
  EXPECT_EQ(seen.identity.name, kernelName(getpid()));
#endif
  EXPECT_EQ(seen.identity.state, ProcessState{ProcessStateKind::Sleep});
  // The sleeper's held statm, io and cmdline descriptors must not answer for the new process: it has the command
  // line the kernel gives for it, this test's own.
  EXPECT_EQ(seen.detail.cmdline, readText("/proc/" + std::to_string(second) + "/cmdline"));
}

// The identity view binds the pid to the sleeper; the sleeper exits and a newer process takes the pid before the
// detail view first opens its files. Those opens find the newer process, and the source's proof at the end of the
// detail reads must refute them: the pid is not reported for the sleeper.
TEST_F(LinuxProcessSourceTest, DetailFilesOpenedAfterThePidChangedHandsAreNotReported) {
  const pid_t first = startSleeper();
  view.refreshAll();
  ASSERT_NE(view.lookup(static_cast<uint32_t>(first)), nullptr);
  end(first);
  const pid_t second = startSleepingChildAt(first);
  if (second != first) GTEST_SKIP() << "the pid could not be reused here";
  detail.refresh(std::vector<uint32_t>{static_cast<uint32_t>(first)}, view);
  EXPECT_EQ(detail.lookup(static_cast<uint32_t>(first)), nullptr);
}

// What the source's identity rests on: a descriptor of /proc/PID/... reads only the process it was opened for.
TEST_F(LinuxProcessSourceTest, AHeldDescriptorOfAnExitedProcessFailsToRead) {
  const pid_t pid = startSleeper();
  const std::string statPath = "/proc/" + std::to_string(pid) + "/stat";
  const int raw = open(statPath.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(raw, 0);
  std::vector<uint32_t> pids;
  ASSERT_TRUE(source.listPids(pids));
  std::vector<char> buffer(kMaxArgumentReadBytes);
  const auto read = [&](ProcessFile file) { return source.readFile(static_cast<uint32_t>(pid), file, buffer); };
  ASSERT_TRUE(read(ProcessFile::Stat));
  ASSERT_TRUE(read(ProcessFile::Statm));
  ASSERT_TRUE(read(ProcessFile::Cmdline));

  end(pid);
  char byte = 0;
  EXPECT_LT(pread(raw, &byte, 1, 0), 1) << "the kernel's own descriptor of the reaped process";
  close(raw);
  const pid_t successor = startSleepingChildAt(pid);
  const bool isReused = successor == pid;
  if (isReused) {
    ASSERT_TRUE(waitUntil([&] { return statField(successor, 3) == "S"; }));
  }
  for (const ProcessFile file :
       {ProcessFile::Stat, ProcessFile::Statm, ProcessFile::Io, ProcessFile::Cmdline, ProcessFile::Executable}) {
    SCOPED_TRACE(static_cast<int>(file));
    EXPECT_FALSE(read(file)) << "until the next listing the pid answers only for the process read first";
  }
  if (!isReused) GTEST_SKIP() << "the pid could not be reused here; the exited process's reads failed";
  ASSERT_TRUE(source.listPids(pids));
  const std::optional<size_t> bytes = read(ProcessFile::Stat);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(parseStat(std::string_view(buffer.data(), *bytes))->name, kernelName(successor));
}

TEST_F(LinuxProcessSourceTest, ReReadsHeldDetailFilesFreshAfterAnExec) {
  int go[2];
  ASSERT_EQ(pipe(go), 0);
  const pid_t pid = startChild([&] {
    close(go[1]);
    char byte = 0;
    if (read(go[0], &byte, 1) == 1) execl("/bin/sleep", "sleep", "999", "1", static_cast<char*>(nullptr));
    _exit(127);
  });
  close(go[0]);
  ASSERT_TRUE(waitUntil([&] { return statField(pid, 3) == "S"; }));
  std::vector<uint32_t> pids;
  ASSERT_TRUE(source.listPids(pids));
  const size_t heldBefore = source.heldDescriptorCount();

  std::vector<char> buffer(kMaxArgumentReadBytes);
  const auto sourceText = [&](ProcessFile file) {
    const std::optional<size_t> bytes = source.readFile(static_cast<uint32_t>(pid), file, buffer);
    return bytes ? std::string(buffer.data(), *bytes) : std::string("<unreadable>");
  };
  const struct {
    std::string_view row;
    ProcessFile file;
    std::string path;
  } files[] = {
      {"statm", ProcessFile::Statm, "/proc/" + std::to_string(pid) + "/statm"},
      {"io", ProcessFile::Io, "/proc/" + std::to_string(pid) + "/io"},
      {"cmdline", ProcessFile::Cmdline, "/proc/" + std::to_string(pid) + "/cmdline"},
  };
  for (const std::string_view phase : {"before the exec", "after the exec"}) {
    SCOPED_TRACE(phase);
    // Both processes sleep, so the test's own reading and the source's see the same figures.
    for (const auto& f : files) {
      SCOPED_TRACE(f.row);
      EXPECT_EQ(sourceText(f.file), readText(f.path));
    }
    // stat is held too: it witnesses that the detail files were opened for the process it was opened for.
    EXPECT_EQ(source.heldDescriptorCount(), heldBefore + 1 + std::size(files))
        << "each file read through one descriptor";
    if (phase == "before the exec") {
      ASSERT_EQ(write(go[1], "x", 1), 1);
      ASSERT_TRUE(waitUntil([&] { return kernelName(pid) == "sleep" && statField(pid, 3) == "S"; }));
    }
  }
  close(go[1]);
  EXPECT_EQ(sourceText(ProcessFile::Cmdline), std::string("sleep\0"
                                                          "999\0"
                                                          "1\0",
                                                          12));
}

TEST_F(LinuxProcessSourceTest, FallsBackToOpenReadCloseWhenDescriptorsRunOut) {
  view.refreshAll();
  const size_t held = source.heldDescriptorCount();
  ASSERT_GT(held, 0U);
  std::vector<uint32_t> pidsBefore;
  for (const IdentityRecord& record : view.records()) pidsBefore.push_back(record.pid);
  const pid_t late = startSleeper();  // its stat file is not held yet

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

  view.refreshAll();
  const bool sawLate = view.lookup(static_cast<uint32_t>(late)) != nullptr;
  const bool sawSelf = view.lookup(static_cast<uint32_t>(getpid())) != nullptr;
  const size_t heldAfter = source.heldDescriptorCount();
  detail.refresh(std::vector<uint32_t>{static_cast<uint32_t>(late)}, view);
  const DetailRecord* lateDetail = detail.lookup(static_cast<uint32_t>(late));
  const std::string lateCmdline = lateDetail ? lateDetail->cmdline : std::string();
  const uint64_t lateResidentBytes = lateDetail ? lateDetail->residentBytes : 0;
  // A process of the machine that exited in between gave its held descriptor back, which may have left room for
  // the late sleeper's file; only when every earlier process is still there must the table have run out.
  const bool nobodyLeft =
      std::all_of(pidsBefore.begin(), pidsBefore.end(), [&](uint32_t pid) { return view.lookup(pid) != nullptr; });
  for (const int fd : filler) close(fd);
  setrlimit(RLIMIT_NOFILE, &saved);

  EXPECT_TRUE(sawLate);
  EXPECT_TRUE(sawSelf);
  EXPECT_EQ(lateCmdline, std::string_view("/bin/sleep\0" "1000\0", 16)) << "detail files read all the same";
  EXPECT_GT(lateResidentBytes, 0U);
  EXPECT_LE(heldAfter, held);
  if (nobodyLeft) {
    EXPECT_LE(heldAfter, held / 2);
  }
  view.refreshAll();
  EXPECT_NE(view.lookup(static_cast<uint32_t>(late)), nullptr);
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
