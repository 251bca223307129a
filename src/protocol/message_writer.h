// The only writer of standard output: each outbound message becomes one compact JSON line, handed to the operating
// system before its send returns. A JsonWriter lays out the messages' members in their fixed order over a ByteSink
// that holds the one buffer of the run. Owned and used by the main thread alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "protocol/byte_sink.h"
#include "protocol/json_writer.h"
#include "protocol/rejection_text.h"

namespace treemon {

struct Snapshot;
struct ProcessTableEntry;

// The text after "Error: " on standard error when output fails.
std::string describeIoFailure(const IoStatus& status);

class MessageWriter {
 public:
  static constexpr size_t kBufferCapacity = ByteSink::kCapacity;

  // fd is taken for the writer's exclusive use until close. It may be in non-blocking mode: a full pipe is waited
  // for, as a blocking write would.
  explicit MessageWriter(int fd) : sink_(fd), json_(sink_) {}
  MessageWriter(const MessageWriter&) = delete;
  MessageWriter& operator=(const MessageWriter&) = delete;

  IoStatus sendHello(uint32_t sidecarPid);
  IoStatus sendError(std::string_view code, std::string_view message, bool recoverable);
  // An error whose message is a rejection, its quoted value described piece by piece as it is written.
  IoStatus sendRejection(std::string_view code, const RejectionText& message, bool recoverable);
  // The request id is the one of the sampleNow the snapshot answers; a timed snapshot has none.
  IoStatus sendSnapshot(const Snapshot& snapshot, std::optional<std::string_view> requestId = std::nullopt);
  // The snapshots are the retained ones, oldest first, at most 32; none of them is written with a request id.
  IoStatus sendHistoryChunk(std::string_view requestId, bool done, std::span<const Snapshot* const> snapshots);
  IoStatus sendProcessTable(std::string_view requestId, std::span<const ProcessTableEntry> entries);

  // Drains what a failed send left behind, ignoring errors, and stops using the descriptor.
  void close() { sink_.close(); }

 private:
  // Opens an object with the protocol version and the type, the two members every message starts with.
  void messageBegin(std::string_view type);
  void snapshotObject(const Snapshot& snapshot, std::optional<std::string_view> requestId);
  IoStatus errorMessage(std::string_view code, std::string_view head, const std::optional<std::string>& quoted,
                        std::string_view tail, bool recoverable);
  IoStatus messageEnd();

  ByteSink sink_;
  JsonWriter json_;  // writes into sink_
};

}  // namespace treemon
