// The one object the two threads share: a first-in, first-out channel of 64 IntakeItems from the intake thread
// (sender) to the main thread (receiver). Each side learns when the other has let go. The only class with a mutex.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <string>
#include <variant>

#include "base/base.h"
#include "protocol/protocol.h"

namespace treemon {

// A parsed command, or the text of a line that could not be read or parsed ("invalid command: ...",
// "failed reading command stream: ...").
struct IntakeErrorText {
  RejectionText text;
  bool operator==(const IntakeErrorText&) const = default;
};
using IntakeItem = std::variant<Command, IntakeErrorText>;

// How the sender let go: its input ended (or the receiver did), or memory ran out on its thread. Memory that runs out
// there is told to the main thread rather than ending the process at once, as the main thread may be half-way
// through a line on standard output.
enum class SenderEnd { Finished, OutOfMemory };

struct ChannelTimeout {};
struct ChannelDisconnected {
  SenderEnd senderEnd = SenderEnd::Finished;
};
using Received = std::variant<IntakeItem, ChannelTimeout, ChannelDisconnected>;

class CommandChannel {
 public:
  static constexpr size_t kCapacity = 64;

  // Blocks while 64 items wait. False when the receiver has let go; the item is then dropped.
  bool send(IntakeItem item) EXCLUDES(mutex_);
  // After this the receiver sees disconnection, with how the sender ended, once the queued items are taken. Takes
  // no memory.
  void closeSender(SenderEnd end = SenderEnd::Finished) EXCLUDES(mutex_);

  // Waits at most `bound` (on the steady clock) for the next item. Queued items always come before disconnection.
  Received receive(std::chrono::nanoseconds bound) EXCLUDES(mutex_);
  // Discards what is queued and fails every current and later send.
  void closeReceiver() EXCLUDES(mutex_);

 private:
  bool hasRoom() const REQUIRES(mutex_) { return items_.size() < kCapacity; }

  Mutex mutex_;
  std::condition_variable itemAvailable_;
  std::condition_variable roomAvailable_;
  std::deque<IntakeItem> items_ GUARDED_BY(mutex_);
  bool senderClosed_ GUARDED_BY(mutex_) = false;
  SenderEnd senderEnd_ GUARDED_BY(mutex_) = SenderEnd::Finished;
  bool receiverClosed_ GUARDED_BY(mutex_) = false;
};

}  // namespace treemon
