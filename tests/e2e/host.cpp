/*
 * Starts treemon as a child process and plays the program that controls it through three pipes.
 * The constructor forks and executes, after which writes go straight to the child's input while
 * its output is collected in a buffer and handed out line by line. Reads work against a deadline,
 * so a silent child fails a test instead of hanging it. The exit status is stored once the child
 * has been reaped, and the exit checks and the destructor rely on it to avoid waiting for or
 * killing that pid again.
 */
#include "e2e/host.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <gtest/gtest.h>

namespace treemon::e2e {
namespace {

// Clamped at 0 because poll takes a negative timeout as no limit.
int remainingMs(std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

// Setting -1 makes a second close harmless, so a stream closed by a test is skipped in the
// destructor.
void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

Host::Host(HostOptions options) {
  int in[2], out[2], err[2];
  // Close-on-exec drops the child's copies of all pipe ends; the ones made by dup2 do not inherit
  // the flag. Otherwise treemon would hold the write end of its own input and would not see it
  // end.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  ::signal(SIGPIPE, SIG_IGN);
  if (options.nonBlockingStreams) {
    // On treemon's ends only: the flag belongs to the open file that treemon shares with nobody but this host.
    for (const int fd : {in[0], out[1]}) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  }
  if (options.fullStandardError) {
    ::fcntl(err[1], F_SETFL, ::fcntl(err[1], F_GETFL) | O_NONBLOCK);
    // The descriptor is non-blocking, so this loop stops with an error when the pipe is full
    // instead of hanging.
    const std::string filler(4096, '.');
    while (::write(err[1], filler.data(), filler.size()) > 0) {
    }
  }
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  // An ignored SIGPIPE would survive exec, so the child restores the default before starting
  // treemon. If exec fails, the exit status is 127.
  if (pid_ == 0) {
    if (options.closeStdinAtStart) {
      ::close(0);
    } else {
      ::dup2(in[0], 0);
    }
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    ::signal(SIGPIPE, SIG_DFL);
#ifdef TREEMON_EMULATOR
    // A cross build's treemon runs under the emulator that runs these tests; it takes treemon's place in this
    // process, so the pid the host knows is treemon's.
    const char* const argv[] = {TREEMON_EMULATOR TREEMON_EXECUTABLE, nullptr};
    ::execv(argv[0], const_cast<char* const*>(argv));
#else
    ::execl(TREEMON_EXECUTABLE, "treemon", static_cast<char*>(nullptr));
#endif
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  // The child's ends were closed just above; an open copy of out[1] here would keep the end of
  // treemon's output from showing.
  stdinFd_ = in[1];
  stdoutFd_ = out[0];
  stderrFd_ = err[0];
  if (options.closeStdinAtStart) closeFd(stdinFd_);
}

Host::~Host() {
  // A stored status means the pid has been reaped and may belong to another process, so it must
  // not be killed.
  if (!exitStatus_) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  closeFd(stdinFd_);
  closeFd(stdoutFd_);
  closeFd(stderrFd_);
}

// Blocks while the pipe is full and continues after a partial write.
void Host::write(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(stdinFd_, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) {
      ADD_FAILURE() << "writing to treemon failed: " << std::strerror(errno);
      return;
    }
    bytes.remove_prefix(static_cast<size_t>(written));
  }
}

void Host::closeStdin() { closeFd(stdinFd_); }
void Host::closeStdout() { closeFd(stdoutFd_); }

// False means timeout, interruption or end of output; callers look at stdoutEnded_ to tell them
// apart. A read error counts as the end.
bool Host::fill(std::chrono::steady_clock::time_point deadline) {
  if (stdoutEnded_ || stdoutFd_ < 0) return false;
  pollfd poller{stdoutFd_, POLLIN, 0};
  const int ready = ::poll(&poller, 1, remainingMs(deadline));
  if (ready <= 0) return false;
  char chunk[65536];
  const ssize_t count = ::read(stdoutFd_, chunk, sizeof chunk);
  if (count <= 0) {
    stdoutEnded_ = true;
    return false;
  }
  pending_.append(chunk, static_cast<size_t>(count));
  return true;
}

// Looks in the buffer before reading, so complete lines are still returned after the output has
// ended. An unterminated rest stays in pending_.
std::optional<std::string> Host::readLine(std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    const size_t end = pending_.find('\n');
    if (end != std::string::npos) {
      std::string line = pending_.substr(0, end);
      pending_.erase(0, end + 1);
      return line;
    }
    if (!fill(deadline) && (stdoutEnded_ || std::chrono::steady_clock::now() >= deadline)) return std::nullopt;
  }
}

nlohmann::json Host::readMessage(std::chrono::milliseconds bound) {
  const std::optional<std::string> line = readLine(bound);
  if (!line) {
    ADD_FAILURE() << "no message from treemon within " << bound.count() << " ms";
    return nlohmann::json();
  }
  // With exceptions off, bad JSON gives a discarded value, which the next check reports with the
  // line itself.
  nlohmann::json message = nlohmann::json::parse(*line, nullptr, false);
  EXPECT_FALSE(message.is_discarded()) << "not JSON: " << *line;
  return message;
}

std::vector<std::string> Host::readLinesFor(std::chrono::milliseconds duration) {
  const auto deadline = std::chrono::steady_clock::now() + duration;
  std::vector<std::string> lines;
  while (std::chrono::steady_clock::now() < deadline) {
    std::optional<std::string> line =
        readLine(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
    if (!line) break;
    lines.push_back(std::move(*line));
  }
  return lines;
}

// An ended output with unread bytes in pending_ gives false.
bool Host::stdoutEndsWithin(std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!stdoutEnded_ && std::chrono::steady_clock::now() < deadline) fill(deadline);
  return stdoutEnded_ && pending_.empty();
}

std::optional<int> Host::waitExit(std::chrono::milliseconds bound) {
  if (exitStatus_) return exitStatus_;
  const auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    int status = 0;
    const pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      // Death by a signal is reported as in a shell: SIGKILL, number 9, gives 137.
      exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return exitStatus_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    ::usleep(2000);
  }
}

bool Host::isRunning() {
  int status = 0;
  if (exitStatus_) return false;
  const pid_t done = ::waitpid(pid_, &status, WNOHANG);
  if (done == pid_) {
    // This call has reaped the child, so the status must be stored here for waitExit to find.
    exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return false;
  }
  return true;
}

std::string Host::readStderr() {
  std::string text;
  char chunk[4096];
  for (;;) {
    pollfd poller{stderrFd_, POLLIN, 0};
    // Returns at the end of the stream or after two seconds of silence, so a running treemon costs
    // that wait.
    if (::poll(&poller, 1, 2000) <= 0) break;
    const ssize_t count = ::read(stderrFd_, chunk, sizeof chunk);
    if (count <= 0) break;
    text.append(chunk, static_cast<size_t>(count));
  }
  return text;
}

// Asks for the capacity of the pipe, not the bytes waiting. Both ends share it, so a change made
// by treemon is visible here.
int Host::stdoutPipeBytes() const { return ::fcntl(stdoutFd_, F_GETPIPE_SZ); }

nlohmann::json Host::expectHello() {
  nlohmann::json hello = readMessage();
  EXPECT_EQ(hello.value("type", ""), "hello");
  return hello;
}

// The externalProcesses text is inserted as it is and has to be valid JSON, such as [].
std::string configureLine(uint32_t rootPid, uint64_t sampleIntervalMs, std::string_view externalProcesses) {
  return R"({"type":"configure","version":3,"rootPid":)" + std::to_string(rootPid) + R"(,"sampleIntervalMs":)" +
         std::to_string(sampleIntervalMs) + R"(,"externalProcesses":)" + std::string(externalProcesses) + "}";
}

}  // namespace treemon::e2e
