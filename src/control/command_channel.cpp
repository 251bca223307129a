/*
 * Passes items between threads through a bounded queue under one mutex. Two condition variables
 * carry the wake-ups: a push signals a waiting receiver, a removal a waiting sender. Closing
 * either end sets a flag under the mutex, then wakes the opposite side.
 */
#include "control/command_channel.h"

namespace treemon {

bool CommandChannel::send(IntakeItem item) {
  MutexLock lock(mutex_);
  while (!receiverClosed_ && !hasRoom()) roomAvailable_.wait(lock.forWait());
  if (receiverClosed_) return false;
  items_.push_back(std::move(item));
  lock.unlock();
  itemAvailable_.notify_one();
  return true;
}

void CommandChannel::closeSender(SenderEnd end) {
  {
    MutexLock lock(mutex_);
    senderClosed_ = true;
    senderEnd_ = end;
  }
  itemAvailable_.notify_all();
}

Received CommandChannel::receive(std::chrono::nanoseconds bound) {
  // An absolute deadline on the steady clock, so spurious wake-ups do not stretch the wait and wall-clock jumps do
  // not move it.
  const auto deadline = std::chrono::steady_clock::now() + bound;
  MutexLock lock(mutex_);
  while (items_.empty() && !senderClosed_) {
    if (itemAvailable_.wait_until(lock.forWait(), deadline) == std::cv_status::timeout) break;
  }
  // Tested before the closed flag and even after a timeout, so an item that arrived right at the
  // deadline is still delivered.
  if (!items_.empty()) {
    IntakeItem item = std::move(items_.front());
    items_.pop_front();
    lock.unlock();
    roomAvailable_.notify_one();
    return Received{std::in_place_index<0>, std::move(item)};
  }
  if (senderClosed_) return ChannelDisconnected{senderEnd_};
  return ChannelTimeout{};
}

void CommandChannel::closeReceiver() {
  {
    MutexLock lock(mutex_);
    receiverClosed_ = true;
    items_.clear();
  }
  // Wakes every blocked sender, since each must now return false.
  roomAvailable_.notify_all();
}

}  // namespace treemon
