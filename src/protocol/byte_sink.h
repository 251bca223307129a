// The bytes of standard output on their way to the kernel: one buffer for the whole run, the size of a pipe's default
// capacity so a long snapshot line goes out in few writes, filled by the encoder and drained to the descriptor when
// it is full and at the end of every message. Owned and used by the main thread alone.
#pragma once

#include <cstddef>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>

namespace treemon {

// The outcome of one message's output; a failure keeps its errno until describeIoFailure renders it.
struct IoStatus {
  std::optional<int> errorNumber;  // set when output failed: the errno, or 0 for a write that accepted no bytes
  bool ok() const { return !errorNumber.has_value(); }
};

class ByteSink {
 public:
  static constexpr size_t kCapacity = 64 * 1024;

  // fd is taken for the sink's exclusive use until close. It may be in non-blocking mode: a full pipe is waited for,
  // as a blocking write would.
  explicit ByteSink(int fd);
  ByteSink(const ByteSink&) = delete;
  ByteSink& operator=(const ByteSink&) = delete;

  // Appends bytes. A piece at least as long as the buffer goes straight to the descriptor after what is pending.
  void write(std::string_view bytes);
  // At least `bytes` (at most kCapacity) of room at the end of the buffer, drained first if it has less; what the
  // caller writes there is taken by commit, given the end of what it wrote. The hot path of the encoder: a number or
  // a short text goes straight into the buffer.
  char* room(size_t bytes) {
    if (kCapacity - pending_ < bytes) drain();
    return buffer_.get() + pending_;
  }
  void commit(const char* end) { pending_ = static_cast<size_t>(end - buffer_.get()); }

  // Hands everything pending to the descriptor and says how the message went; the next one starts afresh. After the
  // first failure of a message, what is written is dropped rather than sent: a line is never sent with a hole.
  IoStatus endMessage();
  // Drains what a failed message left behind, ignoring errors, and stops using the descriptor.
  void close();

 private:
  void drain();
  void writeThrough(std::string_view bytes);

  int fd_;
  std::unique_ptr<char[]> buffer_;
  size_t pending_ = 0;
  IoStatus failure_;  // the first failure of the current message
};

}  // namespace treemon
