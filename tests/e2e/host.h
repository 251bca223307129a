// A host as a desktop application would be: starts the built treemon with pipes on its three standard streams,
// writes command lines, reads message lines with a time bound, and collects the exit status and standard error.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace treemon::e2e {

using namespace std::chrono_literals;

struct HostOptions {
  bool closeStdinAtStart = false;   // start treemon with no standard input descriptor at all
  bool nonBlockingStreams = false;  // hand treemon standard input and output with O_NONBLOCK set, as event loops do
  bool fullStandardError = false;   // hand treemon a non-blocking standard error whose pipe is already full
};

class Host {
 public:
  explicit Host(HostOptions options = {});
  ~Host();
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  pid_t pid() const { return pid_; }

  // Writes the bytes as they are; writeLine appends the line feed.
  void write(std::string_view bytes);
  void writeLine(std::string_view line) { write(std::string(line) + "\n"); }
  void closeStdin();
  void closeStdout();

  // The next line without its line feed, or none if nothing complete arrives within the bound.
  std::optional<std::string> readLine(std::chrono::milliseconds bound = 10s);
  // readLine parsed with an independent JSON library; fails the test on timeout.
  nlohmann::json readMessage(std::chrono::milliseconds bound = 10s);
  // Lines that arrive within the bound.
  std::vector<std::string> readLinesFor(std::chrono::milliseconds duration);
  // True when standard output reaches its end within the bound with nothing more on it.
  bool stdoutEndsWithin(std::chrono::milliseconds bound);

  // The exit status, or none if treemon is still running after the bound (it is then killed).
  std::optional<int> waitExit(std::chrono::milliseconds bound = 10s);
  bool isRunning();
  // Everything written to standard error; call after waitExit.
  std::string readStderr();

  // The capacity of the pipe that carries treemon's standard output, as the kernel reports it.
  int stdoutPipeBytes() const;

  // Reads the hello line and checks its frame.
  nlohmann::json expectHello();

 private:
  bool fill(std::chrono::steady_clock::time_point deadline);

  pid_t pid_ = -1;
  int stdinFd_ = -1;
  int stdoutFd_ = -1;
  int stderrFd_ = -1;
  std::string pending_;
  bool stdoutEnded_ = false;
  std::optional<int> exitStatus_;
};

// Command lines, built as a host would write them.
std::string configureLine(uint32_t rootPid, uint64_t sampleIntervalMs, std::string_view externalProcesses = "[]");

}  // namespace treemon::e2e
