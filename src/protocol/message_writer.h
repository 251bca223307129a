// The only writer of standard output: each message becomes one compact JSON line, handed to the operating system
// before send returns. Owned and used by the main thread alone; one buffer for the whole run, the size of a pipe's
// default capacity, so a long snapshot line goes out in few writes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "protocol/rejection_text.h"

namespace treemon {

struct Snapshot;
struct ProcessTableEntry;

// The outcome of one output operation; a failure keeps its errno until describeIoFailure renders it.
struct IoStatus {
  std::optional<int> errorNumber;  // set when output failed: the errno, or 0 for a write that accepted no bytes
  bool ok() const { return !errorNumber.has_value(); }
};

// The text after "Error: " on standard error when output fails.
std::string describeIoFailure(const IoStatus& status);

class MessageWriter {
 public:
  static constexpr size_t kBufferCapacity = 64 * 1024;

  // fd is taken for the writer's exclusive use until close. It may be in non-blocking mode: a full pipe is waited
  // for, as a blocking write would.
  explicit MessageWriter(int fd);
  MessageWriter(const MessageWriter&) = delete;
  MessageWriter& operator=(const MessageWriter&) = delete;

  IoStatus sendHello(uint32_t sidecarPid);
  IoStatus sendError(std::string_view code, std::string_view message, bool recoverable);
  // An error whose message is a rejection, its quoted value described piece by piece as it is written.
  IoStatus sendRejection(std::string_view code, const RejectionText& message, bool recoverable);
  IoStatus sendSnapshot(const Snapshot& snapshot);
  // The snapshots are the retained ones, oldest first, at most 32; none of them is written with a request id.
  IoStatus sendHistoryChunk(std::string_view requestId, bool done, std::span<const Snapshot* const> snapshots);
  IoStatus sendProcessTable(std::string_view requestId, std::span<const ProcessTableEntry> entries);

  // Drains what a failed send left behind, ignoring errors, and stops using the descriptor.
  void close();

 private:
  void raw(std::string_view piece);
  void text(std::string_view value);
  // The inside of a JSON string: `value` escaped, without the quotes.
  void escaped(std::string_view value);
  void describedString(std::string_view value);
  IoStatus errorMessage(std::string_view code, std::string_view head, const std::optional<std::string>& quoted,
                        std::string_view tail, bool recoverable);
  void u64(uint64_t value);
  // `member` (",\"name\":") and the value after it, written straight into the buffer: the common piece of every
  // process in a snapshot.
  void u64Member(std::string_view member, uint64_t value);
  // The same for a string value; a value too long to be sure of its room goes the general way.
  void textMember(std::string_view member, std::string_view value);
  void f32(float value);
  void boolean(bool value);
  // Opens a message with the protocol version and the type, the two members every message starts with.
  void beginMessage(std::string_view type);
  void snapshotObject(const Snapshot& snapshot, bool withRequestId);
  IoStatus finish();
  void drain();
  void writeAll(const char* data, size_t size);

  int fd_;
  std::unique_ptr<char[]> buffer_;
  size_t pending_ = 0;
  IoStatus failure_;  // the first failure of the current send; later pieces are dropped
};

}  // namespace treemon
